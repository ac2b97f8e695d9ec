// Test helper: records how it was started. Writes its arguments after argv[0], one a line, to the
// file argv[0] + ".args" (so a copy of it placed anywhere reports beside itself).
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    std::ofstream out(std::string(argv[0]) + ".args.tmp");
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    out.close();
    // Appears whole or not at all.
    std::rename((std::string(argv[0]) + ".args.tmp").c_str(), (std::string(argv[0]) + ".args").c_str());
    return 0;
}
