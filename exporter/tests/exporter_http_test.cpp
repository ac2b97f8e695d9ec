// kivoexporter's HTTP server against hostile clients, over real loopback sockets: a 1 MB header line,
// 1000 connections that never send a byte, and requests written one byte at a time. Through each, a
// well-behaved client must still get its metrics. The times it took are printed, not asserted: the
// bound here is generous, for a loaded machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kivo/testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

// In non-blocking mode, connect may return EINPROGRESS, which counts as success here, so many
// connections can be opened without waiting for each handshake. Any other connect failure closes
// the socket and returns -1.
int Connect(int port, bool blocking) {
    const int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL makes a write to a connection
// the server has closed return an error, which gives false here, instead of raising SIGPIPE in the
// test process.
bool SendAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Everything the server sends until it closes the connection, or what came within ms.
std::string ReadAll(int fd, int ms) {
    std::string out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The deadline is fixed once, and each poll waits only for the time left, so many small
        // reads cannot stretch the total past ms. Reading stops on timeout, on a close (recv
        // returns 0) or on an error.
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[8192];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// A well-behaved scrape: the status line and body, "" when nothing came within ms.
std::string Scrape(int port, int ms = 120000, const std::string& request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") {
    const int fd = Connect(port, true);
    if (fd < 0) return "";
    // The send result is ignored; a failed send shows up as an empty or short answer.
    SendAll(fd, request);
    std::string r = ReadAll(fd, ms);
    close(fd);
    return r;
}

class ExporterHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // The client side of a thousand connections needs the descriptors.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        // The soft limit is raised to 8192 or to the hard limit, whichever is lower, to make room
        // for the thousand client sockets plus the test's own descriptors.
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &lim);
        // Port 0 lets the exporter pick a free port, which it prints in its "serving" line.
        ASSERT_TRUE(exporter.Start({kivo::testing::Program("kivoexporter"), "--web.listen-address", "127.0.0.1:0"}));
        ASSERT_TRUE(exporter.WaitForOutput("serving /metrics on 127.0.0.1:", 60000)) << exporter.Output();
        ASSERT_TRUE(kivo::testing::WaitUntil([&] { return exporter.Output().find('\n', exporter.Output().find("127.0.0.1:")) != std::string::npos; }, 10000));
        const std::string out = exporter.Output();
        port = std::stoi(out.substr(out.find("127.0.0.1:") + 10));
        ASSERT_GT(port, 0);
    }
    bool Served(const std::string& answer) {
        // The fixture starts no monitoring service, so a served scrape shows kivo_up 0.
        return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("kivo_up 0\n") != std::string::npos;
    }
    long RssKb() {
        const std::string s = kivo::testing::ReadFile("/proc/" + std::to_string(exporter.pid()) + "/status");
        const size_t at = s.find("VmRSS:");
        // VmRSS in /proc/<pid>/status is given in kB; -1 when the field is absent.
        return at == std::string::npos ? -1 : std::stol(s.substr(at + 6));
    }

    kivo::testing::TempRoot root;
    kivo::testing::Child exporter;
    int port = 0;
};

// Each request must get a status line that begins with the given prefix. An HTTP/1.0 request is
// answered with an HTTP/1.0 status line.
TEST_F(ExporterHttp, PathsAndMethodsOverTheWire) {
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
        {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
        {"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405"},
        {"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
    };
    for (const Case& c : cases) {
        const std::string answer = Scrape(port, 30000, c.request);
        EXPECT_EQ(0u, answer.rfind(c.status, 0)) << c.request << "\n" << answer.substr(0, 200);
    }
    // HEAD is answered with 200 but no body, so the metrics text must be absent.
    EXPECT_EQ(std::string::npos, Scrape(port, 30000, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n").find("kivo_up"));
    EXPECT_NE(std::string::npos, Scrape(port, 30000, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                                     .find("Allow: GET, HEAD"));
}

TEST_F(ExporterHttp, AHugeHeaderLineIsRefusedWhileOthersAreServed) {
    const int fd = Connect(port, true);
    ASSERT_GE(fd, 0);
    std::atomic<bool> sent{false};
    // The 1 MB send runs in its own thread because a blocking send stalls once the server stops
    // reading. Meanwhile, the main thread checks that another client is still served.
    std::thread writer([&] {
        SendAll(fd, "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
        sent = true;
    });
    EXPECT_TRUE(Served(Scrape(port)));
    const std::string answer = ReadAll(fd, 60000);
    // shutdown makes a send that is still blocked in the writer thread return, so join can finish.
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    EXPECT_EQ(std::string::npos, answer.find("kivo_up")) << answer.substr(0, 200);
    std::printf("1 MB header line answered with: %s\n", answer.empty() ? "(closed)" : answer.substr(0, answer.find('\r')).c_str());
    EXPECT_TRUE(Served(Scrape(port)));
    EXPECT_TRUE(exporter.Running());
}

TEST_F(ExporterHttp, AThousandIdleConnectionsDelayButDoNotStopOthers) {
    const long rssBefore = RssKb();
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        // Non-blocking, so each connect returns at once; these sockets never send a byte.
        const int fd = Connect(port, false);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    const auto start = Clock::now();
    EXPECT_TRUE(Served(Scrape(port)));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rssDuring = RssKb();
    // The idle sockets are closed before the last scrape, which checks that the server still
    // serves afterwards.
    for (int fd : idle) close(fd);
    std::printf("behind 1000 idle connections a scrape took %.1f s; resident %ld kB before, %ld kB with them\n",
                seconds, rssBefore, rssDuring);
    EXPECT_TRUE(Served(Scrape(port)));
}

TEST_F(ExporterHttp, OneByteWrites) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
    // Quick enough to arrive within the request time-out: served.
    {
        const int fd = Connect(port, true);
        ASSERT_GE(fd, 0);
        const int one = 1;
        // With Nagle's algorithm off, each one-byte send leaves in its own segment, so the server
        // really receives the request byte by byte.
        setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        std::thread other([&] { EXPECT_TRUE(Served(Scrape(port))); });
        for (char c : request) {
            ASSERT_TRUE(SendAll(fd, std::string(1, c)));
            // The request is 47 bytes, so at 2 ms each it is complete after about 94 ms, well
            // within the request time-out.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        other.join();
        EXPECT_TRUE(Served(ReadAll(fd, 60000)));
        close(fd);
    }
    // Dripping for longer than the time-out: cut off, and others are served meanwhile.
    {
        const int fd = Connect(port, true);
        ASSERT_GE(fd, 0);
        std::atomic<bool> stop{false};
        std::thread drip([&] {
            for (size_t i = 0; i < request.size() && !stop; ++i) {
                if (!SendAll(fd, std::string(1, request[i]))) break;
                // At 250 ms per byte, the 47-byte request would take about 11.75 s to send. The
                // answer must not be a served scrape, and the scrape on another connection
                // meanwhile must succeed.
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        EXPECT_TRUE(Served(Scrape(port)));
        const auto start = Clock::now();
        const std::string answer = ReadAll(fd, 60000);
        // Stops the drip thread in case the server cut the connection before a send failed.
        stop = true;
        drip.join();
        close(fd);
        EXPECT_FALSE(Served(answer)) << answer.substr(0, 200);
        std::printf("a request dripping one byte per 250 ms was cut off after %.1f s: %s\n",
                    std::chrono::duration<double>(Clock::now() - start).count(),
                    answer.empty() ? "(closed)" : answer.substr(0, answer.find('\r')).c_str());
    }
    EXPECT_TRUE(exporter.Running());
}

}  // namespace
