#include "KivoLogShared.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "kivo/platform/sync.h"

namespace kivolog {
namespace {

constexpr const char* kCellsName = "KIVOLog";
constexpr const char16_t* kWriterClaimName = u"KIVOLog writer";
enum : unsigned { CELL_RECOVERY = 0, CELL_WRITER = 1, CELL_REFCOUNTER = 2, CELL_COUNT = 3 };
constexpr int64_t kRecoveryPollNs = 20 * 1000 * 1000;

std::mutex g_mutex;                       // guards the binding
kivo::platform::SharedCells g_cells;
kivo::platform::PrivateClaim g_writerClaim;   // the writer role, beyond every other account's reach
std::atomic<bool> g_bBound{false};

std::atomic<DWORD> g_bLocalRecovery{0};   // this process's recovery
std::atomic<DWORD> g_bSystemRecovery{0};  // the system-wide cell as last looked at
std::atomic<int64_t> g_nextRecoveryPoll{0};

std::atomic<DWORD> g_bLocalWriter{0};     // unbound: the writer claim within this process
std::atomic<bool> g_bWriterHere{false};   // this process holds the writer role
std::atomic<LONG> g_lLocalRefCounter{0};  // unbound: the instance count within this process

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DWORD BindSharedCells() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bBound.store(false);
    g_cells.Close();
    DWORD ret = g_cells.Open(kCellsName, CELL_COUNT);
    if (ret == ERROR_SUCCESS) g_bBound.store(true);
    g_nextRecoveryPoll.store(0);
    return ret;
}

void UnbindSharedCells() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bBound.store(false);
    g_cells.Close();
    g_bSystemRecovery.store(0);
}

DWORD IsRecovery() {
    if (g_bLocalRecovery.load(std::memory_order_relaxed)) return 1;
    // Only the writer recovers, so the writer itself never waits for another process's claim: the
    // cells are open to every user, and a claim held by one of them must not stop the records.
    if (g_bWriterHere.load(std::memory_order_relaxed)) return 0;
    if (!g_bBound.load(std::memory_order_relaxed)) return 0;
    const int64_t now = SteadyNs();
    if (now >= g_nextRecoveryPoll.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_nextRecoveryPoll.store(now + kRecoveryPollNs, std::memory_order_relaxed);
        g_bSystemRecovery.store(g_bBound.load() && g_cells.IsClaimed(CELL_RECOVERY) ? 1u : 0u,
                                std::memory_order_relaxed);
    }
    return g_bSystemRecovery.load(std::memory_order_relaxed);
}

void SetRecovery(DWORD on) {
    g_bLocalRecovery.store(on ? 1u : 0u);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_bBound.load()) return;
    if (on)
        g_cells.TryClaim(CELL_RECOVERY);
    else
        g_cells.Release(CELL_RECOVERY);
}

BOOL ClaimWriter() {
    std::lock_guard<std::mutex> lock(g_mutex);
    DWORD expected = 0;
    bool claimed;
    if (g_bBound.load()) {
        // The role itself is a private claim: the shared cells are open to every user, and one holding
        // their writer flag would keep the service from recording. The flag is still set where it can be,
        // so that readers see a writer at work.
        // Held already: another writer object of this process has the role.
        claimed = !g_writerClaim.Held() && g_writerClaim.Claim(kWriterClaimName) == 0;
        if (claimed) g_cells.TryClaim(CELL_WRITER);
    } else {
        claimed = g_bLocalWriter.compare_exchange_strong(expected, 1u);
    }
    if (claimed) g_bWriterHere.store(true);
    return claimed ? TRUE : FALSE;
}

void ReleaseWriter() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_writerClaim.Held()) {
        g_cells.Release(CELL_WRITER);
        g_writerClaim.Release();
    } else {
        g_bLocalWriter.store(0);
    }
    g_bWriterHere.store(false);
}

DWORD IsWriterActive() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_bWriterHere.load()) return 1;
    if (g_bBound.load()) return g_cells.Read(CELL_WRITER) != 0 ? 1u : 0u;
    return g_bLocalWriter.load();
}

LONG AddRefCounter(LONG delta) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_bBound.load()) return LONG(g_cells.Add(CELL_REFCOUNTER, int32_t(delta)));
    return g_lLocalRefCounter.fetch_add(delta) + delta;
}

}  // namespace kivolog
