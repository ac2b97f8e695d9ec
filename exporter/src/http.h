// The HTTP side: which answer a request gets (a pure function of method, path and Accept), and a server
// on the civetweb library that asks it. The server's worker threads call the exporter; they never block
// on anything but their own connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct mg_context;
struct mg_connection;

namespace kivo_exporter {

struct HttpAnswer {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string allow;   // the Allow header of a 405
    bool head = false;   // headers only
};

// GET and HEAD of /metrics: the metrics (metrics(format) gives the body); another path: 404; another
// method on /metrics: 405.
HttpAnswer Answer(std::string_view method, std::string_view path, std::string_view accept,
                  const std::function<std::string(bool openMetrics)>& metrics);

// How the server bounds what clients can hold. Every connection takes one worker thread while it is
// read; a request must arrive whole within requestTimeoutMs and fit maxRequestBytes (headers included).
struct HttpLimits {
    int threads = 64;
    int requestTimeoutMs = 1000;
    int maxRequestBytes = 16384;
    int queue = 64;   // accepted connections waiting for a worker
};

class HttpServer {
public:
    using Handler = std::function<HttpAnswer(std::string_view method, std::string_view path, std::string_view accept)>;

    HttpServer() = default;
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address ("127.0.0.1:9893", "[::1]:9893", ":9893" for every interface; port 0 takes a
    // free one). True when listening; else *error says why.
    bool Start(const std::string& address, const HttpLimits& limits, Handler handler, std::string* error);
    // The port it listens on (0 before Start).
    int Port() const { return port_; }
    void Stop();

private:
    static int OnRequest(struct mg_connection* conn);
    static int OnLog(const struct mg_connection* conn, const char* message);

    mg_context* ctx_ = nullptr;
    Handler handler_;
    int port_ = 0;
    std::string lastLog_;
};

// The listening address in civetweb's form ("127.0.0.1:9893" as is, ":9893" -> "9893"); empty when the
// text is no host:port.
std::string ListeningPorts(const std::string& address);

}  // namespace kivo_exporter
