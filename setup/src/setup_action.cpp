// Runs one installer step for the shell maintainer scripts:
//   kivo-setup-action preinstall | preuninstall   the installer actions
//   kivo-setup-action close-applications          closes the viewer and the session agents (only)
//   kivo-setup-action open-keys                   opens the registry keys user sessions write to users
// Exit status: 0 on success (the action's 1603 becomes 1, so the script fails).
#include <cstdio>
#include <cstring>

#include "kivo/platform/registry.h"
#include "kivo/setup/KivoSetupActions.h"

// The Kivo-level library in a user's session records the power-mode tool's values here.
constexpr const char16_t* kUserWritableKeys[] = {u"Software\\QEV\\Rapton\\PowerSettings"};

int main(int argc, char** argv) {
    const char* which = argc == 2 ? argv[1] : "";
    if (std::strcmp(which, "open-keys") == 0) {
        for (const char16_t* key : kUserWritableKeys) {
            LONG rc = kivo::platform::RegOpenKeyToUsers(key);
            if (rc != ERROR_SUCCESS) {
                std::fprintf(stderr, "kivo-setup-action: cannot open a registry key to users (%ld)\n", long(rc));
                return 1;
            }
        }
        return 0;
    }
    UINT (*action)(MSIHANDLE) = std::strcmp(which, "preinstall") == 0     ? MCA_PreInstall
                                : std::strcmp(which, "preuninstall") == 0 ? MCA_PreUninstall
                                : std::strcmp(which, "close-applications") == 0 ? MCA_CloseApplications
                                                                                : nullptr;
    if (!action) {
        std::fprintf(stderr, "usage: kivo-setup-action preinstall|preuninstall|close-applications|open-keys\n");
        return 2;
    }
    MSIHANDLE session = MsiOpenPackageSession();
    if (!session) return 1;
    UINT rc = action(session);
    MsiCloseSession(session);
    return rc == ERROR_SUCCESS ? 0 : 1;
}
