// Shared pieces of the viewer's tests: the offscreen application and a stand-in for the service's pipe
// server (the real pipe classes, with every received command recorded).
#pragma once

#include <QApplication>
#include <QImage>

#include <mutex>
#include <string>
#include <vector>

#include "kivo/PipeSv.h"

namespace viewer_test {

// The process's QApplication on the offscreen platform (created on first use).
QApplication& App();

// Runs the event loop until pred holds (at most ms); true when it did.
bool PumpUntil(const std::function<bool()>& pred, int ms = 10000);

// A pipe server on the viewer's pipes that records the commands clients send.
class FakeService {
public:
    FakeService();
    ~FakeService();
    bool ok() const { return m_dwInit == 0; }
    std::vector<std::vector<BYTE>> Received();
    DWORD Clients() { return m_Server.GetClientCount(); }
    // Sends raw bytes to every client; 0 or the pipe error.
    DWORD Broadcast(const void* data, DWORD size);

private:
    static DWORD OnEvent(PIPE_EVENT* ev, LPVOID self);
    CPipeSv m_Server;
    DWORD m_dwInit = 0;
    std::mutex m_Mutex;
    std::vector<std::vector<BYTE>> m_Received;
};

// Distance of two colours (largest channel difference).
int ColorDistance(QRgb a, QRgb b);

}  // namespace viewer_test
