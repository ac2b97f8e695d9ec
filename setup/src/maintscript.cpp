// The package's preinst and postrm: one program, copied under both names, that needs none of the
// package's own files. dpkg runs the preinst before anything is unpacked and the postrm's purge after
// everything is removed, so neither can use the installed programs; this one links the action code and
// a static platform layer, and what it still loads is in the package's Pre-Depends.
//
//   ...preinst install|upgrade [VERSION]   the pre-install action; 1603 refuses the installation (exit 1)
//   ...preinst abort-upgrade VERSION       nothing to undo
//   ...postrm purge                        the package's settings removed (the power history is kept)
//   ...postrm other                        nothing left to do
// The role comes from the program's name (dpkg names it PACKAGE.preinst, PACKAGE.postrm or preinst).
#include <cstdio>
#include <cstring>
#include <string>

#include "kivo/platform/registry.h"
#include "kivo/setup/KivoSetupActions.h"

namespace {

bool EndsWith(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

int Preinst(const char* action) {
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

// Purge: the viewer's settings and a service entry a failed removal may have left. The log folder
// (R/var/lib/QEV/KIVOViewer) and the power-mode tool's values stay.
int Postrm(const char* action) {
    if (std::strcmp(action, "purge") != 0) return 0;
    int rc = 0;
    for (const char16_t* key : {u"Software\\QEV\\KIVOViewer", u"SYSTEM\\CurrentControlSet\\Services\\kivomonsv"}) {
        LONG r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
        if (r != ERROR_SUCCESS && r != LONG(ERROR_FILE_NOT_FOUND) && r != LONG(ERROR_PATH_NOT_FOUND)) {
            std::fprintf(stderr, "kivoviewer: settings not removed (%ld)\n", long(r));
            rc = 1;
        }
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argc > 0 ? argv[0] : "";
    const char* action = argc > 1 ? argv[1] : "";
    if (EndsWith(self, "preinst")) return Preinst(action);
    if (EndsWith(self, "postrm")) return Postrm(action);
    std::fprintf(stderr, "kivo-maintscript: run as preinst or postrm\n");
    return 2;
}
