#include "registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

namespace kivo::platform::reg {

namespace {

constexpr int kSchemaVersion = 1;
// Rows kept in the changes table; a watcher that fell further behind is woken unconditionally.
constexpr int64_t kChangesKept = 4096;
// How long a statement waits for another process's lock before giving up with 170.
constexpr int64_t kBusyTimeoutUs = 10'000'000;

// Busy handler: short sleeps first (a commit usually takes well under a millisecond to a few), so a
// waiting reader sees the new data soon after the writer lets go; longer ones later.
int BusyHandler(void*, int count) {
    int64_t us = count < 20 ? 200 : count < 60 ? 1000 : 5000;
    int64_t waited = count < 20 ? count * 200LL : count < 60 ? 4000LL + (count - 20) * 1000LL
                                                             : 44000LL + (count - 60) * 5000LL;
    if (waited >= kBusyTimeoutUs) return 0;
    struct timespec ts{0, long(us * 1000)};
    nanosleep(&ts, nullptr);
    return 1;
}

// Creates an empty file with exactly `mode` (not filtered by the umask). EEXIST is not an error.
LONG CreateFileWithMode(const std::string& file, unsigned mode) {
    int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno == EEXIST ? ERROR_SUCCESS : LONG(Win32FromErrno(errno));
    ::fchmod(fd, mode);
    ::close(fd);
    return ERROR_SUCCESS;
}

}  // namespace

char16_t FoldChar(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
        if (c == 0xFF) return 0x178;
        return c;
    }
    if (c <= 0x17F) {
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return char16_t(c & ~1u);
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) ? c : char16_t(c - 1);
        return c;
    }
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? char16_t(0x3A3) : char16_t(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 0x20);
    return c;
}

std::u16string FoldName(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out) c = FoldChar(c);
    return out;
}

std::string FoldedUtf8(std::u16string_view name) { return ToUtf8(FoldName(name)); }

std::string JoinPath(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    return out;
}

std::string ParentPath(const std::string& path) {
    size_t pos = path.rfind('\\');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

bool PathBelow(const std::string& path, const std::string& ancestor) {
    if (ancestor.empty()) return !path.empty();
    return path.size() > ancestor.size() && path[ancestor.size()] == '\\' &&
           path.compare(0, ancestor.size(), ancestor) == 0;
}

bool PathWithin(const std::string& path, const std::string& ancestor) {
    return path == ancestor || PathBelow(path, ancestor);
}

LONG FromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW: return ERROR_SUCCESS;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ERROR_BUSY;
        case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_FULL: return ERROR_DISK_FULL;
        case SQLITE_CANTOPEN: return ERROR_ACCESS_DENIED;
        case SQLITE_IOERR: return ERROR_WRITE_FAULT;
        case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return ERROR_BADDB;
        default: return ERROR_INVALID_DATA;   // schema trouble
    }
}

int64_t NowFileTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t(ts.tv_sec) + 11644473600LL) * 10'000'000LL + ts.tv_nsec / 100;
}

namespace {
std::mutex g_damagedMu;
std::string g_damaged;   // the last database file found damaged
}  // namespace

void NoteDamagedDatabase(const std::string& file) {
    std::lock_guard<std::mutex> g(g_damagedMu);
    g_damaged = file;
}

std::string LastDamagedDatabase() {
    std::lock_guard<std::mutex> g(g_damagedMu);
    return g_damaged;
}

Db::~Db() { Close(); }

void Db::Close() {
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    stmts_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

LONG Db::Exec(const char* sql) {
    return FromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

sqlite3_stmt* Db::Prepare(const char* sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return nullptr;
    stmts_.emplace(sql, s);
    return s;
}

namespace {
// Registry reads are small and rare, and a long-running process (the service) keeps its connections for its
// whole life. SQLite's defaults suit large databases: some 120 kB of lookaside buffer per connection and
// twenty pages of page cache allocated in advance. Neither is needed for a registry file of a few dozen
// pages; set once, before SQLite initialises (if it already has, its defaults stay and nothing breaks).
void ConfigureSqliteOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    });
}
}  // namespace

LONG Db::Open(bool* missing) {
    ConfigureSqliteOnce();
    if (missing) *missing = false;
    if (db_) return ERROR_SUCCESS;
    struct stat st;
    bool created = false;
    if (::lstat(file_.c_str(), &st) != 0) {
        if (errno != ENOENT) return LONG(Win32FromErrno(errno));
        created = createMode_ != 0;
        LONG rc = createMode_ ? CreateFileWithMode(file_, createMode_) : LONG(ERROR_FILE_NOT_FOUND);
        if (rc != ERROR_SUCCESS) {
            if (missing) *missing = true;
            return rc;
        }
        if (::lstat(file_.c_str(), &st) != 0) {
            if (missing) *missing = true;
            return LONG(Win32FromErrno(errno));
        }
    }
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    // Every database this code makes holds its tables from the moment it exists (the file is created
    // empty and set up in the same call), so an empty file found here lost its content: report it
    // rather than start a new empty registry in its place.
    if (st.st_size == 0 && !created) return Damaged(ERROR_BADDB);

    int rc = sqlite3_open_v2(file_.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        LONG err = FromSqlite(rc);
        Close();
        return Damaged(err);
    }
    sqlite3_extended_result_codes(db_, 1);
    // The users' file may have been written by anyone: no schema code with side effects, no
    // writes that could corrupt the file on purpose.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_busy_handler(db_, BusyHandler, nullptr);
    readOnly_ = sqlite3_db_readonly(db_, "main") == 1;
    // A rollback journal, never WAL: WAL needs its -shm file writable by every reader.
    // The users' file keeps its journal (made once by the owner, 0666 like the database) so that
    // users never need to create or delete files in the registry folder.
    LONG err = Exec(kind_ == Kind::MachineUsers ? "PRAGMA journal_mode=PERSIST; PRAGMA journal_size_limit=1048576;"
                                                : "PRAGMA journal_mode=DELETE;");
    // A lookup reads the root, an index page or two and a leaf: a few pages cached keep repeated reads
    // from the file, and a long-running process does not end up holding a copy of the whole database (the
    // cache is emptied anyway whenever another process writes).
    if (err == ERROR_SUCCESS) err = Exec("PRAGMA cache_size=6;");
    if (err == ERROR_SUCCESS) err = InitSchema();
    if (err != ERROR_SUCCESS) {
        Close();
        return Damaged(err);
    }
    return ERROR_SUCCESS;
}

LONG Db::Damaged(LONG err) const {
    if (err == LONG(ERROR_BADDB)) NoteDamagedDatabase(file_);
    return err;
}

LONG Db::InitSchema() {
    int64_t version = 0;
    {
        Stmt s(Prepare("PRAGMA user_version"));
        if (!s) return ERROR_INVALID_DATA;
        int rc = s.Step();
        if (rc != SQLITE_ROW) return FromSqlite(rc);
        version = s.Int(0);
    }
    if (version == kSchemaVersion) return ERROR_SUCCESS;
    if (version > kSchemaVersion) return ERROR_INVALID_DATA;
    // An empty file that its owner has not set up yet: only a writer can do it.
    if (readOnly_) return ERROR_ACCESS_DENIED;
    LONG err = Exec("BEGIN IMMEDIATE");
    if (err != ERROR_SUCCESS) return err;
    err = Exec(
        "CREATE TABLE IF NOT EXISTS keys("
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
        "  parent INTEGER NOT NULL,"
        "  name TEXT NOT NULL,"
        "  fname TEXT NOT NULL,"
        "  path TEXT NOT NULL,"
        "  fpath TEXT NOT NULL UNIQUE,"
        "  mtime INTEGER NOT NULL,"
        "  mounted INTEGER NOT NULL DEFAULT 0);"
        "CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, fname);"
        "CREATE INDEX IF NOT EXISTS keys_mounted ON keys(mounted) WHERE mounted <> 0;"
        "CREATE TABLE IF NOT EXISTS vals("
        "  key INTEGER NOT NULL,"
        "  fname TEXT NOT NULL,"
        "  name TEXT NOT NULL,"
        "  type INTEGER NOT NULL,"
        "  data BLOB NOT NULL,"
        "  PRIMARY KEY(key, fname)) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS changes("
        "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        "  fpath TEXT NOT NULL,"
        "  kind INTEGER NOT NULL);");
    if (err == ERROR_SUCCESS) {
        Stmt s(Prepare("INSERT OR IGNORE INTO keys(id, parent, name, fname, path, fpath, mtime) "
                       "VALUES(1, 0, '', '', '', '', ?)"));
        s.Bind(1, NowFileTime());
        int rc = s.Step();
        if (rc != SQLITE_DONE) err = FromSqlite(rc);
    }
    if (err == ERROR_SUCCESS) err = Exec("PRAGMA user_version=1");
    if (err == ERROR_SUCCESS) err = Exec("COMMIT");
    if (err != ERROR_SUCCESS) Exec("ROLLBACK");
    return err;
}

LONG Db::Begin() {
    if (readOnly_) return ERROR_ACCESS_DENIED;
    if (batchDepth_ > 0) return Exec("SAVEPOINT op");
    LONG err = Exec("BEGIN IMMEDIATE");
    if (err != ERROR_SUCCESS) return err;
    inTxn_ = true;
    return ERROR_SUCCESS;
}

LONG Db::Commit() {
    if (batchDepth_ > 0) return Exec("RELEASE op");
    // Keep the changes table short; watchers read only the newest rows.
    {
        Stmt s(Prepare("DELETE FROM changes WHERE seq <= (SELECT max(seq) FROM changes) - ?"));
        s.Bind(1, kChangesKept);
        s.Step();
    }
    LONG err = Exec("COMMIT");
    if (err != ERROR_SUCCESS) {
        Exec("ROLLBACK");
    }
    inTxn_ = false;
    return err;
}

void Db::Rollback() {
    if (batchDepth_ > 0) {
        Exec("ROLLBACK TO op");
        Exec("RELEASE op");
        return;
    }
    Exec("ROLLBACK");
    inTxn_ = false;
}

LONG Db::BatchJoin() {
    if (readOnly_) return ERROR_ACCESS_DENIED;
    LONG err = Exec("BEGIN IMMEDIATE");
    if (err != ERROR_SUCCESS) return err;
    batchDepth_ = 1;
    return ERROR_SUCCESS;
}

LONG Db::BatchEnd(bool commit) {
    batchDepth_ = 0;
    LONG err = ERROR_SUCCESS;
    if (commit) {
        Stmt s(Prepare("DELETE FROM changes WHERE seq <= (SELECT max(seq) FROM changes) - ?"));
        s.Bind(1, kChangesKept);
        s.Step();
        err = Exec("COMMIT");
    }
    if (!commit || err != ERROR_SUCCESS) Exec("ROLLBACK");
    return err;
}

LONG Db::RecordChange(const std::string& fpath, int kind) {
    Stmt s(Prepare("INSERT INTO changes(fpath, kind) VALUES(?, ?)"));
    s.Bind(1, fpath);
    s.Bind(2, kind);
    int rc = s.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

LONG Db::CurrentSeq(int64_t* seq) {
    Stmt s(Prepare("SELECT coalesce(max(seq), 0) FROM changes"));
    int rc = s.Step();
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    *seq = s.Int(0);
    return ERROR_SUCCESS;
}

}  // namespace kivo::platform::reg
