// Files and folders.
//
// One narrow interface (FileSystem) for everything the system does with the file system, so the code above
// never calls the OS directly and tests can put a forwarding wrapper in its place (FileSystemWrapper) to
// inject faults (a write that stops half-way, a full disk, a folder listed in another order) under the real
// code. The default implementation is POSIX (file_posix.cpp).
//
// Paths are Windows path text (UTF-16, backslashes); they are converted to native paths here and nowhere
// else (NativePath). Results are Win32 codes (0 = success); errno is translated by Win32FromErrno.
// Files the layer creates get mode 0644 and folders 0755 whatever the umask, so ordinary users can read
// what a root process writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/platform/types.h"

namespace kivo::platform {

// An open file. Closed by its destructor. Not thread-safe: one thread uses it at a time.
class File {
public:
    virtual ~File();

    // Reads up to n bytes starting at offset into buf; *got receives the count (0 at or past the end).
    // 0 or a Win32 code (*got then tells what was read before the failure).
    virtual uint32_t ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) = 0;

    // Appends n bytes at the end of the file (files opened for reading refuse with 5).
    // On failure part of the data may have been written; *written (optional) receives what was.
    virtual uint32_t Append(const void* data, size_t n, size_t* written = nullptr) = 0;

    // Current length in bytes.
    virtual uint32_t Size(uint64_t* size) = 0;

    // Cuts (or extends with zeros) the file to length bytes; later appends continue there.
    virtual uint32_t Truncate(uint64_t length) = 0;

    // Flushes what was written to the storage device (FlushFileBuffers).
    virtual uint32_t Sync() = 0;

    // Takes the file's exclusive lock without waiting. The lock is advisory and shared by every process
    // that opens the same file: it keeps out only others who ask for it. 0 when taken (it is held until
    // this File is destroyed), 170 while another open of the file holds it, another Win32 code when the
    // file cannot be locked at all.
    virtual uint32_t TryLockExclusive() = 0;
};

enum class OpenMode {
    kRead,     // an existing file, read only; 2 when missing
    kAppend,   // read and append, the file created (0644) when missing
};
// Either mode opens regular files only and never blocks in the open: a FIFO, device, socket or folder
// in the file's place gives 5.

struct DirEntry {
    std::u16string name;   // the name within the folder, no path
    bool isDirectory = false;
};

class FileSystem {
public:
    virtual ~FileSystem();

    // Opens path. On success *file owns the open file; on failure *file is empty.
    virtual uint32_t OpenFile(std::u16string_view path, OpenMode mode, std::unique_ptr<File>* file) = 0;

    // The whole content of a file.
    virtual uint32_t ReadWholeFile(std::u16string_view path, std::string* bytes) = 0;

    // Creates or replaces a file with the given content (0644 when created).
    virtual uint32_t WriteWholeFile(std::u16string_view path, std::string_view bytes) = 0;

    // Length of a file in bytes (2 when missing).
    virtual uint32_t FileSize(std::u16string_view path, uint64_t* size) = 0;

    // Cuts (or extends) an existing file to length bytes.
    virtual uint32_t Truncate(std::u16string_view path, uint64_t length) = 0;

    // The entries of a folder, without "." and "..", in no particular order (callers sort what they need).
    virtual uint32_t ListFolder(std::u16string_view path, std::vector<DirEntry>* entries) = 0;

    // Creates a folder and every missing parent (0755). An existing folder is no error; an existing
    // non-folder of that name gives 183.
    virtual uint32_t MakeDirs(std::u16string_view path) = 0;

    // Removes a file (2 when missing).
    virtual uint32_t RemoveFile(std::u16string_view path) = 0;

    // Removes an empty folder.
    virtual uint32_t RemoveDir(std::u16string_view path) = 0;

    // Renames a file or folder, replacing an existing file of the new name.
    virtual uint32_t Rename(std::u16string_view from, std::u16string_view to) = 0;

    // Whether anything (file or folder) exists under that name.
    virtual bool Exists(std::u16string_view path) = 0;

    // Whether path names a folder.
    virtual bool IsDirectory(std::u16string_view path) = 0;
};

// The POSIX implementation. Lives as long as the process; any thread may use it.
FileSystem* DefaultFileSystem();

// The instance the system's code uses: DefaultFileSystem() unless replaced. Any thread may call it.
FileSystem* Files();

// Replaces the instance (nullptr restores the default). The caller keeps ownership and must keep fs alive
// while it is installed. Meant for tests: install before starting threads that use the layer.
void SetFiles(FileSystem* fs);

// Installs a file system for the life of the object and restores the previous one after.
class ScopedFiles {
public:
    explicit ScopedFiles(FileSystem* fs);
    ~ScopedFiles();
    ScopedFiles(const ScopedFiles&) = delete;
    ScopedFiles& operator=(const ScopedFiles&) = delete;

private:
    FileSystem* previous_;
};

// Forwards every call to a target file system. Derive from it and override what a test changes.
class FileSystemWrapper : public FileSystem {
public:
    explicit FileSystemWrapper(FileSystem* target) : target_(target) {}
    FileSystem* target() const { return target_; }

    uint32_t OpenFile(std::u16string_view path, OpenMode mode, std::unique_ptr<File>* file) override {
        return target_->OpenFile(path, mode, file);
    }
    uint32_t ReadWholeFile(std::u16string_view path, std::string* bytes) override {
        return target_->ReadWholeFile(path, bytes);
    }
    uint32_t WriteWholeFile(std::u16string_view path, std::string_view bytes) override {
        return target_->WriteWholeFile(path, bytes);
    }
    uint32_t FileSize(std::u16string_view path, uint64_t* size) override { return target_->FileSize(path, size); }
    uint32_t Truncate(std::u16string_view path, uint64_t length) override {
        return target_->Truncate(path, length);
    }
    uint32_t ListFolder(std::u16string_view path, std::vector<DirEntry>* entries) override {
        return target_->ListFolder(path, entries);
    }
    uint32_t MakeDirs(std::u16string_view path) override { return target_->MakeDirs(path); }
    uint32_t RemoveFile(std::u16string_view path) override { return target_->RemoveFile(path); }
    uint32_t RemoveDir(std::u16string_view path) override { return target_->RemoveDir(path); }
    uint32_t Rename(std::u16string_view from, std::u16string_view to) override {
        return target_->Rename(from, to);
    }
    bool Exists(std::u16string_view path) override { return target_->Exists(path); }
    bool IsDirectory(std::u16string_view path) override { return target_->IsDirectory(path); }

private:
    FileSystem* target_;
};

// Forwards every call to a target file; the wrapper owns the target.
class FileWrapper : public File {
public:
    explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
    File* target() const { return target_.get(); }

    uint32_t ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
        return target_->ReadAt(offset, buf, n, got);
    }
    uint32_t Append(const void* data, size_t n, size_t* written = nullptr) override {
        return target_->Append(data, n, written);
    }
    uint32_t Size(uint64_t* size) override { return target_->Size(size); }
    uint32_t Truncate(uint64_t length) override { return target_->Truncate(length); }
    uint32_t Sync() override { return target_->Sync(); }
    uint32_t TryLockExclusive() override { return target_->TryLockExclusive(); }

private:
    std::unique_ptr<File> target_;
};

}  // namespace kivo::platform
