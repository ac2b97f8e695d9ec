// Runs one installer action for the shell maintainer scripts:
//   kivo-setup-action preinstall | preuninstall
// Exit status: the action's result (1603 becomes 1, so the script fails).
#include <cstdio>
#include <cstring>

#include "kivo/setup/KivoSetupActions.h"

int main(int argc, char** argv) {
    const char* which = argc == 2 ? argv[1] : "";
    UINT (*action)(MSIHANDLE) = std::strcmp(which, "preinstall") == 0     ? MCA_PreInstall
                                : std::strcmp(which, "preuninstall") == 0 ? MCA_PreUninstall
                                                                          : nullptr;
    if (!action) {
        std::fprintf(stderr, "usage: kivo-setup-action preinstall|preuninstall\n");
        return 2;
    }
    MSIHANDLE session = MsiOpenPackageSession();
    if (!session) return 1;
    UINT rc = action(session);
    MsiCloseSession(session);
    return rc == ERROR_SUCCESS ? 0 : 1;
}
