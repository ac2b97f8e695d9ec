/*
 * Decides the answer to a request as a pure function, and runs a civetweb server that asks a
 * handler for every request. Start checks the address with ListeningPorts, then starts civetweb
 * with this object as the context's user data. OnRequest and OnLog recover the object from that
 * user data. OnRequest calls the handler and writes headers, then the body unless the request is
 * HEAD. OnLog keeps the last log message so a failed Start can report it. Stop does nothing once
 * the context is gone, so the destructor can call it after an explicit Stop.
 */
#include "http.h"

#include <civetweb.h>

#include <cstdio>
#include <cstring>

#include "metrics.h"

namespace kivo_exporter {

HttpAnswer Answer(std::string_view method, std::string_view path, std::string_view accept,
                  const std::function<std::string(bool openMetrics)>& metrics) {
    HttpAnswer a;
    // The query string has no meaning here; only the path decides.
    if (const size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path != "/metrics") {
        a.status = 404;
        a.body = "Not found. The metrics are at /metrics.\n";
        return a;
    }
    if (method != "GET" && method != "HEAD") {
        a.status = 405;
        a.allow = "GET, HEAD";
        a.body = "Method not allowed.\n";
        return a;
    }
    // Any Accept mentioning OpenMetrics selects it; everything else, including an empty header,
    // gets the 0.0.4 text format.
    const Format f = Negotiate(accept);
    a.contentType = ContentType(f);
    a.body = metrics(f == Format::kOpenMetrics);
    // HEAD still builds the body, so its Content-Length equals what GET would send; OnRequest only
    // skips writing it.
    a.head = method == "HEAD";
    return a;
}

std::string ListeningPorts(const std::string& address) {
    // The last colon separates the port, so an IPv6 host keeps its own colons: "[::1]:9893" gives
    // host "[::1]" and port "9893".
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) return "";
    const std::string port = address.substr(colon + 1);
    for (char c : port)
        if (c < '0' || c > '9') return "";
    // The length check comes first so stoul only sees at most five digits: "70000" passes it but
    // exceeds 65535 and is refused.
    if (port.size() > 5 || std::stoul(port) > 65535) return "";
    std::string host = address.substr(0, colon);
    // ":9893" has an empty host and becomes "9893", which civetweb reads as every interface.
    if (host.empty()) return port;
    if (host.front() == '[' && host.back() != ']') return "";
    // A list (",") or spaces would open more than one port.
    if (host.find_first_of(", ") != std::string::npos) return "";
    return host + ":" + port;
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::OnLog(const struct mg_connection* conn, const char* message) {
    // Errors of single connections (timeouts, oversized requests) are the client's business; the
    // start-up failure is kept for Start's answer.
    if (const mg_context* ctx = mg_get_context(conn)) {
        // Each message replaces the previous one. Returning 1 tells civetweb the message was
        // handled, so it writes nothing itself.
        if (auto* self = static_cast<HttpServer*>(mg_get_user_data(ctx))) self->lastLog_ = message ? message : "";
    }
    return 1;
}

int HttpServer::OnRequest(struct mg_connection* conn) {
    auto* self = static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)));
    const mg_request_info* ri = mg_get_request_info(conn);
    const char* accept = mg_get_header(conn, "Accept");
    // Missing method, path or Accept values are passed to the handler as empty strings.
    const HttpAnswer a = self->handler_(ri->request_method ? ri->request_method : "",
                                        ri->local_uri ? ri->local_uri : "", accept ? accept : "");
    mg_response_header_start(conn, a.status);
    mg_response_header_add(conn, "Content-Type", a.contentType.c_str(), -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(a.body.size()).c_str(), -1);
    if (!a.allow.empty()) mg_response_header_add(conn, "Allow", a.allow.c_str(), -1);
    mg_response_header_add(conn, "Cache-Control", "no-store", -1);
    mg_response_header_send(conn);
    if (!a.head) mg_write(conn, a.body.data(), a.body.size());
    // A non-zero return tells civetweb the request was answered here.
    return a.status;
}

bool HttpServer::Start(const std::string& address, const HttpLimits& limits, Handler handler, std::string* error) {
    const std::string listening = ListeningPorts(address);
    if (listening.empty()) {
        *error = "not a listening address (host:port): " + address;
        return false;
    }
    handler_ = std::move(handler);
    // Paired with mg_exit_library both on a failed start and in Stop.
    mg_init_library(0);
    const std::string threads = std::to_string(limits.threads);
    const std::string timeout = std::to_string(limits.requestTimeoutMs);
    const std::string maxRequest = std::to_string(limits.maxRequestBytes);
    const std::string queue = std::to_string(limits.queue);
    // No document root: nothing but the handler answers. No keep-alive: a connection holds a worker only
    // for its one request.
    const char* options[] = {"listening_ports", listening.c_str(),
                             "num_threads", threads.c_str(),
                             "request_timeout_ms", timeout.c_str(),
                             "max_request_size", maxRequest.c_str(),
                             "connection_queue", queue.c_str(),
                             "enable_keep_alive", "no",
                             "tcp_nodelay", "1",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = &HttpServer::OnRequest;
    callbacks.log_message = &HttpServer::OnLog;
    ctx_ = mg_start(&callbacks, this, options);
    if (!ctx_) {
        *error = "cannot listen on " + address + (lastLog_.empty() ? "" : ": " + lastLog_);
        mg_exit_library();
        return false;
    }
    mg_server_port ports[4] = {};
    const int n = mg_get_server_ports(ctx_, 4, ports);
    // Keeps the first port civetweb reports; 0 if it reports none.
    port_ = n > 0 ? ports[0].port : 0;
    return true;
}

void HttpServer::Stop() {
    // Stopping twice, or before a successful Start, returns here.
    if (!ctx_) return;
    mg_stop(ctx_);
    ctx_ = nullptr;
    mg_exit_library();
}

}  // namespace kivo_exporter
