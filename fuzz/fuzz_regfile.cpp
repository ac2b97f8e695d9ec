// The .reg text reader. Beyond not crashing: whatever it accepts must survive export and import
// unchanged (export never writes a file its own import refuses or reads differently), and no name it
// accepts may carry a NUL (the registry would cut the name there).
#include <cstdlib>
#include <string>
#include <vector>

#include "regfile.h"

using namespace kivo::kivoreg;

namespace {

bool HasNul(const std::u16string& s) { return s.find(u'\0') != std::u16string::npos; }

void CheckRoundTrip(const RegOp& op) {
    std::u16string text = kRegHeader;
    text += u"\r\n\r\n";
    text += FormatKeyLine(op.hive, op.path);
    text += u"\r\n";
    if (op.kind == RegOp::Kind::SetValue) {
        std::u16string line;
        if (!FormatValue(op.name, op.type, op.data.data(), op.data.size(), &line)) return;   // refused on export
        text += line;
        text += u"\r\n";
    }
    std::vector<RegOp> back;
    std::string error;
    if (!ParseRegFile(EncodeUtf16LeWithBom(text), &back, &error)) std::abort();   // export wrote what import refuses
    if (back.empty() || back[0].path != op.path || back[0].hive != op.hive) std::abort();
    if (op.kind == RegOp::Kind::SetValue) {
        if (back.size() != 2) std::abort();
        const RegOp& v = back[1];
        if (v.name != op.name || v.type != op.type || v.data != op.data) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<RegOp> ops;
    std::string error;
    if (!ParseRegFile(bytes, &ops, &error)) {
        if (error.empty()) std::abort();   // a refusal always says why
        return 0;
    }
    for (const RegOp& op : ops) {
        if (HasNul(op.path) || HasNul(op.name)) std::abort();
        if (op.kind == RegOp::Kind::CreateKey || op.kind == RegOp::Kind::SetValue) CheckRoundTrip(op);
    }
    return 0;
}
