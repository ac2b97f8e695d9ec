// Helper process for the registry tests: one registry action per run, so tests can act from another
// process or as another user. Prints "key=value" lines; exit code 0 on success, else the Win32 code
// (255 when it does not fit).
//
//   registry_child set-dword HIVE PATH NAME VALUE     prints t=<monotonic ns> just before the write
//                                                     and committed=<ns> when it has returned
//   registry_child get-dword HIVE PATH NAME
//   registry_child create HIVE PATH
//   registry_child delete-tree HIVE PATH
//   registry_child wait HIVE PATH TIMEOUT_MS          subtree, last-set + name; prints armed, then t=
//   registry_child attack                             tries to write the protected files directly
//   registry_child forge PATH NAME VALUE              writes PATH\NAME straight into hklm-users.db
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::platform::ToUtf16;

namespace {

int64_t Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int Exit(LONG rc) {
    printf("rc=%d\n", int(rc));
    fflush(stdout);
    return rc == 0 ? 0 : rc < 255 ? int(rc) : 255;
}

HKEY Hive(const char* s) { return std::strcmp(s, "HKCU") == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

int Attack() {
    std::string dir = kivo::platform::RegistryDir();
    int denied = 0, tried = 0;
    auto expectDenied = [&](const char* what, int r) {
        ++tried;
        bool ok = r < 0 && (errno == EACCES || errno == EPERM);
        printf("%s=%s\n", what, ok ? "denied" : r < 0 ? std::strerror(errno) : "ALLOWED");
        if (ok) ++denied;
    };
    expectDenied("write-db", open((dir + "/hklm.db").c_str(), O_WRONLY));
    expectDenied("create-journal", open((dir + "/hklm.db-journal").c_str(), O_CREAT | O_WRONLY, 0666));
    expectDenied("create-file", open((dir + "/planted").c_str(), O_CREAT | O_WRONLY, 0666));
    expectDenied("unlink-db", unlink((dir + "/hklm.db").c_str()));
    expectDenied("rename-users-db", rename((dir + "/hklm-users.db").c_str(), (dir + "/x").c_str()));
    expectDenied("chmod-db", chmod((dir + "/hklm.db").c_str(), 0666));
    fflush(stdout);
    return denied == tried ? 0 : 1;
}

// Writes a key and a DWORD value straight into the users' file, bypassing the registry code, as a
// hostile local user could.
int Forge(const std::string& path, const std::string& name, DWORD value) {
    std::string file = kivo::platform::RegistryDir() + "/hklm-users.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
    sqlite3_busy_timeout(db, 5000);
    std::string upper = path, uname = name;
    for (auto& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
    for (auto& c : uname) c = char(toupper(static_cast<unsigned char>(c)));
    sqlite3_exec(db, "PRAGMA journal_mode=PERSIST", nullptr, nullptr, nullptr);
    // Every level of the path, then the value.
    std::string sql = "BEGIN;";
    size_t pos = 0;
    while (true) {
        size_t next = path.find('\\', pos);
        std::string sub = path.substr(0, next), fsub = upper.substr(0, next);
        std::string leaf = sub.substr(sub.rfind('\\') == std::string::npos ? 0 : sub.rfind('\\') + 1);
        std::string fleaf = fsub.substr(fsub.rfind('\\') == std::string::npos ? 0 : fsub.rfind('\\') + 1);
        std::string parentF = fsub.rfind('\\') == std::string::npos ? "" : fsub.substr(0, fsub.rfind('\\'));
        sql += "INSERT OR IGNORE INTO keys(parent, name, fname, path, fpath, mtime) VALUES("
               "(SELECT id FROM keys WHERE fpath='" + parentF + "'), '" + leaf + "', '" + fleaf + "', '" + sub +
               "', '" + fsub + "', 0);";
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    sql += "INSERT OR REPLACE INTO vals(key, fname, name, type, data) VALUES((SELECT id FROM keys WHERE fpath='" +
           upper + "'), '" + uname + "', '" + name + "', 4, x'" +
           [&] {
               char hex[9];
               snprintf(hex, sizeof hex, "%02x%02x%02x%02x", value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff,
                        value >> 24);
               return std::string(hex);
           }() +
           "');"
           "INSERT INTO changes(fpath, kind) VALUES('" + upper + "', 4);"
           "COMMIT;";
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    printf("forge=%s\n", rc == SQLITE_OK ? "written" : err ? err : "failed");
    sqlite3_free(err);
    sqlite3_close(db);
    fflush(stdout);
    return rc == SQLITE_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string cmd = argv[1];
    if (cmd == "attack") return Attack();
    if (cmd == "forge" && argc == 5) return Forge(argv[2], argv[3], DWORD(strtoul(argv[4], nullptr, 0)));
    if (argc < 4) return 100;
    HKEY hive = Hive(argv[2]);
    std::u16string path = ToUtf16(argv[3]);
    HKEY k = nullptr;
    LONG rc;
    if (cmd == "set-dword" && argc == 6) {
        rc = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        if (rc != 0) return Exit(rc);
        std::u16string name = ToUtf16(argv[4]);
        DWORD v = DWORD(strtoul(argv[5], nullptr, 0));
        printf("t=%lld\n", static_cast<long long>(Now()));
        fflush(stdout);
        rc = RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        printf("committed=%lld\n", static_cast<long long>(Now()));
        RegCloseKey(k);
        return Exit(rc);
    }
    if (cmd == "get-dword" && argc == 5) {
        rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &k);
        if (rc != 0) return Exit(rc);
        std::u16string name = ToUtf16(argv[4]);
        DWORD v = 0, type = 0, size = 4;
        rc = RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        if (rc == 0) printf("value=%u\n", v);
        RegCloseKey(k);
        return Exit(rc);
    }
    if (cmd == "create") {
        rc = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        if (rc == 0) RegCloseKey(k);
        return Exit(rc);
    }
    if (cmd == "delete-tree") return Exit(RegDeleteTreeW(hive, path.c_str()));
    if (cmd == "wait" && argc == 5) {
        rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_NOTIFY, &k);
        if (rc != 0) return Exit(rc);
        HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        rc = RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, ev, TRUE);
        if (rc != 0) return Exit(rc);
        printf("armed\n");
        fflush(stdout);
        DWORD w = WaitForSingleObject(ev, DWORD(strtoul(argv[4], nullptr, 0)));
        int64_t t = Now();
        if (w == WAIT_OBJECT_0) printf("t=%lld\n", static_cast<long long>(t));
        CloseHandle(ev);
        RegCloseKey(k);
        return Exit(w == WAIT_OBJECT_0 ? 0 : LONG(WAIT_TIMEOUT));
    }
    return 100;
}
