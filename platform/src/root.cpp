/*
 * Resolves the machine root and maps POSIX errors to Windows codes. MachineRoot prefers an
 * override set through SetMachineRootOverride, then a non-empty KIVO_ROOT, else "/"; UnderRoot
 * joins a relative path onto that root. The override lives in g_override under g_rootMutex, while
 * the environment is read afresh on each call.
 */
#include "kivo/platform/root.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "kivo/platform/text.h"
#include "kivo/platform/types.h"

namespace kivo::platform {
namespace {

std::mutex g_rootMutex;
std::string g_override;

// Drops trailing slashes but keeps a lone "/": "/tmp/r//" gives "/tmp/r", "///" gives "/", ""
// gives "/".
std::string Trimmed(std::string r) {
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r.empty() ? "/" : r;
}

}  // namespace

std::string MachineRoot() {
    {
        std::lock_guard<std::mutex> lock(g_rootMutex);
        // The lock covers only the override; KIVO_ROOT is read outside it.
        if (!g_override.empty()) return g_override;
    }
    const char* env = std::getenv("KIVO_ROOT");
    return Trimmed(env && *env ? env : "/");
}

void SetMachineRootOverride(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    // An empty root clears the override, so MachineRoot falls back to KIVO_ROOT.
    g_override = root.empty() ? std::string() : Trimmed(root);
}

std::string UnderRoot(std::string_view relative) {
    std::string root = MachineRoot();
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // Avoids a doubled slash: "var/lib" gives "/var/lib" under "/" and "/tmp/r/var/lib" under
    // "/tmp/r".
    if (root == "/") return "/" + std::string(relative);
    return root + "/" + std::string(relative);
}

uint32_t Win32FromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
#ifdef EDQUOT
        case EDQUOT:
#endif
        case ENOSPC: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY:
        case EAGAIN: return ERROR_BUSY;
        case EPIPE: return ERROR_NO_DATA;
        case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case EINTR: return ERROR_OPERATION_ABORTED;
        case ENOTSUP: return ERROR_NOT_SUPPORTED;
        case EIO: return ERROR_WRITE_FAULT;
        // Any errno not listed becomes ERROR_INVALID_FUNCTION.
        default: return ERROR_INVALID_FUNCTION;
    }
}

}  // namespace kivo::platform
