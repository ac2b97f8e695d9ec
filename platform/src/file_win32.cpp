// Windows implementation of the file layer. Paths are already Windows path text; the system's codes are
// already Win32 codes, so nothing is translated.
#include <climits>

#include "kivo/platform/file.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "win32_sys.h"

namespace kivo::platform {
namespace {

// Paths pass through unchanged; the copy gives the NUL-terminated text the sys calls take.
std::u16string Path(std::u16string_view p) { return std::u16string(p); }

// Reads and writes go in pieces the system's 32-bit counts can carry.
constexpr size_t kChunk = size_t(1) << 30;

// Owns its handle and closes it on destruction; writable_ gates Append and Truncate exactly as in
// the POSIX file.
class Win32File final : public File {
public:
    Win32File(sys::Handle h, bool writable) : h_(h), writable_(writable) {}
    ~Win32File() override { sys::CloseHandle(h_); }

    uint32_t ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
        size_t done = 0;
        char* p = static_cast<char*>(buf);
        while (done < n) {
            uint32_t part = 0;
            // Each request is capped at kChunk (1 GiB), so reading 3 GiB takes three calls; a
            // piece of zero bytes means end of file and ends the loop with success.
            const uint32_t ask = uint32_t(n - done < kChunk ? n - done : kChunk);
            if (!sys::ReadAt(h_, offset + done, p + done, ask, &part)) {
                if (got) *got = done;
                return sys::LastError();
            }
            if (part == 0) break;
            done += part;
        }
        if (got) *got = done;
        return ERROR_SUCCESS;
    }

    uint32_t Append(const void* data, size_t n, size_t* written) override {
        if (written) *written = 0;
        if (!writable_) return ERROR_ACCESS_DENIED;
        size_t done = 0;
        const char* p = static_cast<const char*>(data);
        while (done < n) {
            uint32_t part = 0;
            const uint32_t ask = uint32_t(n - done < kChunk ? n - done : kChunk);
            // On failure, the bytes of the failing piece that did go through are counted in
            // *written as well.
            if (!sys::AppendTo(h_, p + done, ask, &part)) {
                if (written) *written = done + part;
                return sys::LastError();
            }
            // A piece accepted as zero bytes with no error is reported as a full disk, as in the
            // POSIX file.
            if (part == 0) {
                if (written) *written = done;
                return ERROR_DISK_FULL;
            }
            done += part;
        }
        if (written) *written = done;
        return ERROR_SUCCESS;
    }

    uint32_t Size(uint64_t* size) override { return sys::FileSize(h_, size) ? ERROR_SUCCESS : sys::LastError(); }

    uint32_t Truncate(uint64_t length) override {
        if (!writable_) return ERROR_ACCESS_DENIED;
        return sys::SetFileLength(h_, length) ? ERROR_SUCCESS : sys::LastError();
    }

    uint32_t Sync() override { return sys::FlushFile(h_) ? ERROR_SUCCESS : sys::LastError(); }

    uint32_t TryLockExclusive() override {
        // A lock held elsewhere becomes ERROR_BUSY, matching the POSIX flock path; any other
        // failure passes through unchanged.
        if (sys::TryLockFileExclusive(h_)) return ERROR_SUCCESS;
        const uint32_t err = sys::LastError();
        return err == 33u /* ERROR_LOCK_VIOLATION */ ? ERROR_BUSY : err;
    }

private:
    sys::Handle h_;
    bool writable_;
};

class Win32FileSystem final : public FileSystem {
public:
    uint32_t OpenFile(std::u16string_view path, OpenMode mode, std::unique_ptr<File>* file) override {
        file->reset();
        if (path.empty()) return ERROR_INVALID_NAME;
        const std::u16string p = Path(path);
        // Directories are refused before opening, with access denied as on POSIX.
        if (sys::KindOf(p.c_str()) == sys::PathKind::kDirectory) return ERROR_ACCESS_DENIED;
        const bool append = mode == OpenMode::kAppend;
        // Append mode opens or creates the file (kOpenAlways); read mode requires that it exists.
        sys::Handle h = sys::OpenFile(p.c_str(), append,
                                      append ? sys::Disposition::kOpenAlways : sys::Disposition::kOpenExisting);
        if (!sys::IsValid(h)) return sys::LastError();
        if (!sys::IsRegularFile(h)) {   // a pipe, console or device in a file's place
            sys::CloseHandle(h);
            return ERROR_ACCESS_DENIED;
        }
        *file = std::make_unique<Win32File>(h, append);
        return ERROR_SUCCESS;
    }

    // Same order as the POSIX version: size first, then a read up to that size, keeping whatever
    // arrived.
    uint32_t ReadWholeFile(std::u16string_view path, std::string* bytes) override {
        bytes->clear();
        std::unique_ptr<File> f;
        uint32_t err = OpenFile(path, OpenMode::kRead, &f);
        if (err) return err;
        uint64_t size = 0;
        if ((err = f->Size(&size))) return err;
        bytes->resize(size_t(size));
        size_t got = 0;
        err = f->ReadAt(0, bytes->data(), bytes->size(), &got);
        bytes->resize(got);
        return err;
    }

    uint32_t WriteWholeFile(std::u16string_view path, std::string_view bytes) override {
        const std::u16string p = Path(path);
        // kCreateAlways creates the file or empties it; no regular-file check is made here, and
        // all bytes are written, then flushed.
        sys::Handle h = sys::OpenFile(p.c_str(), true, sys::Disposition::kCreateAlways);
        if (!sys::IsValid(h)) return sys::LastError();
        // f owns h, so the handle is closed on every return.
        Win32File f(h, true);
        uint32_t err = f.Append(bytes.data(), bytes.size(), nullptr);
        return err ? err : f.Sync();
    }

    uint32_t FileSize(std::u16string_view path, uint64_t* size) override {
        return sys::FileSizeByPath(Path(path).c_str(), size) ? ERROR_SUCCESS : sys::LastError();
    }

    uint32_t Truncate(std::u16string_view path, uint64_t length) override {
        // Opened writable so that Win32File::Truncate passes its writable_ check; the handle
        // closes when f goes out of scope.
        sys::Handle h = sys::OpenFile(Path(path).c_str(), true, sys::Disposition::kOpenExisting);
        if (!sys::IsValid(h)) return sys::LastError();
        Win32File f(h, true);
        return f.Truncate(length);
    }

    uint32_t ListFolder(std::u16string_view path, std::vector<DirEntry>* entries) override {
        entries->clear();
        const std::u16string p = Path(path);
        // A file at the path answers ERROR_PATH_NOT_FOUND; any other kind returns the last error
        // that the second KindOf call left.
        if (sys::KindOf(p.c_str()) != sys::PathKind::kDirectory) {
            return sys::KindOf(p.c_str()) == sys::PathKind::kFile ? ERROR_PATH_NOT_FOUND : sys::LastError();
        }
        std::vector<sys::FolderEntry> found;
        if (!sys::ListFolder(p.c_str(), &found)) return sys::LastError();
        // Entries keep the order sys::ListFolder gave them.
        for (auto& e : found) entries->push_back(DirEntry{std::move(e.name), e.isDirectory});
        return ERROR_SUCCESS;
    }

    uint32_t MakeDirs(std::u16string_view path) override {
        if (path.empty()) return ERROR_INVALID_NAME;
        // The path is converted to UTF-8 and handed to the namespace-level MakeDirs, whose code is
        // returned as it is.
        return kivo::platform::MakeDirs(ToUtf8(path));
    }

    uint32_t RemoveFile(std::u16string_view path) override {
        return sys::DeleteFile(Path(path).c_str()) ? ERROR_SUCCESS : sys::LastError();
    }

    uint32_t RemoveDir(std::u16string_view path) override {
        return sys::RemoveDir(Path(path).c_str()) ? ERROR_SUCCESS : sys::LastError();
    }

    uint32_t Rename(std::u16string_view from, std::u16string_view to) override {
        return sys::MoveReplacing(Path(from).c_str(), Path(to).c_str()) ? ERROR_SUCCESS : sys::LastError();
    }

    // Anything KindOf does not report as missing counts as existing, not only files and
    // directories.
    bool Exists(std::u16string_view path) override { return sys::KindOf(Path(path).c_str()) != sys::PathKind::kMissing; }

    bool IsDirectory(std::u16string_view path) override {
        return sys::KindOf(Path(path).c_str()) == sys::PathKind::kDirectory;
    }
};

}  // namespace

FileSystem* DefaultFileSystem() {
    static Win32FileSystem* fs = new Win32FileSystem();   // never destroyed: usable during exit
    return fs;
}

}  // namespace kivo::platform
