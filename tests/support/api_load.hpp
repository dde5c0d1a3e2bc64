#pragma once
// Load on the local API over loopback for the benchmarks: raw HTTP/1.1 clients on their own
// threads, each request timed, a 503 (every slot serving) sent again and counted once.

#include <cstdint>
#include <optional>
#include <string>

namespace qvn {
struct App;
}

namespace qvn::test {

// Opens `app`'s local API with `token` and the real operations behind it (QVN_API_PORT chooses
// the port); its port, or 0 after saying on stderr why it did not start.
uint16_t serve_api(App& app, const std::string& token);

// A connected loopback socket to `port`; -1 when none.
int api_connect(uint16_t port);

// One whole answer read off the socket (its head, then Content-Length bytes of body); none when
// the connection ended before it.
std::optional<std::string> read_api_answer(int fd);

struct ApiClient {
    uint16_t port;
    bool keep_alive;
    int fd = -1;
    uint64_t connections = 0;
    uint64_t busy = 0;  // 503s: every slot was serving; the request is sent again
    // With as many clients as slots, the server may close a connection before its request is
    // read (it makes room for a new one): such a request is then sent again and counted here.
    bool retry_unanswered = false;
    uint64_t unanswered = 0;

    ~ApiClient();
    bool send_request(const std::string& request);
    void drop();
    // One request and its answer. A keep-alive client keeps its connection unless the answer
    // says "Connection: close", as an HTTP/1.1 client library does; it reconnects once when the
    // server had dropped a kept connection.
    bool request(const std::string& text, int expected);
};

struct LoadFigures {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    double mean_us = 0;
    double per_connection = 0;
    uint64_t busy = 0;
    uint64_t unanswered = 0;
    int failures = 0;
};

// `threads` clients, each sending `request` `per_thread` times and expecting status `expected`.
LoadFigures api_load(uint16_t port, const std::string& request, int expected, bool keep_alive, int threads,
                     int per_thread, bool retry_unanswered = false);

// Sends `request` on a new connection and reads the answer, keeping no more than a small buffer of
// it: the body's length when the status is `expected` and the whole body came; none otherwise.
std::optional<uint64_t> api_body_size(uint16_t port, const std::string& request, int expected);

}  // namespace qvn::test
