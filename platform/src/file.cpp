/*
 * Holds the process-wide file layer. Files returns the one SetFiles installed, or
 * DefaultFileSystem when none is installed. ScopedFiles installs one for its lifetime and then
 * restores the previous one.
 */
#include "kivo/platform/file.h"

#include <atomic>

namespace kivo::platform {
namespace {

std::atomic<FileSystem*> g_files{nullptr};

}  // namespace

File::~File() = default;
FileSystem::~FileSystem() = default;

FileSystem* Files() {
    FileSystem* fs = g_files.load(std::memory_order_acquire);
    return fs ? fs : DefaultFileSystem();
}

void SetFiles(FileSystem* fs) { g_files.store(fs, std::memory_order_release); }

ScopedFiles::ScopedFiles(FileSystem* fs) : previous_(g_files.load(std::memory_order_acquire)) { SetFiles(fs); }

ScopedFiles::~ScopedFiles() { SetFiles(previous_); }

}  // namespace kivo::platform
