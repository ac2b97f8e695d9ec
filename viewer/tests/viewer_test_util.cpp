/*
 * Implements the shared test helpers: a lazily created offscreen QApplication, an event pump that
 * polls a predicate, a fake pipe server that records payloads, and a colour distance. FakeService
 * hands OnEvent and itself to the server at construction and finalizes the server in its
 * destructor; its mutex lets Received copy the list while OnEvent appends.
 */
#include "viewer_test_util.h"

#include <cstdlib>

#include "Dialog.h"
#include "kivo/testing/testing.h"

namespace viewer_test {

QApplication& App() {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Static because QApplication keeps referring to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "viewer_test";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);   // lives until the process ends
        InstallDialogFontSubstitutes();
        return a;
    }();
    return *app;
}

bool PumpUntil(const std::function<bool()>& pred, int ms) {
    return kivo::testing::WaitUntil(
        [&] {
            // Each poll handles pending events for up to 5 ms before testing pred.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return pred();
        },
        ms, 2);
}

FakeService::FakeService() {
    m_dwInit = m_Server.Initialize(PIPE_NAME_SUFFIX, &FakeService::OnEvent, this);
}

FakeService::~FakeService() {
    m_Server.Finalize(nullptr);
}

DWORD FakeService::OnEvent(PIPE_EVENT* ev, LPVOID self) {
    auto* me = static_cast<FakeService*>(self);
    // Only received data is recorded; other pipe events are ignored.
    if (ev->dwEvent != PIPEEVENT_RECEIVED) return 0;
    std::vector<BYTE> payload(ev->dwDataSize);
    // Shrinks the buffer to the size GetReceivedData returns.
    payload.resize(me->m_Server.GetReceivedData(payload.data(), DWORD(payload.size())));
    std::lock_guard<std::mutex> lock(me->m_Mutex);
    me->m_Received.push_back(std::move(payload));
    return 0;
}

std::vector<std::vector<BYTE>> FakeService::Received() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Received;
}

DWORD FakeService::Broadcast(const void* data, DWORD size) {
    DWORD ack = 0;
    return m_Server.SendAll(data, size, &ack, nullptr);
}

int ColorDistance(QRgb a, QRgb b) {
    // For example, (10,20,30) against (13,10,30) gives max(3,10,0) = 10.
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace viewer_test
