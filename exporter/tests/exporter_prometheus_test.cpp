// kivoexporter with the service on the simulated power meter, scraped every second by a real Prometheus
// server on loopback (its own free port and data folder below the test's machine root), checked through
// Prometheus' query API; the text checked by promtool; the textfile read by a real node exporter. Skipped
// where those programs are not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/root.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::WaitUntil;
// SetUp writes the settings under this key that select the simulator and its 60 W draw.
constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
// Must match the "60W" value written in SetUp; the power and energy checks compare against it.
constexpr double kWatts = 60;   // the simulated draw

// A port nobody listens on now.
int FreePort() {
    // Binding to port 0 makes the kernel choose an unused port; getsockname reads that port back
    // before the socket is closed.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// GET http://127.0.0.1:port/path; the body of a 200, else "".
std::string HttpGet(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // HTTP/1.0 makes the server close after its answer, so the read loop ends on that close.
        // Each wait for more data lasts at most 30 s.
        const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 30000) <= 0) break;
                char buf[16384];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                out.append(buf, size_t(n));
            }
        }
    }
    close(fd);
    const size_t body = out.find("\r\n\r\n");
    // " 200 " must start within the first 13 bytes, which means inside the status line ("HTTP/1.0
    // 200 " has it at index 8). A missing status, which is npos, also exceeds 12, and so does a "
    // 200 " that appears only in the body.
    if (out.find(" 200 ") > 12 || body == std::string::npos) return "";
    return out.substr(body + 4);
}

std::string UrlEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        // Letters, digits, '_', '-' and '.' pass unchanged; every other byte becomes %XX, so '{'
        // becomes "%7B" and '"' becomes "%22". buf holds the three characters plus the terminator.
        if (isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The numbers of Prometheus' answer: every sample value ("value":[t,"v"] or "values":[[t,"v"],...]) with
// its time.
struct Point {
    double t, v;
};
std::vector<Point> Points(const std::string& json) {
    std::vector<Point> points;
    // Tries each '[' as the start of a sample. In "values":[[1,"2"],[3,"4"]], the outer '[' is
    // followed by another '[', so no number parses and it is skipped; the inner ones yield (1,2)
    // and (3,4).
    for (size_t at = 0; (at = json.find('[', at)) != std::string::npos; ++at) {
        // A sample is "[<number>,\"<number>\"]".
        char* end = nullptr;
        const double t = std::strtod(json.c_str() + at + 1, &end);
        if (end == json.c_str() + at + 1 || std::string(end, 2) != ",\"") continue;
        char* end2 = nullptr;
        const double v = std::strtod(end + 2, &end2);
        if (end2 == end + 2 || *end2 != '"') continue;
        points.push_back({t, v});
    }
    return points;
}

class ExporterPrometheus : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole test is skipped when any one of the three programs is missing.
        for (const char* p : {kPrometheus, kPromtool, kNodeExporter})
            if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
        kivo::testing::SetRegDword(kDevInfo, u"Interval", 1000);
        kivo::testing::SetRegSz(kDevInfo, u"PowerSource", u"simulator");
        kivo::testing::SetRegSz(std::u16string(kDevInfo).append(u"\\Simulator\\QEVPSRD").c_str(), u"Values",
                                u"60W");
        textfileDir = root / "textfile";
        // The placeholder file in the textfile folder; the last test expects it to be the only
        // file there besides kivo.prom.
        kivo::testing::WriteFile(textfileDir + "/.keep", "");
    }
    // TearDown runs even after a failed assertion, so service processes under the test's machine
    // root are killed before the next test.
    void TearDown() override { kivo::testing::KillServices(kivo::platform::MachineRoot()); }

    bool StartService() {
        const std::string svc = kivo::testing::Program("kivomonsv");
        // Install and start must both exit with status 0.
        return kivo::testing::Run({svc, "/INSTALL", svc}).status == 0 && kivo::testing::Run({svc, "/START"}).status == 0;
    }
    bool StopService() { return kivo::testing::Run({kivo::testing::Program("kivomonsv"), "/STOP"}).status == 0; }
    // Starts the exporter on its port (0: a free one, which is kept for restarts).
    bool StartExporter(kivo::testing::Child* child, int port, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {kivo::testing::Program("kivoexporter"), "--web.listen-address",
                                         "127.0.0.1:" + std::to_string(port), "--interval", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!child->Start(argv) || !child->WaitForOutput("serving /metrics on 127.0.0.1:", 60000)) return false;
        WaitUntil([&] { return child->Output().find('\n', child->Output().find("127.0.0.1:")) != std::string::npos; });
        const std::string out = child->Output();
        // The port is kept so a restarted exporter can bind the same one, which keeps Prometheus'
        // configured target valid.
        exporterPort = std::stoi(out.substr(out.find("127.0.0.1:") + 10));
        return exporterPort > 0;
    }
    bool StartPrometheus() {
        promPort = FreePort();
        const std::string config = root / "prometheus.yml";
        // The single static target is the exporter's current port, so the exporter must be started
        // before Prometheus.
        kivo::testing::WriteFile(config, "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                         "scrape_configs:\n  - job_name: kivo\n    static_configs:\n"
                                         "      - targets: ['127.0.0.1:" + std::to_string(exporterPort) + "']\n");
        if (!prometheus.Start({kPrometheus, "--config.file=" + config, "--storage.tsdb.path=" + root / "prometheus",
                               "--web.listen-address=127.0.0.1:" + std::to_string(promPort)}))
            return false;
        // /-/ready gives a 200 body only once Prometheus is ready, and HttpGet gives "" otherwise;
        // the wait is up to 120 s.
        return WaitUntil([&] { return !HttpGet(promPort, "/-/ready").empty(); }, 120000);
    }
    std::string Query(const std::string& q) { return HttpGet(promPort, "/api/v1/query?query=" + UrlEncode(q)); }
    // The single value of an instant query, NaN when there is none.
    double Value(const std::string& q) {
        const std::vector<Point> p = Points(Query(q));
        // A query matching no series or several series gives NaN. NaN compares unequal to
        // everything, so the WaitUntil checks on Value keep waiting.
        return p.size() == 1 ? p[0].v : NAN;
    }

    kivo::testing::TempRoot root;
    std::string textfileDir;
    kivo::testing::Child prometheus;
    int exporterPort = 0;
    int promPort = 0;
};

TEST_F(ExporterPrometheus, ScrapedByPrometheusAcrossServiceAndExporterRestarts) {
    ASSERT_TRUE(StartService());
    kivo::testing::Child exporter;
    ASSERT_TRUE(StartExporter(&exporter, 0, {"--textfile-dir", textfileDir})) << exporter.Output();
    ASSERT_TRUE(StartPrometheus()) << prometheus.Output();

    // The live draw, with where it comes from.
    ASSERT_TRUE(WaitUntil([&] { return Value("kivo_power_watts") == kWatts; }, 120000))
        << Query("kivo_power_watts") << exporter.Output();
    EXPECT_NE(std::string::npos, Query("kivo_power_watts").find("\"source\":\"simulated\""));
    EXPECT_EQ(1, Value("kivo_up"));
    EXPECT_EQ(1, Value("kivo_measurement_info{source=\"simulated\",method=\"estimated\"}"));

    // The energy counter rises by the watts times the seconds between two scrapes, within one sample.
    ASSERT_TRUE(WaitUntil([&] { return Points(Query("kivo_energy_joules_total[25s]")).size() >= 15; }, 120000));
    const std::vector<Point> energy = Points(Query("kivo_energy_joules_total[25s]"));
    const double seconds = energy.back().t - energy.front().t;
    const double joules = energy.back().v - energy.front().v;
    std::printf("energy rose %.1f J in %.1f s between %zu scrapes (%.1f J expected)\n", joules, seconds, energy.size(),
                kWatts * seconds);
    // For 20 s between the first and last point, the expected rise is 60 × 20 = 1200 J. The
    // tolerance of 75 J is 1.25 s of draw, a little more than one scrape interval.
    EXPECT_NEAR(kWatts * seconds, joules, kWatts * 1.25);

    // The text passes promtool's checks.
    const std::string text = HttpGet(exporterPort, "/metrics");
    ASSERT_NE(std::string::npos, text.find("kivo_power_watts{source=\"simulated\"} 60\n")) << text;
    kivo::testing::RunOptions input;
    input.input = text;
    const kivo::testing::ProcResult check = kivo::testing::Run({kPromtool, "check", "metrics"}, input);
    // promtool check metrics reads the text from standard input; exit 0 with no output means no
    // errors and no lint warnings.
    EXPECT_EQ(0, check.status) << check.out;
    EXPECT_EQ("", check.out);

    // The node exporter takes the textfile in.
    const int nodePort = FreePort();
    kivo::testing::Child node;
    // Only the textfile collector is enabled, so the node exporter's output is small and its only
    // other metrics concern the textfile.
    ASSERT_TRUE(node.Start({kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
                            "--collector.textfile.directory=" + textfileDir,
                            "--web.listen-address=127.0.0.1:" + std::to_string(nodePort)}));
    std::string nodeText;
    ASSERT_TRUE(WaitUntil([&] {
        nodeText = HttpGet(nodePort, "/metrics");
        return nodeText.find("kivo_power_watts{source=\"simulated\"} 60") != std::string::npos;
    }, 60000)) << nodeText << node.Output();
    // A value of 0 means the node exporter parsed kivo.prom without error.
    EXPECT_NE(std::string::npos, nodeText.find("node_textfile_scrape_error 0"));
    EXPECT_NE(std::string::npos, nodeText.find("kivo_energy_joules_total"));

    // The service stops: kivo_up 0 and no power reading.
    ASSERT_TRUE(StopService());
    // Once the service is stopped, the instant query for kivo_power_watts must return no sample at
    // all, not a zero.
    ASSERT_TRUE(WaitUntil([&] { return Value("kivo_up") == 0 && Points(Query("kivo_power_watts")).empty(); }, 120000))
        << Query("kivo_up") << Query("kivo_power_watts");
    const double before = Value("kivo_energy_joules_total");
    ASSERT_FALSE(std::isnan(before));

    // Exporter and service restart: the counter goes on from where it was.
    exporter.Signal(SIGTERM);
    // SIGTERM must end the exporter with status 0.
    ASSERT_EQ(0, exporter.Wait(30000)) << exporter.Output();
    ASSERT_TRUE(StartService());
    kivo::testing::Child again;
    // Restarts on the saved port so Prometheus keeps scraping the same target.
    ASSERT_TRUE(StartExporter(&again, exporterPort)) << again.Output();
    ASSERT_TRUE(WaitUntil([&] { return Value("kivo_up") == 1 && Value("kivo_power_watts") == kWatts; }, 120000));
    ASSERT_TRUE(WaitUntil([&] { return Value("kivo_energy_joules_total") > before; }, 60000));
    // resets() counts the decreases within the window; 0 means the counter carried on from its
    // saved value across both restarts.
    EXPECT_EQ(0, Value("resets(kivo_energy_joules_total[10m])"));
    std::printf("energy %.1f J before the restarts, %.1f J after\n", before, Value("kivo_energy_joules_total"));

    // The node exporter, exporter and Prometheus are shut down in turn; only the exporter's exit
    // status is checked.
    node.Signal(SIGTERM);
    node.Wait(30000);
    again.Signal(SIGTERM);
    EXPECT_EQ(0, again.Wait(30000));
    prometheus.Signal(SIGTERM);
    prometheus.Wait(60000);
}

// An ordinary user's exporter: it registers with the root service and reads the history.
TEST_F(ExporterPrometheus, RunsAsAnOrdinaryUser) {
    ASSERT_TRUE(StartService());
    const std::string state = root / "exporter-state";
    kivo::testing::WriteFile(state + "/.keep", "");
    // The state folder is made writable by anyone so the exporter, running as uid 65534, can keep
    // its counters there.
    ASSERT_EQ(0, chmod(state.c_str(), 0777));
    kivo::testing::RunOptions nobody;
    nobody.uid = 65534;
    kivo::testing::Child exporter;
    ASSERT_TRUE(exporter.Start({kivo::testing::Program("kivoexporter"), "--web.listen-address", "127.0.0.1:0",
                                "--interval", "1", "--state-dir", state},
                               nobody));
    ASSERT_TRUE(exporter.WaitForOutput("serving /metrics on 127.0.0.1:", 60000)) << exporter.Output();
    WaitUntil([&] { return exporter.Output().find('\n', exporter.Output().find("127.0.0.1:")) != std::string::npos; });
    const int port = std::stoi(exporter.Output().substr(exporter.Output().find("127.0.0.1:") + 10));
    std::string text;
    EXPECT_TRUE(WaitUntil([&] {
        text = HttpGet(port, "/metrics");
        return text.find("kivo_up 1\n") != std::string::npos &&
               text.find("kivo_power_watts{source=\"simulated\"} 60\n") != std::string::npos;
    }, 60000)) << text << exporter.Output();
    // Its counters are kept where it may write.
    EXPECT_TRUE(WaitUntil([&] { return access((state + "/counters").c_str(), F_OK) == 0; }, 30000)) << exporter.Output();
    exporter.Signal(SIGTERM);
    EXPECT_EQ(0, exporter.Wait(30000)) << exporter.Output();
}

// The textfile is replaced whole: a reader never sees a part of it.
TEST_F(ExporterPrometheus, TextfileReadersNeverSeeAHalfWrittenFile) {
    kivo::testing::Child writer;
    ASSERT_TRUE(writer.Start({kivo::testing::Program("kivoexporter"), "--no-web", "--textfile-dir", textfileDir,
                              "--interval", "0.1"}));
    const std::string path = textfileDir + "/kivo.prom";
    ASSERT_TRUE(WaitUntil([&] { return access(path.c_str(), F_OK) == 0; }, 60000)) << writer.Output();
    size_t reads = 0, replaced = 0;
    ino_t last = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = kivo::testing::ReadFile(path);
        ++reads;
        // A truncated or partly written file would fail one of these checks: the first HELP line,
        // the minimum length, the final "} 1" line or the build_info line.
        ASSERT_EQ(0u, text.rfind("# HELP kivo_up ", 0)) << text;
        ASSERT_GE(text.size(), 20u);
        ASSERT_EQ("} 1\n", text.substr(text.size() - 4)) << text;
        ASSERT_NE(std::string::npos, text.find("\nkivo_build_info{version=")) << text;
        // Each write puts a new file in place.
        struct stat st{};
        // Every replacement renames a newly written file over the old one, so a change of inode
        // counts one replacement.
        if (stat(path.c_str(), &st) == 0 && st.st_ino != last) {
            ++replaced;
            last = st.st_ino;
        }
    }
    std::printf("%zu reads of the textfile over %zu replacements, all whole\n", reads, replaced);
    // Over 5 s at 0.1 s per write there can be up to about 50 replacements; at least 10 shows the
    // reads overlapped many writes.
    EXPECT_GE(replaced, 10u);
    writer.Signal(SIGTERM);
    EXPECT_EQ(0, writer.Wait(30000));
    // No temporary file is left behind.
    const kivo::testing::ProcResult ls = kivo::testing::Run({"/bin/ls", "-A", textfileDir});
    // No ".kivo.prom.<pid>.tmp" file may remain after the exporter exits.
    EXPECT_EQ(".keep\nkivo.prom\n", ls.out);
}

}  // namespace
