// The package's preinst. dpkg runs it before anything of the package is unpacked, so it carries the
// pre-install check itself (built from the same action code and a static platform layer; what it
// still loads is in the package's Pre-Depends).
//
//   preinst install|upgrade [VERSION]   the pre-install action; 1603 refuses the installation (exit 1)
//   preinst abort-upgrade VERSION       nothing to undo (exit 0)
#include <cstdio>
#include <cstring>

#include "kivo/setup/KivoSetupActions.h"

int main(int argc, char** argv) {
    const char* action = argc > 1 ? argv[1] : "";
    if (std::strcmp(action, "install") != 0 && std::strcmp(action, "upgrade") != 0) return 0;
    MSIHANDLE session = MsiOpenPackageSession();
    if (!session) return 1;
    UINT rc = MCA_PreInstall(session);
    MsiCloseSession(session);
    if (rc == ERROR_INSTALL_FAILURE) {
        std::fprintf(stderr, "kivoviewer: installation refused (%u)\n", rc);
        return 1;
    }
    return rc == ERROR_SUCCESS ? 0 : 1;
}
