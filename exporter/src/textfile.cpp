/*
 * Writes a file whole by writing a temporary sibling and renaming it over the target, and reads
 * whole files, both through the platform file system with UTF-16 paths.
 */
#include "textfile.h"

#include "kivo/platform/file.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

namespace kivo_exporter {

DWORD ReplaceFile(const std::string& dir, const std::string& name, std::string_view content) {
    const std::u16string final16 = kivo::platform::ToUtf16(dir + "/" + name);
    const std::u16string temp16 =
        kivo::platform::ToUtf16(dir + "/." + name + "." + std::to_string(GetCurrentProcessId()) + ".tmp");
    kivo::platform::FileSystem* fs = kivo::platform::Files();
    DWORD r = fs->WriteWholeFile(temp16, content);
    // The rename runs only after a successful write. After a failure of either step, the temporary
    // file is removed and the first failing code is returned.
    if (r == 0) r = fs->Rename(temp16, final16);
    if (r != 0) fs->RemoveFile(temp16);
    return r;
}

bool ReadFileText(const std::string& path, std::string* content) {
    return kivo::platform::Files()->ReadWholeFile(kivo::platform::ToUtf16(path), content) == 0;
}

}  // namespace kivo_exporter
