// Registry storage: one SQLite database file per hive part, with the tables
//
//   keys(id, parent, name, fname, path, fpath, mtime, mounted)
//       name/path keep the case they were created with; fname/fpath are the folded (upper-case)
//       forms that every lookup uses. fpath is the full path below the hive ("" for the hive's root),
//       components joined with '\'. Ids are never reused (AUTOINCREMENT), so a handle to a deleted key
//       can never reach a newer key of the same name.
//   vals(key, fname, name, type, data)    data = the raw bytes as given to RegSetValueExW
//   changes(seq, fpath, kind)             one row per change, read by the notification watcher
//
// Files below the registry folder R/var/lib/kivo/registry:
//   hklm.db         HKLM, writable by the folder's owner only (0644)
//   hklm-users.db   the HKLM keys opened to users (0666, persistent journal made by the owner)
//   users/UID/hkcu.db   HKCU of user UID (folder 0700 owned by that user)
// The kernel's file permissions decide who may write what; the code only reports the outcome.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo/platform/registry.h"

namespace kivo::platform::reg {

// Kinds recorded in the changes table (same bits as the REG_NOTIFY_CHANGE_* filter), plus kTree:
// "this key and everything below it" (deletions).
constexpr int kChangeName = int(REG_NOTIFY_CHANGE_NAME);
constexpr int kChangeLastSet = int(REG_NOTIFY_CHANGE_LAST_SET);
constexpr int kChangeAll = 0xF;
constexpr int kChangeTree = 0x100;

constexpr int64_t kRootKeyId = 1;

// Case folding used for every comparison of key and value names (upper case, as the names compare on
// Windows): ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and full-width Latin letters.
char16_t FoldChar(char16_t c);
std::u16string FoldName(std::u16string_view name);
// Folded UTF-8 form of one name.
std::string FoldedUtf8(std::u16string_view name);

// Joins path components with '\'.
std::string JoinPath(const std::vector<std::string>& parts, size_t count);
// The parent of a folded or caseful full path ("" for a top-level key).
std::string ParentPath(const std::string& path);
// True when `path` is `ancestor` or lies below it.
bool PathWithin(const std::string& path, const std::string& ancestor);
// True when `path` lies strictly below `ancestor`.
bool PathBelow(const std::string& path, const std::string& ancestor);

// SQLite result to the Win32 code with the nearest meaning (a damaged file: 1009, ERROR_BADDB).
LONG FromSqlite(int rc);

// The last database file this process found damaged ("" when none), for RegDamagedDatabase.
void NoteDamagedDatabase(const std::string& file);
std::string LastDamagedDatabase();

// FILETIME (100 ns since 1601) of the current UTC time.
int64_t NowFileTime();

// A cached prepared statement, reset when the guard goes out of scope.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt* get() const { return s_; }
    void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void Bind(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
    void BindBlob(int i, const void* p, size_t n) {
        if (n == 0)
            sqlite3_bind_zeroblob(s_, i, 0);
        else
            sqlite3_bind_blob(s_, i, p, int(n), SQLITE_TRANSIENT);
    }
    int Step() { return sqlite3_step(s_); }
    int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
    std::string Text(int col) const {
        const unsigned char* t = sqlite3_column_text(s_, col);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s_, col))) : std::string();
    }
    const void* Blob(int col) const { return sqlite3_column_blob(s_, col); }
    size_t Bytes(int col) const { return size_t(sqlite3_column_bytes(s_, col)); }

private:
    sqlite3_stmt* s_;
};

// One database file and this process's connection to it. Every use holds `mu` (recursive, because a
// batch keeps it across calls of its thread).
class Db {
public:
    enum class Kind { Machine, MachineUsers, User };

    Db(std::string file, Kind kind, unsigned createMode) : file_(std::move(file)), kind_(kind), createMode_(createMode) {}
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    std::recursive_mutex mu;

    // Opens the connection (creating the file and the tables when it is missing and this process may).
    // 0 when open. When the file does not exist and cannot be made, *missing is set and a code returned
    // (reads then see an empty hive).
    LONG Open(bool* missing);
    bool IsOpen() const { return db_ != nullptr; }
    // The connection is read-only: the kernel did not let this process open the file for writing.
    bool ReadOnly() const { return readOnly_; }
    const std::string& File() const { return file_; }
    Kind kind() const { return kind_; }

    // Cached prepared statement (null on a prepare error, which is a programming fault).
    sqlite3_stmt* Prepare(const char* sql);

    // Write transactions. Outside a batch: BEGIN IMMEDIATE ... COMMIT. Inside a batch of the calling
    // thread each operation is a savepoint within the batch's transaction.
    LONG Begin();
    LONG Commit();
    void Rollback();

    // Batch support (see RegBeginBatch): the transaction stays open and `mu` stays held by the thread.
    bool InBatch() const { return batchDepth_ > 0; }
    LONG BatchJoin();             // BEGIN IMMEDIATE for the batch (caller holds mu once more)
    LONG BatchEnd(bool commit);   // COMMIT or ROLLBACK of the batch transaction

    // Records a change for watchers (inside a write transaction).
    LONG RecordChange(const std::string& fpath, int kind);
    // Highest change sequence number so far (0 when none).
    LONG CurrentSeq(int64_t* seq);

    sqlite3* handle() const { return db_; }

private:
    // err, after noting this file as damaged when err is 1009.
    LONG Damaged(LONG err) const;
    LONG InitSchema();
    LONG Exec(const char* sql);
    void Close();

    std::string file_;
    Kind kind_;
    unsigned createMode_;
    sqlite3* db_ = nullptr;
    bool readOnly_ = true;
    int batchDepth_ = 0;
    bool inTxn_ = false;
    std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

}  // namespace kivo::platform::reg
