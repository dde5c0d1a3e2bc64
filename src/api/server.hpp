#pragma once
// The local API's own HTTP/1.1 server on blocking sockets: one accept thread, one thread per
// connection (at most 8 at a time), one request and one response per connection. When every slot
// is taken, a new connection takes the slot of the oldest one still sending its request (which is
// closed unanswered), so slow senders cannot keep the user out; only when all are being served
// does it get a 503.
//
// The server knows nothing of the application: what it reads for every request (token, LAN flag,
// LAN addresses) and its routes come in through ApiServerConfig.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http.hpp"
#include "api/ops_bridge.hpp"
#include "base/result.hpp"

namespace qvn {

struct ApiLimits {
    std::chrono::milliseconds read_timeout{10'000};      // every socket read
    std::chrono::milliseconds write_timeout{10'000};     // every socket write
    std::chrono::milliseconds request_deadline{10'000};  // head and body together
    std::chrono::milliseconds drain_time{10'000};        // after a 413 or 431
    std::chrono::milliseconds accept_pause{50};          // stop-flag latency of the accept loop
    size_t max_connections = 8;
    size_t max_head = 16'384;
    size_t max_body = 65'536;
    size_t max_drain = 64 * 1024 * 1024;
};

// A route's segments after decoding, the request, and nothing else: handlers capture what they need.
struct ApiCall {
    const ApiRequest& request;
    const std::vector<std::string>& segments;
};
using ApiHandler = std::function<ApiResponse(const ApiCall&)>;

struct ApiRoute {
    std::vector<std::string> pattern;  // "{...}" matches any one segment
    std::vector<std::string> methods;
    ApiHandler handler;
};

// Starts `work` on a thread of its own; false when no thread could be started.
using ThreadStarter = std::function<bool(std::function<void()> work)>;

struct ApiServerConfig {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks one; port() then gives it
    // Read for every request, never cached: a new token works at once.
    std::function<std::string()> token;
    std::function<bool()> lan_open;
    std::function<std::vector<std::string>()> lan_addresses;  // "a.b.c.d:port", asked only while open
    // GET /llms.txt, answered without a token; unset: that path is an ordinary route (404).
    std::function<std::string()> reference_text;
    std::vector<ApiRoute> routes;
    ApiLimits limits;
    ThreadStarter start_thread;  // unset: a detached std::thread
};

// The POST /v1/ops/{name} route over a dispatcher.
ApiRoute ops_route(OpRunner run_op);

class ApiServer {
public:
    // Binds, listens and starts the accept thread. The error names the step, the address and the
    // system's text; `error_code`, when given, receives the errno of the failure.
    static Result<std::unique_ptr<ApiServer>> listen(ApiServerConfig config, int* error_code = nullptr);

    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // The port actually bound (the system's choice when the config said 0).
    uint16_t port() const;
    // Sets the stop flag and waits for the accept thread (about one accept pause). Connection
    // threads already serving finish their own request.
    void stop();
    // Connection threads serving right now.
    size_t live_connections() const;

    struct Shared;

private:
    ApiServer() = default;
    std::shared_ptr<Shared> shared_;
    std::thread accept_thread_;
};

// Serves one request on an accepted, blocking socket and closes it.
void handle_api_connection(int socket, const ApiServerConfig& config, uint16_t port);
// The same without closing the socket: the caller closes it.
void serve_connection(int socket, const ApiServerConfig& config, uint16_t port);

}  // namespace qvn
