// Windows implementation of the registry: the system's registry itself. Keys are the system's HKEYs.
//
// Under a redirected machine root (KIVO_ROOT, as tests use) the two hives are private keys of the root,
// HKCU\Software\Kivo\Roots\<tag>\HKLM and ...\HKCU, so that parallel roots on one machine never share
// values; without one they are the real HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
//
// Beyond the system's own behaviour the layer keeps two promises of its own: values enumerate in the
// order of their names (the system lists sub-keys that way already, values in the order they were
// made), and a batch of writes can be undone: the layer remembers what each write replaced and puts it
// back. A batch is one per process at a time; unlike the POSIX build it does not keep other processes
// from writing meanwhile.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kivo/platform/clock.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "win32_sys.h"

namespace {

namespace sys = kivo::platform::sys;

constexpr uintptr_t kHkeyUsers = 0x80000003u;
void* Users() { return reinterpret_cast<void*>(kHkeyUsers); }

bool IsHive(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER; }

std::u16string RootTag(const std::string& root) {
    uint64_t h = 1469598103934665603ull;   // FNV-1a
    for (unsigned char c : root) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return kivo::platform::ToUtf16(buf);
}

std::u16string RedirectPath(const std::string& root, HKEY hive) {
    return u"Software\\Kivo\\Roots\\" + RootTag(root) + (hive == HKEY_LOCAL_MACHINE ? u"\\HKLM" : u"\\HKCU");
}

// The system key that stands for a predefined key of the layer (the key itself when not redirected or not
// predefined). Opened once per root and hive, kept for the life of the process.
void* SystemKey(HKEY key) {
    if (!IsHive(key)) return key;
    const std::string root = kivo::platform::MachineRoot();
    if (root == "/") return key;
    static std::mutex m;
    static std::map<std::pair<std::string, uintptr_t>, void*> opened;
    std::lock_guard<std::mutex> lock(m);
    auto id = std::make_pair(root, reinterpret_cast<uintptr_t>(key));
    auto it = opened.find(id);
    if (it != opened.end()) return it->second;
    void* base = nullptr;
    if (sys::RegCreateKey(HKEY_CURRENT_USER, RedirectPath(root, key).c_str(), KEY_ALL_ACCESS, &base, nullptr) != 0)
        return nullptr;
    opened[id] = base;
    return base;
}

// Below a redirected HKLM there is no link from CurrentControlSet to ControlSet001 as the system keeps
// one: the path names the control set itself.
bool StartsWithLevel(const std::u16string& path, const std::u16string& level) {
    return path.size() >= level.size() && sys::CompareNamesNoCase(path.substr(0, level.size()), level) == 0 &&
           (path.size() == level.size() || path[level.size()] == u'\\');
}

std::u16string SubKeyPath(HKEY key, LPCWSTR subKey) {
    std::u16string path(subKey ? subKey : u"");
    const std::string root = kivo::platform::MachineRoot();
    if (root == "/") return path;
    static const std::u16string kSystem = u"SYSTEM\\", kLink = u"CurrentControlSet";
    size_t at;
    if (key == HKEY_LOCAL_MACHINE) {
        if (!StartsWithLevel(path, kSystem + kLink)) return path;
        at = kSystem.size();
    } else if (!IsHive(key) && StartsWithLevel(path, kLink)) {
        // Relative to the redirected HKLM\SYSTEM itself.
        std::u16string full;
        const std::u16string system = u"\\Kivo\\Roots\\" + RootTag(root) + u"\\HKLM\\SYSTEM";
        if (sys::RegFullName(key, &full) != 0 || full.size() < system.size() ||
            sys::CompareNamesNoCase(full.substr(full.size() - system.size()), system) != 0)
            return path;
        at = 0;
    } else {
        return path;
    }
    return path.substr(0, at) + u"ControlSet001" + path.substr(at + kLink.size());
}

// Notifications armed in this process, by the watched key's full name. Deleting the watched key signals
// its notification, as the layer promises; not every implementation of the system does it, so a delete
// made in this process signals the watches on the deleted key and below it itself.
class WatchList {
public:
    void Add(void* key, HANDLE event) {
        std::u16string name;
        if (sys::RegFullName(key, &name) != 0) return;
        HANDLE dup = nullptr;
        if (!sys::DuplicateSameAccess(event, &dup)) return;
        std::lock_guard<std::mutex> lock(m_);
        watches_.push_back({key, std::move(name), dup});
    }
    void KeyClosed(void* key) {
        std::lock_guard<std::mutex> lock(m_);
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (it->key == key) {
                sys::CloseHandle(it->event);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The full name a delete of parent\subKey removes ("" when unknown), taken before the delete.
    static std::u16string DeletedName(void* parent, LPCWSTR subKey) {
        std::u16string name;
        if (parent == static_cast<void*>(HKEY_LOCAL_MACHINE)) {
            name = u"\\REGISTRY\\MACHINE";
        } else if (IsHive(static_cast<HKEY>(parent)) || sys::RegFullName(parent, &name) != 0) {
            return {};
        }
        if (subKey && *subKey) name += u"\\" + std::u16string(subKey);
        return name;
    }
    void Deleted(const std::u16string& name) {
        if (name.empty()) return;
        std::lock_guard<std::mutex> lock(m_);
        for (auto it = watches_.begin(); it != watches_.end();) {
            const bool below = it->name.size() >= name.size() &&
                               sys::CompareNamesNoCase(it->name.substr(0, name.size()), name) == 0 &&
                               (it->name.size() == name.size() || it->name[name.size()] == u'\\');
            if (below) {
                sys::SetEvent(it->event);
                sys::CloseHandle(it->event);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    struct Watch {
        void* key;
        std::u16string name;
        HANDLE event;
    };
    std::mutex m_;
    std::vector<Watch> watches_;
};

WatchList& Watches() {
    static WatchList* list = new WatchList();   // never destroyed: usable during exit
    return *list;
}

// ---- Batches ----

// A key found again by its full name ("\REGISTRY\MACHINE\...", "\REGISTRY\USER\...").
struct KeyName {
    void* root = nullptr;
    std::u16string path;
};

bool NameOf(void* key, const char16_t* subKey, KeyName* out) {
    if (IsHive(static_cast<HKEY>(key))) {   // the real hives themselves (not redirected)
        out->root = key;
        out->path = subKey ? subKey : u"";
        return true;
    }
    std::u16string full;
    if (sys::RegFullName(key, &full) != 0) return false;
    auto strip = [&](const char16_t* prefix, void* root) {
        std::u16string p(prefix);
        if (full.size() < p.size() || sys::CompareNamesNoCase(full.substr(0, p.size()), p) != 0) return false;
        out->root = root;
        out->path = full.substr(p.size());
        if (!out->path.empty() && out->path.front() == u'\\') out->path.erase(0, 1);
        return true;
    };
    if (!strip(u"\\REGISTRY\\MACHINE", HKEY_LOCAL_MACHINE) && !strip(u"\\REGISTRY\\USER", Users())) return false;
    if (subKey && *subKey) out->path += (out->path.empty() ? u"" : u"\\") + std::u16string(subKey);
    return true;
}

struct Value {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct Tree {
    std::u16string name;
    std::vector<Value> values;
    std::vector<Tree> keys;
};

bool ReadValue(void* key, const char16_t* name, Value* v) {
    uint32_t size = 0;
    if (sys::RegQueryValue(key, name, &v->type, nullptr, &size) != 0) return false;
    v->data.resize(size);
    if (sys::RegQueryValue(key, name, &v->type, v->data.data(), &size) != 0) return false;
    v->data.resize(size);
    v->name = name ? name : u"";
    return true;
}

void Snapshot(void* key, Tree* t) {
    for (uint32_t i = 0;; ++i) {
        char16_t name[16384];
        uint32_t len = 16384;
        if (sys::RegEnumValue(key, i, name, &len, nullptr, nullptr, nullptr) != 0) break;
        Value v;
        if (ReadValue(key, std::u16string(name, len).c_str(), &v)) t->values.push_back(std::move(v));
    }
    for (uint32_t i = 0;; ++i) {
        char16_t name[256];
        uint32_t len = 256;
        if (sys::RegEnumKey(key, i, name, &len, nullptr) != 0) break;
        Tree sub;
        sub.name.assign(name, len);
        void* k = nullptr;
        if (sys::RegOpenKey(key, sub.name.c_str(), KEY_READ, &k) == 0) {
            Snapshot(k, &sub);
            sys::RegCloseKey(k);
        }
        t->keys.push_back(std::move(sub));
    }
}

void Restore(void* parent, const Tree& t) {
    void* k = nullptr;
    if (sys::RegCreateKey(parent, t.name.c_str(), KEY_ALL_ACCESS, &k, nullptr) != 0) return;
    for (const auto& v : t.values) sys::RegSetValue(k, v.name.c_str(), v.type, v.data.data(), uint32_t(v.data.size()));
    for (const auto& sub : t.keys) Restore(k, sub);
    sys::RegCloseKey(k);
}

struct Undo {
    enum Kind { kValue, kCreatedKey, kDeletedTree } kind;
    KeyName where;        // the key of the value, the created key, or the parent of the deleted tree
    bool existed = false; // kValue: whether there was a value before
    Value value;          // kValue: what was there
    Tree tree;            // kDeletedTree
};

std::mutex g_batchMutex;   // held from RegBeginBatch to RegEndBatch
thread_local bool t_inBatch = false;
thread_local std::vector<Undo> t_undo;

void UndoAll() {
    for (auto it = t_undo.rbegin(); it != t_undo.rend(); ++it) {
        Undo& u = *it;
        void* k = nullptr;
        switch (u.kind) {
            case Undo::kValue:
                if (sys::RegOpenKey(u.where.root, u.where.path.c_str(), KEY_ALL_ACCESS, &k) != 0) break;
                if (u.existed) {
                    sys::RegSetValue(k, u.value.name.c_str(), u.value.type, u.value.data.data(),
                                     uint32_t(u.value.data.size()));
                } else {
                    sys::RegDeleteValue(k, u.value.name.c_str());
                }
                sys::RegCloseKey(k);
                break;
            case Undo::kCreatedKey:
                if (sys::RegOpenKey(u.where.root, u.where.path.c_str(), KEY_ALL_ACCESS, &k) == 0) {
                    sys::RegDeleteTree(k, nullptr);
                    sys::RegCloseKey(k);
                }
                sys::RegDeleteKey(u.where.root, u.where.path.c_str());
                break;
            case Undo::kDeletedTree:
                if (sys::RegCreateKey(u.where.root, u.where.path.c_str(), KEY_ALL_ACCESS, &k, nullptr) == 0) {
                    Restore(k, u.tree);
                    sys::RegCloseKey(k);
                }
                break;
        }
    }
    t_undo.clear();
}

void RememberValue(void* key, LPCWSTR name) {
    Undo u{Undo::kValue, {}, false, {}, {}};
    if (!NameOf(key, nullptr, &u.where)) return;
    u.existed = ReadValue(key, name, &u.value);
    u.value.name = name ? name : u"";
    t_undo.push_back(std::move(u));
}

// Before a delete of key\subKey: its whole content, so that the delete can be undone.
bool RememberTree(void* key, LPCWSTR subKey, Undo* u) {
    u->kind = Undo::kDeletedTree;
    void* k = nullptr;
    if (sys::RegOpenKey(key, subKey ? subKey : u"", KEY_READ, &k) != 0) return false;
    KeyName self;
    bool ok = NameOf(k, nullptr, &self);
    if (ok) {
        const size_t cut = self.path.rfind(u'\\');
        u->where.root = self.root;
        u->where.path = cut == std::u16string::npos ? std::u16string() : self.path.substr(0, cut);
        u->tree.name = cut == std::u16string::npos ? self.path : self.path.substr(cut + 1);
        Snapshot(k, &u->tree);
    }
    sys::RegCloseKey(k);
    return ok;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    void* base = SystemKey(key);
    if (!base) return ERROR_ACCESS_DENIED;
    void* out = nullptr;
    LONG rc = sys::RegOpenKey(base, SubKeyPath(key, subKey).c_str(), access, &out);
    if (rc == 0) *result = static_cast<HKEY>(out);
    return rc;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options, REGSAM access,
                     const void* security, PHKEY result, DWORD* disposition) {
    if (!result || !subKey) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    void* base = SystemKey(key);
    if (!base) return ERROR_ACCESS_DENIED;
    const std::u16string pathText = SubKeyPath(key, subKey);
    subKey = pathText.c_str();
    // Creating below a key needs a handle opened for it (an existing key may still be opened through it).
    uint32_t granted = 0;
    if (!IsHive(key) && sys::GrantedAccess(base, &granted) && !(granted & KEY_CREATE_SUB_KEY)) {
        void* existing = nullptr;
        LONG rc = sys::RegOpenKey(base, subKey, access, &existing);
        if (rc == ERROR_FILE_NOT_FOUND) return ERROR_ACCESS_DENIED;
        if (rc != 0) return rc;
        *result = static_cast<HKEY>(existing);
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return 0;
    }
    // In a batch: the topmost level this call creates, so that undoing removes everything it made.
    KeyName created;
    bool creates = false;
    if (t_inBatch) {
        std::u16string path(subKey), prefix;
        size_t pos = 0;
        while (pos <= path.size()) {
            size_t next = path.find(u'\\', pos);
            if (next == std::u16string::npos) next = path.size();
            prefix = path.substr(0, next);
            pos = next + 1;
            if (prefix.empty()) continue;
            void* k = nullptr;
            if (sys::RegOpenKey(base, prefix.c_str(), KEY_READ, &k) == 0) {
                sys::RegCloseKey(k);
                continue;
            }
            creates = NameOf(base, prefix.c_str(), &created);
            break;
        }
    }
    void* out = nullptr;
    uint32_t disp = 0;
    LONG rc = sys::RegCreateKey(base, subKey, access, &out, &disp);
    if (rc != 0) return rc;
    *result = static_cast<HKEY>(out);
    if (disposition) *disposition = disp;
    if (creates && disp == REG_CREATED_NEW_KEY) t_undo.push_back(Undo{Undo::kCreatedKey, created, false, {}, {}});
    return 0;
}

LONG RegCloseKey(HKEY key) {
    if (IsHive(key)) return 0;
    if (!key) return ERROR_INVALID_HANDLE;
    Watches().KeyClosed(key);
    return sys::RegCloseKey(key);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    uint32_t t = 0, s = size ? *size : 0;
    LONG rc = sys::RegQueryValue(k, name, &t, data, size ? &s : nullptr);
    if (rc == 0 || rc == ERROR_MORE_DATA) {
        if (type) *type = t;
        if (size) *size = s;
    }
    return rc;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (t_inBatch) RememberValue(k, name);
    LONG rc = sys::RegSetValue(k, name, type, data, size);
    if (rc != 0 && t_inBatch) t_undo.pop_back();
    return rc;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (t_inBatch) RememberValue(k, name);
    LONG rc = sys::RegDeleteValue(k, name);
    if (rc != 0 && t_inBatch) t_undo.pop_back();
    return rc;
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    Undo u{Undo::kDeletedTree, {}, false, {}, {}};
    const bool remembered = t_inBatch && RememberTree(k, subKey, &u);
    const std::u16string deleted = WatchList::DeletedName(k, subKey);
    LONG rc = sys::RegDeleteKey(k, subKey);
    if (rc == 0 && remembered) t_undo.push_back(std::move(u));
    if (rc == 0) Watches().Deleted(deleted);
    return rc;
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    Undo u{Undo::kDeletedTree, {}, false, {}, {}};
    if (t_inBatch && !subKey) {
        // Only the key's content goes: remember it as the key itself, put back in place.
        if (RememberTree(k, nullptr, &u)) {
            LONG rc = sys::RegDeleteTree(k, nullptr);
            if (rc == 0) t_undo.push_back(std::move(u));
            return rc;
        }
    }
    const bool remembered = t_inBatch && subKey && RememberTree(k, subKey, &u);
    const std::u16string deleted = subKey ? WatchList::DeletedName(k, subKey) : std::u16string();
    LONG rc = sys::RegDeleteTree(k, subKey);
    if (rc == 0 && remembered) t_undo.push_back(std::move(u));
    if (rc == 0) Watches().Deleted(deleted);
    return rc;
}

namespace {

// The names of a key's sub-keys or values in the registry's order of names (upper-case comparison), which
// the system keeps for sub-keys but not every implementation of it does.
LONG SortedNames(void* key, bool values, std::vector<std::u16string>* names) {
    for (uint32_t i = 0;; ++i) {
        char16_t name[16384];
        uint32_t len = 16384;
        LONG rc = values ? sys::RegEnumValue(key, i, name, &len, nullptr, nullptr, nullptr)
                         : sys::RegEnumKey(key, i, name, &len, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != 0) return rc;
        names->emplace_back(name, len);
    }
    std::stable_sort(names->begin(), names->end(), [](const std::u16string& a, const std::u16string& b) {
        return sys::CompareNamesNoCase(a, b) < 0;
    });
    return 0;
}

}  // namespace

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLen, DWORD* reserved, LPWSTR cls, DWORD* clsLen,
                   FILETIME* lastWrite) {
    if (!name || !nameLen) return ERROR_INVALID_PARAMETER;
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    std::vector<std::u16string> names;
    LONG rc = SortedNames(k, false, &names);
    if (rc != 0) return rc;
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& n = names[index];
    if (*nameLen <= n.size()) return ERROR_MORE_DATA;
    std::copy(n.begin(), n.end(), name);
    name[n.size()] = 0;
    *nameLen = DWORD(n.size());
    if (clsLen) *clsLen = 0;
    if (cls && clsLen) cls[0] = 0;
    if (lastWrite) {
        *lastWrite = FILETIME{0, 0};
        void* sub = nullptr;
        if (sys::RegOpenKey(k, n.c_str(), KEY_QUERY_VALUE, &sub) == 0) {
            sys::RegKeyInfo info{};
            if (sys::RegQueryInfo(sub, &info) == 0) *lastWrite = kivo::platform::U64ToFileTime(info.lastWrite);
            sys::RegCloseKey(sub);
        }
    }
    return 0;
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLen, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize) {
    if (!name || !nameLen || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    std::vector<std::u16string> names;
    LONG rc = SortedNames(k, true, &names);
    if (rc != 0) return rc;
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& n = names[index];
    if (*nameLen <= n.size()) return ERROR_MORE_DATA;
    uint32_t t = 0, s = dataSize ? *dataSize : 0;
    rc = sys::RegQueryValue(k, n.c_str(), &t, data, dataSize ? &s : nullptr);
    if (rc != 0 && rc != ERROR_MORE_DATA) return rc;
    std::copy(n.begin(), n.end(), name);
    name[n.size()] = 0;
    *nameLen = DWORD(n.size());
    if (type) *type = t;
    if (dataSize) *dataSize = s;
    return rc;
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, DWORD* clsLen, DWORD* reserved, DWORD* subKeys, DWORD* maxSubKeyLen,
                      DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                      DWORD* securityLen, FILETIME* lastWrite) {
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    sys::RegKeyInfo info{};
    LONG rc = sys::RegQueryInfo(k, &info);
    if (rc != 0) return rc;
    if (cls && clsLen && *clsLen) cls[0] = 0;
    if (clsLen) *clsLen = 0;
    if (subKeys) *subKeys = info.subKeys;
    if (maxSubKeyLen) *maxSubKeyLen = info.maxSubKeyLen;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = info.values;
    if (maxValueNameLen) *maxValueNameLen = info.maxValueNameLen;
    if (maxValueLen) *maxValueLen = info.maxValueLen;
    if (securityLen) *securityLen = 0;
    if (lastWrite) *lastWrite = kivo::platform::U64ToFileTime(info.lastWrite);
    return 0;
}

LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async) {
    constexpr DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                               REG_NOTIFY_CHANGE_SECURITY;
    if (!async || !event || filter == 0 || (filter & ~kFilters)) return ERROR_INVALID_PARAMETER;
    void* k = SystemKey(key);
    if (!k) return ERROR_INVALID_HANDLE;
    LONG rc = sys::RegNotify(k, watchSubtree != FALSE, filter, event);
    if (rc == 0) Watches().Add(k, event);
    return rc;
}

namespace kivo::platform {

std::string RegDamagedDatabase() { return {}; }   // the system keeps its hives itself

LONG RegOpenKeyToUsers(LPCWSTR hklmSubKey) {
    if (!hklmSubKey) return ERROR_INVALID_PARAMETER;
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, hklmSubKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc != 0) return rc;
    // Under a redirected root both hives belong to the user already.
    if (MachineRoot() == "/") rc = sys::RegGrantUsers(k);
    RegCloseKey(k);
    return rc;
}

LONG RegGetKeyPath(HKEY key, std::u16string* path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    path->clear();
    if (IsHive(key)) return 0;
    if (!key) return ERROR_INVALID_HANDLE;
    std::u16string full;
    LONG rc = sys::RegFullName(key, &full);
    if (rc != 0) return rc;
    // Below a redirected hive: what follows its private key; else what follows the system hive's name.
    const std::string root = MachineRoot();
    std::vector<std::u16string> markers;
    if (root != "/") {
        markers = {u"\\Software\\Kivo\\Roots\\" + RootTag(root) + u"\\HKLM",
                   u"\\Software\\Kivo\\Roots\\" + RootTag(root) + u"\\HKCU"};
    }
    for (const auto& m : markers) {
        for (size_t at = 0; at + m.size() <= full.size(); ++at) {
            if (sys::CompareNamesNoCase(full.substr(at, m.size()), m) == 0 &&
                (at + m.size() == full.size() || full[at + m.size()] == u'\\')) {
                *path = full.substr(std::min(full.size(), at + m.size() + 1));
                return 0;
            }
        }
    }
    KeyName name;
    if (!NameOf(key, nullptr, &name)) return ERROR_INVALID_HANDLE;
    if (name.root == Users()) {   // "<sid>\rest": the current user's hive
        const size_t cut = name.path.find(u'\\');
        *path = cut == std::u16string::npos ? std::u16string() : name.path.substr(cut + 1);
    } else {
        *path = name.path;
    }
    return 0;
}

LONG RegBeginBatch() {
    if (t_inBatch) return ERROR_ALREADY_INITIALIZED;
    g_batchMutex.lock();
    t_inBatch = true;
    t_undo.clear();
    return 0;
}

LONG RegEndBatch(BOOL commit) {
    if (!t_inBatch) return ERROR_INVALID_PARAMETER;
    if (!commit) UndoAll();
    t_undo.clear();
    t_inBatch = false;
    g_batchMutex.unlock();
    return 0;
}

}  // namespace kivo::platform
