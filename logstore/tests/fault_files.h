// A file system that fails chosen appends part-way, for the tests of what the store does after a failed write.
#pragma once

#include <functional>

#include "kivo/platform/file.h"
#include "kivo/platform/types.h"

namespace storetest {

class FaultyFiles : public kivo::platform::FileSystemWrapper {
public:
    FaultyFiles() : FileSystemWrapper(kivo::platform::DefaultFileSystem()) {}

    // Decides for each append to a file whose path contains `match` (counted from 1 over all such files)
    // whether it fails: the first half of its bytes is written, then the error is returned.
    std::u16string match;
    std::function<bool(int)> failAppend = [](int) { return false; };
    DWORD error = ERROR_DISK_FULL;
    int appends = 0;

    uint32_t OpenFile(std::u16string_view path, kivo::platform::OpenMode mode,
                      std::unique_ptr<kivo::platform::File>* file) override {
        uint32_t ret = FileSystemWrapper::OpenFile(path, mode, file);
        if (ret == 0 && path.find(match) != std::u16string_view::npos)
            *file = std::make_unique<HalfWriteFile>(std::move(*file), this);
        return ret;
    }

private:
    class HalfWriteFile : public kivo::platform::FileWrapper {
    public:
        HalfWriteFile(std::unique_ptr<kivo::platform::File> target, FaultyFiles* owner)
            : FileWrapper(std::move(target)), owner_(owner) {}
        uint32_t Append(const void* data, size_t n, size_t* written) override {
            if (!owner_->failAppend(++owner_->appends)) return FileWrapper::Append(data, n, written);
            size_t half = 0;
            FileWrapper::Append(data, n / 2 + 1, &half);   // the device stops part-way
            if (written) *written = half;
            return owner_->error;
        }

    private:
        FaultyFiles* owner_;
    };
};

}  // namespace storetest
