// CPU time per application.
#include "AppCpu.h"

#include <algorithm>
#include <iterator>

namespace kivo::service {

namespace {

// Walk lists no deeper than this; a non-slice folder at the limit has no listed groups and so
// counts as one application named by its path.
constexpr int kMaxDepth = 12;

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool StartsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool AllAlnum(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

std::string_view Leaf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Parent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// "user@1000.service" -> "1000"; empty when the leaf is not a user manager.
std::string_view UserManagerUid(std::string_view leaf) {
    if (!StartsWith(leaf, "user@") || !EndsWith(leaf, ".service")) return {};
    std::string_view uid = leaf.substr(5, leaf.size() - 5 - 8);
    return AllDigits(uid) ? uid : std::string_view();
}

// The application id in a desktop application's unit name (without "app-" and the unit suffix):
// "gnome-org.gnome.Terminal-4711" (scope) or "org.gnome.Terminal@4711" (service).
std::string DesktopAppId(std::string_view rest, bool scope) {
    if (scope) {
        const size_t dash = rest.rfind('-');
        // The random tail after the last '-' is cut only when it is all letters and digits:
        // "gnome-org.gnome.Terminal-4711" becomes "gnome-org.gnome.Terminal".
        if (dash != std::string_view::npos && dash > 0 && AllAlnum(rest.substr(dash + 1))) rest = rest.substr(0, dash);
    } else {
        const size_t at = rest.find('@');
        // The instance after the first '@' is cut: "org.gnome.Terminal@4711" becomes
        // "org.gnome.Terminal".
        if (at != std::string_view::npos && at > 0) rest = rest.substr(0, at);
    }
    // A launcher's name before the id ("gnome-", "flatpak-"): a known launcher, or a first part without
    // a dot before an id with one. (A '-' inside a name is escaped, so it never splits here.)
    const size_t dash = rest.find('-');
    if (dash != std::string_view::npos && dash > 0 && dash + 1 < rest.size()) {
        static constexpr std::string_view kLaunchers[] = {"gnome", "kde", "flatpak", "snap", "xfce", "xfce4",
                                                          "cinnamon", "mate", "lxqt", "budgie", "systemd", "dbus"};
        const std::string_view first = rest.substr(0, dash), id = rest.substr(dash + 1);
        const bool known = std::find(std::begin(kLaunchers), std::end(kLaunchers), first) != std::end(kLaunchers);
        // "gnome-org.gnome.Terminal" drops the known "gnome"; "myapp-org.example.Tool" drops
        // "myapp" (no dot before, a dot after); "foo-bar" stays whole.
        if (known || (first.find('.') == std::string_view::npos && id.find('.') != std::string_view::npos)) rest = id;
    }
    return UnescapeUnitName(rest);
}

}  // namespace

// A backslash becomes one byte only when 'x' and two hex digits follow, so "a\x2db" gives "a-b"
// while a short "\x2" is copied as it stands.
std::string UnescapeUnitName(std::string_view name) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
            hex(name[i + 3]) >= 0) {
            // "\x20" gives 2*16+0 = 32, a blank; i then skips the 'x' and both digits.
            out += char(hex(name[i + 2]) * 16 + hex(name[i + 3]));
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The first matching test wins: a user manager is descended before the generic service rule, and
// init.scope is named before the generic scope rule.
GroupRole ClassifyGroup(std::string_view path, std::string* appName) {
    const std::string_view leaf = Leaf(path);
    const std::string_view parentLeaf = Leaf(Parent(path));
    const bool service = EndsWith(leaf, ".service"), scope = EndsWith(leaf, ".scope");
    if (!service && !scope) return GroupRole::kDescend;
    if (!UserManagerUid(leaf).empty()) return GroupRole::kDescend;
    if (leaf == "init.scope") {
        const std::string_view uid = UserManagerUid(parentLeaf);
        *appName = uid.empty() ? std::string("init") : "user manager (uid " + std::string(uid) + ")";
        return GroupRole::kApplication;
    }
    const std::string_view base = leaf.substr(0, leaf.size() - (service ? 8 : 6));
    if (scope && StartsWith(base, "session-") && StartsWith(parentLeaf, "user-") && EndsWith(parentLeaf, ".slice")) {
        // 5 is "user-" and 6 is ".slice": "user-1000.slice" gives "1000", so its session-2.scope
        // is named "session 2 (uid 1000)".
        const std::string_view uid = parentLeaf.substr(5, parentLeaf.size() - 5 - 6);
        *appName = "session " + UnescapeUnitName(base.substr(8)) + " (uid " + std::string(uid) + ")";
        return GroupRole::kApplication;
    }
    // app- units count as desktop applications only below a user manager; elsewhere they take
    // their plain unescaped name.
    if (StartsWith(base, "app-") && base.size() > 4 && path.find("/user@") != std::string_view::npos) {
        *appName = DesktopAppId(base.substr(4), scope);
        return GroupRole::kApplication;
    }
    *appName = UnescapeUnitName(base);
    return GroupRole::kApplication;
}

CAppCpuReader::CAppCpuReader(std::unique_ptr<kivo::platform::CgroupTree> tree) : m_pTree(std::move(tree)) {}

// When path's usage is readable and equals the last walk's readable value, copies the last walk's
// subtree of path into nodes, with the node's old name, and returns true.
bool CAppCpuReader::KeepUnchanged(const std::string& path, Node* node, std::map<std::string, Node>* nodes) {
    // Nothing below a group whose time has not moved ran since the last walk: its subtree from then
    // stands, and is not listed and read again (on a quiet machine most of the tree).
    if (!node->readable) return false;
    const auto prev = m_Prev.find(path);
    if (prev == m_Prev.end() || !prev->second.readable || prev->second.usage != node->usage) return false;
    node->app = prev->second.app;
    const std::string prefix = path + "/";
    // m_Prev is ordered, so the paths under prefix follow lower_bound in one run; the trailing
    // slash keeps "a.slice2" out of "a.slice"'s range. Copied entries keep their usage, so their
    // delta comes out 0.
    for (auto it = m_Prev.lower_bound(prefix); it != m_Prev.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        nodes->emplace(it->first, it->second);
    return true;
}

// Each child is stored before its own children are walked, so its entry exists for the
// empty-folder test below.
void CAppCpuReader::Walk(const std::string& path, int depth, std::map<std::string, Node>* nodes) {
    std::vector<std::string> children;
    if (m_pTree->ListChildren(path, &children) != 0) return;   // ended while walked, or unreadable
    for (const std::string& c : children) {
        std::string child = path.empty() ? c : path + "/" + c;
        Node node;
        node.parent = path;
        std::string name;
        const bool app = ClassifyGroup(child, &name) == GroupRole::kApplication;
        uint64_t usage = 0;
        // A failed read leaves readable false, which SampleGroups treats as unknown, not as zero
        // time.
        node.readable = m_pTree->ReadUsage(child, &usage) == 0;
        node.usage = usage;
        auto at = nodes->emplace(child, std::move(node)).first;
        // An application is not descended: its own node carries all its time under its name.
        if (app) {
            at->second.app = std::move(name);
            continue;
        }
        if (KeepUnchanged(child, &at->second, nodes)) continue;
        // No entries added means the child has no groups, could not be listed, or lies at the
        // depth limit.
        const size_t before = nodes->size();
        if (depth < kMaxDepth) Walk(child, depth + 1, nodes);
        // A folder that is no unit and holds no groups is an application of its own (a container, a
        // group someone made by hand), named by its path.
        if (nodes->size() == before && !EndsWith(c, ".slice")) at->second.app = UnescapeUnitName(child);
    }
}

// Sums each application's delta, then estimates the last part of groups that ended, then keeps
// this walk as the next base.
void CAppCpuReader::SampleGroups(std::map<std::string, uint64_t>* byApp) {
    std::map<std::string, Node> now;
    Walk("", 0, &now);
    // Whether a node's delta over this interval is known, and the delta.
    auto known = [&](const std::string& path, const Node& n, uint64_t* delta) {
        if (!n.readable) return false;
        const auto prev = m_Prev.find(path);
        if (prev == m_Prev.end()) {
            *delta = n.usage;   // appeared in the interval: all its time is the interval's
            return true;
        }
        // Unreadable last time means there is no base, so nothing counts until the group is read
        // twice in a row.
        if (!prev->second.readable) return false;
        *delta = n.usage >= prev->second.usage ? n.usage - prev->second.usage : 0;
        return true;
    };
    for (auto& [path, n] : now) {
        uint64_t d = 0;
        // The stored delta becomes, after the swap below, the weight for splitting ended siblings
        // at the next call.
        n.delta = known(path, n, &d) ? d : 0;
        if (!n.app.empty() && n.delta) (*byApp)[n.app] += n.delta;
    }
    // Ended application groups: their parent's time less the parent's other children's.
    std::map<std::string, std::vector<std::string>> endedByParent;
    // Ended groups are those in m_Prev but not now that have a name and a non-root parent; they
    // are batched by parent so each residual is split once.
    for (const auto& [path, p] : m_Prev)
        if (!now.count(path) && !p.app.empty() && !p.parent.empty()) endedByParent[p.parent].push_back(path);
    for (const auto& [parent, ended] : endedByParent) {
        const auto pn = now.find(parent);
        uint64_t parentDelta = 0;
        if (pn == now.end() || !known(parent, pn->second, &parentDelta)) continue;
        uint64_t children = 0;
        bool allKnown = true;
        for (const auto& [path, n] : now) {
            if (n.parent != parent) continue;
            uint64_t d = 0;
            // A sibling with an unknown delta would be counted as 0 and swell the residual, so the
            // whole parent is then skipped.
            if (!known(path, n, &d)) allKnown = false;
            children += d;
        }
        // Nothing is left when the living children already cover the parent's delta.
        if (!allKnown || parentDelta <= children) continue;
        const uint64_t residual = parentDelta - children;
        // Shared by what each used in the interval before, the remainder to the first ones.
        uint64_t weights = 0;
        for (const auto& e : ended) weights += m_Prev[e].delta;
        uint64_t given = 0;
        std::vector<uint64_t> part(ended.size());
        for (size_t i = 0; i < ended.size(); ++i) {
            const uint64_t w = weights ? m_Prev[ended[i]].delta : 1;
            const uint64_t total = weights ? weights : ended.size();
            // The 128-bit product keeps residual * w from overflowing; with all weights 0 each
            // ended group weighs 1.
            part[i] = uint64_t((unsigned __int128)residual * w / total);
            given += part[i];
        }
        // Flooring leaves fewer spare units than groups; they go one each from the first. Residual
        // 10 with weights 3 and 1 gives 7 and 2, then 8 and 2; three groups with weights 0 give
        // 3,3,3, then 4,3,3.
        for (size_t i = 0; given < residual; i = (i + 1) % ended.size(), ++given) ++part[i];
        for (size_t i = 0; i < ended.size(); ++i)
            if (part[i]) (*byApp)[m_Prev[ended[i]].app] += part[i];
    }
    m_Prev.swap(now);
}

// Processes are keyed by "pid:startTicks", so a reused pid is a new entry and counts all its time
// as this interval's.
void CAppCpuReader::SampleProcesses(std::map<std::string, uint64_t>* byApp) {
    std::vector<kivo::platform::ProcessCpuTime> procs;
    kivo::platform::ListProcessCpuTime(&procs);
    std::map<std::string, Node> now;
    for (auto& p : procs) {
        Node n;
        n.readable = true;
        n.usage = p.cpuUs;
        n.app = p.name.empty() ? std::string("pid ") + std::to_string(p.pid) : p.name;
        const std::string key = std::to_string(p.pid) + ":" + std::to_string(p.startTicks);
        const auto prev = m_Prev.find(key);
        const uint64_t d = prev == m_Prev.end() ? n.usage : (n.usage >= prev->second.usage ? n.usage - prev->second.usage : 0);
        if (d) (*byApp)[n.app] += d;
        now.emplace(key, std::move(n));
    }
    m_Prev.swap(now);
}

bool CAppCpuReader::Sample(std::vector<AppCpu>* apps, uint64_t* busyUs) {
    apps->clear();
    *busyUs = 0;
    kivo::platform::MachineCpuTime machine;
    if (kivo::platform::ReadMachineCpuTime(&machine) != 0) {
        // The next successful call then starts over as a first call; m_Prev keeps its last state.
        m_bHaveBase = false;
        return false;
    }
    std::map<std::string, uint64_t> byApp;
    if (m_pTree) SampleGroups(&byApp);
    else SampleProcesses(&byApp);
    // On the first call, or the first after a failed read, byApp is dropped and only the bases are
    // kept.
    if (!m_bHaveBase) {
        m_Machine = machine;
        m_bHaveBase = true;
        return false;
    }
    *busyUs = machine.busyUs >= m_Machine.busyUs ? machine.busyUs - m_Machine.busyUs : 0;
    // busyUs was taken against the old base (0 if the counter went down); this reading becomes the
    // next base.
    m_Machine = machine;
    for (auto& [name, us] : byApp) apps->push_back(AppCpu{name, us});
    return true;
}

}  // namespace kivo::service
