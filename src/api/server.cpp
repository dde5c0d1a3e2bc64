/*
 * Runs the local API's HTTP server. ApiServer::listen binds a non-blocking IPv4 listener and
 * starts accept_loop on a thread of its own. That loop closes sockets from non-private peers,
 * takes a slot in Shared and hands each remaining socket to a connection thread. The connection
 * thread runs serve_request, which reads and parses one request, checks Host and token, and calls
 * the first route whose pattern matches; write_response then sends the answer and the socket
 * closes. Shared holds the config, the bound port, the slot count and the connection list, and the
 * list and each connection's flags change only under its mutex.
 */
#include "api/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>

#include <sodium.h>

#include "base/text.hpp"
#include "diag/crash.hpp"
#include "platform/signals.hpp"

namespace qvn {

// One taken slot. While its request is still coming in, a newcomer that finds every slot taken may
// take the slot over: the socket is shut down (never closed: its own thread does that) and the
// thread ends without giving the slot back.
struct ApiConnection {
    // Owned by its connection thread's SocketGuard; take_slot only shuts it down.
    int fd;
    // Cleared under the mutex by the request_whole callback once head and body are read; only
    // connections still receiving can be evicted.
    bool receiving = true;  // head or body not yet whole
    // Set under the mutex by take_slot; the slot has then passed to the newcomer, so
    // give_back_slot does not lower `live` for this connection.
    bool evicted = false;
};

// Held through shared_ptr by the server, the accept thread and each connection thread's work, so
// it lives as long as the last of them.
struct ApiServer::Shared {
    ApiServerConfig config;
    uint16_t port = 0;
    // Counts slots, not list entries: an evicted connection stays listed until its thread ends
    // without counting, so the list can briefly hold more than max_connections entries.
    std::atomic<size_t> live{0};  // slots taken
    // Set by ApiServer::stop and read by accept_loop once per pass.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::list<std::shared_ptr<ApiConnection>> connections;  // oldest first; under `mutex`
};

void serve_connection(int socket, const ApiServerConfig& config, uint16_t port);

namespace {

using Clock = std::chrono::steady_clock;

// Texts shared by several refusals in serve_request.
const char* const bad_request = "Bad request.";
const char* const host_refusal = "The Host header must be an address of this PC and the port.";
const char* const token_refusal = "Send the token as: Authorization: Bearer <token>.";

// Closes the descriptor when its scope ends, whether by return or by exception; copying is deleted
// so it closes only once.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;

private:
    int fd_;
};

// Splits milliseconds into a timeval: 2500 ms gives tv_sec 2 and tv_usec 500000. A failing
// setsockopt is ignored.
void set_timeout(int fd, int option, std::chrono::milliseconds duration) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // zero would mean "wait for ever"
    (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Write errors are ignored: the client may have gone, and MSG_NOSIGNAL keeps that from killing us.
void send_all(int fd, std::string_view bytes, int flags = 0) {
    // send may take only part of the bytes, so the loop goes on from where it stopped; an error or
    // a zero return ends it silently.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// The body goes out as it is, never copied behind the head: a voice answer can be large. MSG_MORE
// lets the head share a segment with the body's first bytes.
void write_response(int fd, const ApiResponse& response, int flags = 0) {
    // With an empty body no MSG_MORE is set, so the head is not held back waiting for bytes that
    // never come.
    send_all(fd, response_head(response), flags | (response.body.empty() ? 0 : MSG_MORE));
    send_all(fd, response.body, flags);
}

// At most 4096 more bytes; false when the deadline has passed, the read failed or the peer closed.
bool read_request_chunk(int fd, Clock::time_point deadline, std::string& buffer) {
    // The deadline is checked only before each recv, and a recv can still wait up to the read
    // timeout set by SO_RCVTIMEO.
    if (Clock::now() >= deadline) return false;
    char chunk[4096];
    ssize_t n;
    do {
        n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    // Zero means the peer closed; a negative result includes a read timeout.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

// Called after a 413 or 431 has been written: it stops sending, then reads and discards what the
// client still sends, up to max_drain bytes or drain_time. Closing a socket with unread input can
// make the system send a reset that destroys the answer before the client reads it.
void drain(int fd, const ApiLimits& limits) {
    (void)::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + limits.drain_time;
    size_t total = 0;
    char block[8192];
    while (total < limits.max_drain && Clock::now() < until) {
        ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        total += static_cast<size_t>(n);
    }
}

// Changes only ASCII letters, whatever the locale; every other byte, including UTF-8, passes
// through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Digits with at most one leading "+", fitting in 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !all_digits(text)) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Refuses when value × 10 + digit would pass UINT64_MAX: with value 1844674407370955161, a
        // digit 5 gives exactly 18446744073709551615, while a digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Always returns at least one piece: empty text gives one empty piece, and "a&&b" split on "&"
// gives "a", "", "b". The pieces are views into `text`, so `text` must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// The port is taken after the last colon and must equal the bound port: "localhost:8080" passes
// when bound to 8080, while a bare "localhost" fails. The host must be a loopback name or, only
// while the LAN is open, the address part of a LAN address.
bool host_allowed(const ApiRequest& request, const ApiServerConfig& config, uint16_t port) {
    auto found = request.headers.find("host");
    if (found == request.headers.end()) return false;
    std::string_view value = found->second;
    size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto port_value = parse_unsigned(value.substr(colon + 1));
    if (!port_value || *port_value > 65535 || *port_value != port) return false;
    std::string_view host = value.substr(0, colon);
    if (host == "127.0.0.1" || host == "localhost") return true;
    if (config.lan_open && config.lan_open() && config.lan_addresses) {
        for (const std::string& address : config.lan_addresses()) {
            // Only the part before the address's last colon is compared; the request's own port
            // has already been checked against the bound port.
            size_t last = address.rfind(':');
            if (last != std::string::npos && std::string_view(address).substr(0, last) == host) return true;
        }
    }
    return false;
}

// Takes the scheme as everything before the first space, compared without case, and the token as
// everything after it, trimmed. An unset or empty configured token refuses every request.
bool token_matches(const ApiRequest& request, const ApiServerConfig& config) {
    auto found = request.headers.find("authorization");
    if (found == request.headers.end()) return false;
    std::string_view value = found->second;
    size_t space = value.find(' ');
    if (space == std::string_view::npos) return false;
    if (ascii_lower(value.substr(0, space)) != "bearer") return false;
    std::string_view given = trim_white_space(value.substr(space + 1));
    std::string token = config.token ? config.token() : std::string();
    if (token.empty() || given.size() != token.size()) return false;
    // Runs over the whole length whatever differs, so the time says nothing about the token.
    return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Segment counts must be equal, and a pattern segment beginning with '{' matches any segment:
// {"v1","ops","{name}"} matches /v1/ops/backup but not /v1/ops.
bool pattern_matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments) {
    if (pattern.size() != segments.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        bool any = !pattern[i].empty() && pattern[i].front() == '{';
        if (!any && pattern[i] != segments[i]) return false;
    }
    return true;
}

// Steps 1 to 16 of one request; the first refusal is the answer. `request_whole`, when set, is
// told once the head and body are in; false from it ends the request unanswered.
ApiResponse serve_request(int fd, const ApiServerConfig& config, uint16_t port,
                          const std::function<bool()>& request_whole) {
    const ApiLimits& limits = config.limits;
    set_timeout(fd, SO_RCVTIMEO, limits.read_timeout);
    set_timeout(fd, SO_SNDTIMEO, limits.write_timeout);
    // One deadline covers the head and the body together.
    auto deadline = Clock::now() + limits.request_deadline;

    // Head.
    std::string buffer;
    size_t head_end = std::string::npos;
    while (true) {
        // The search restarts three bytes before the old end, so a terminator split across reads
        // is still found: the buffer ends in "\r\n\r" and the next chunk begins with "\n".
        size_t searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        if (!read_request_chunk(fd, deadline, buffer)) return error_response(400, bad_request);
        if (buffer.size() < 4) continue;
        head_end = buffer.find("\r\n\r\n", searched);
        if (head_end != std::string::npos) break;
        // A single read adds up to 4096 bytes, so a head can be found in a buffer already past
        // max_head; the check after the loop catches that case.
        if (buffer.size() > limits.max_head) return error_response(431, "The request head is too large.");
    }
    if (head_end > limits.max_head) return error_response(431, "The request head is too large.");
    std::string_view head = std::string_view(buffer).substr(0, head_end);
    // Only the head must be valid UTF-8; the body is not checked here.
    if (!is_valid_utf8(head)) return error_response(400, bad_request);
    // lines[0] always exists because split never returns an empty list.
    std::vector<std::string_view> lines = split(head, "\r\n");

    // Request line.
    ApiRequest request;
    // Splitting on single spaces turns a double space into an empty word, which then fails the
    // checks below; words after the third are ignored.
    std::vector<std::string_view> words = split(lines[0], " ");
    if (words.size() < 3) return error_response(400, bad_request);
    std::string_view target = words[1];
    std::string_view version = words[2];
    if (version.size() < 7 || version.substr(0, 7) != "HTTP/1." || target.empty() || target.front() != '/') {
        return error_response(400, bad_request);
    }
    request.method = std::string(words[0]);
    size_t question = target.find('?');
    // The path keeps its escapes here; they are decoded one segment at a time further down.
    request.path = std::string(target.substr(0, question));
    std::string_view query_text = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    // Header lines.
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) return error_response(400, bad_request);
        std::string name = ascii_lower(trim_white_space(lines[i].substr(0, colon)));
        std::string value(trim_white_space(lines[i].substr(colon + 1)));
        // Repeats of these three headers are refused, since a second value could change the Host,
        // the token or the body length; other repeated headers keep their last value.
        bool once_only = name == "content-length" || name == "authorization" || name == "host";
        auto [it, inserted] = request.headers.try_emplace(name, value);
        if (!inserted) {
            if (once_only) return error_response(400, bad_request);
            it->second = std::move(value);
        }
    }

    // Query.
    for (std::string_view piece : split(query_text, "&")) {
        // Pieces left empty by "&&" or a trailing "&" are skipped, and a key without '=' gets an
        // empty value. Order and duplicate keys are kept.
        if (piece.empty()) continue;
        size_t equals = piece.find('=');
        auto key = percent_decode(piece.substr(0, equals), true);
        auto value = percent_decode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1), true);
        if (!key || !value) return error_response(400, bad_request);
        request.query.emplace_back(std::move(*key), std::move(*value));
    }

    // Body framing and body.
    if (request.headers.count("transfer-encoding")) return error_response(400, "Send the body with a Content-Length.");
    uint64_t length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
        auto parsed = parse_unsigned(found->second);
        if (!parsed) return error_response(400, "Bad Content-Length.");
        // The limit is checked before any further body bytes are read.
        if (*parsed > limits.max_body) return error_response(413, "The request body is too large.");
        length = *parsed;
    }
    // Bytes read past the head are the start of the body; any beyond `length` are cut off by the
    // resize below.
    request.body = buffer.substr(head_end + 4);
    while (request.body.size() < length) {
        if (!read_request_chunk(fd, deadline, request.body)) return error_response(400, bad_request);
    }
    request.body.resize(static_cast<size_t>(length));
    // Runs before the Host and token checks, so an evicted connection never reaches a handler; its
    // 400 goes to a socket that is already shut down.
    if (request_whole && !request_whole()) return error_response(400, bad_request);

    // Host, reference text, token.
    if (!host_allowed(request, config, port)) return error_response(403, host_refusal);
    if (config.reference_text && request.method == "GET" && request.path == "/llms.txt") {
        return ApiResponse{200, std::string(text_content_type), config.reference_text()};
    }
    if (!token_matches(request, config)) return error_response(401, token_refusal);

    // Path segments and route.
    std::vector<std::string> segments;
    // Splitting before decoding keeps every escaped character inside its own segment; empty pieces
    // are dropped, so "//v1/" gives the same segments as "/v1".
    for (std::string_view piece : split(request.path, "/")) {
        if (piece.empty()) continue;
        auto decoded = percent_decode(piece, false);
        if (!decoded) return error_response(400, "Bad path.");
        segments.push_back(std::move(*decoded));
    }
    // Routes are tried in config order, and the first matching pattern decides: a wrong method
    // there gives 405 even if a later route with the same pattern would allow it.
    for (const ApiRoute& route : config.routes) {
        if (!pattern_matches(route.pattern, segments)) continue;
        bool allowed = false;
        for (const std::string& method : route.methods) allowed = allowed || method == request.method;
        if (!allowed) return error_response(405, "Method not allowed.");
        // The handler gets references to `request` and `segments`, which are valid only for the
        // duration of the call.
        return route.handler(ApiCall{request, segments});
    }
    return error_response(404, "No such endpoint.");
}

// std::thread's constructor throws when no thread can be started; that failure becomes false here.
bool start_detached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Every response is written, refusals included, and only 413 and 431 are followed by a drain.
void serve_and_answer(int socket, const ApiServerConfig& config, uint16_t port,
                      const std::function<bool()>& request_whole) {
    try {
        ApiResponse response = serve_request(socket, config, port, request_whole);
        write_response(socket, response);
        if (response.status == 413 || response.status == 431) drain(socket, config.limits);
    } catch (const std::exception&) {
        // A failing handler drops its connection; the server goes on.
    }
}

// A slot for a new connection: a free one, else the one of the oldest connection still sending its
// request, which is shut down. Nothing when every slot is serving a whole request.
std::shared_ptr<ApiConnection> take_slot(ApiServer::Shared& shared, int fd) {
    // Only the accept thread takes slots, but connection threads change the same list and flags in
    // give_back_slot and request_whole.
    std::lock_guard lock(shared.mutex);
    // With 8 slots all taken, the oldest connection still receiving is evicted; `live` stays at 8
    // and the newcomer takes that slot.
    if (shared.live.load() >= shared.config.limits.max_connections) {
        auto oldest = std::find_if(shared.connections.begin(), shared.connections.end(),
                                   [](const auto& c) { return c->receiving && !c->evicted; });
        if (oldest == shared.connections.end()) return nullptr;
        (*oldest)->evicted = true;
        (void)::shutdown((*oldest)->fd, SHUT_RDWR);
    } else {
        shared.live.fetch_add(1);
    }
    auto connection = std::make_shared<ApiConnection>(ApiConnection{fd});
    shared.connections.push_back(connection);
    return connection;
}

void give_back_slot(ApiServer::Shared& shared, const std::shared_ptr<ApiConnection>& connection) {
    std::lock_guard lock(shared.mutex);
    shared.connections.remove(connection);
    // An evicted connection's slot was passed to its newcomer, so only a connection that was not
    // evicted lowers the count.
    if (!connection->evicted) shared.live.fetch_sub(1);
}

void accept_loop(std::shared_ptr<ApiServer::Shared> shared, int listener) {
    use_alternate_signal_stack();
    const ApiLimits& limits = shared->config.limits;
    const int pause_ms = static_cast<int>(limits.accept_pause.count());
    while (!shared->stop.load()) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // The listener is non-blocking, so accept returns at once with EAGAIN; the accepted socket
        // has no SOCK_NONBLOCK and stays blocking, which the read and write timeouts rely on.
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // Waiting in poll instead of a fixed sleep picks a new connection up at once and still
            // looks at the stop flag every pause.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                pollfd p{listener, POLLIN, 0};
                (void)::poll(&p, 1, pause_ms);
            } else {
                // Any other accept error waits one pause, so the loop does not spin.
                std::this_thread::sleep_for(limits.accept_pause);
            }
            continue;
        }
        // Sockets from non-private peers are closed with no answer.
        if (!is_private_peer(reinterpret_cast<sockaddr*>(&address), length)) {
            ::close(fd);
            continue;
        }
        if (auto connection = take_slot(*shared, fd)) {
            auto work = [shared, fd, connection] {
                use_alternate_signal_stack();
                // The slot is given back just before the socket closes, so a client that saw its
                // answer end finds the slot free when it connects again; and the socket is still
                // open whenever the table holds it.
                SocketGuard guard(fd);
                // Locals are destroyed in reverse order, so Release, declared after the guard,
                // gives the slot back before the guard closes the socket.
                struct Release {
                    ApiServer::Shared& shared;
                    const std::shared_ptr<ApiConnection>& connection;
                    ~Release() { give_back_slot(shared, connection); }
                } release{*shared, connection};
                // Clears `receiving` and reports false when the connection was evicted before its
                // request was complete.
                serve_and_answer(fd, shared->config, shared->port, [&] {
                    std::lock_guard lock(shared->mutex);
                    connection->receiving = false;
                    return !connection->evicted;
                });
            };
            const ThreadStarter& starter = shared->config.start_thread;
            // If no thread starts, the work never ran and no guard owns fd, so the code below
            // answers with 503 and closes it. That code is also reached when take_slot returned
            // nothing.
            bool started = starter ? starter(std::move(work)) : start_detached(std::move(work));
            if (started) continue;
            // No thread: give the slot back, or every such failure would cost one for good.
            give_back_slot(*shared, connection);
        }
        // A 503 is small enough for any fresh socket's send buffer; never block the accept thread.
        write_response(fd, error_response(503, "Too many requests."), MSG_DONTWAIT);
        ::close(fd);
    }
    ::close(listener);
}

}  // namespace

// Serves outside the accept loop: no slot is taken and no eviction can happen.
void handle_api_connection(int socket, const ApiServerConfig& config, uint16_t port) {
    SocketGuard guard(socket);
    serve_connection(socket, config, port);
}

void serve_connection(int socket, const ApiServerConfig& config, uint16_t port) {
    // An empty request_whole means the request is never refused for eviction.
    serve_and_answer(socket, config, port, {});
}

ApiRoute ops_route(OpRunner run_op) {
    return ApiRoute{{"v1", "ops", "{name}"},
                    {"POST"},
                    [run_op = std::move(run_op)](const ApiCall& call) {
                        // The pattern ensures exactly three segments, so segments[2] is the {name}
                        // segment.
                        return post_op(run_op, call.segments[2], call.request.body);
                    }};
}

// Listens on IPv4 only; bind_address must be a dotted address that inet_pton accepts.
Result<std::unique_ptr<ApiServer>> ApiServer::listen(ApiServerConfig config, int* error_code) {
    std::string where = config.bind_address + ":" + std::to_string(config.port);
    // Fills error_code when given and names the configured address, so a port of 0 shows as ":0"
    // in the message.
    auto fail = [&](std::string_view step, int err) -> Result<std::unique_ptr<ApiServer>> {
        if (error_code) *error_code = err;
        return error(where + " (" + std::string(step) + "): " + std::system_category().message(err));
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config.port);
    if (inet_pton(AF_INET, config.bind_address.c_str(), &address.sin_addr) != 1) {
        return fail("address", EINVAL);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    int one = 1;
    // Without it a restart within TIME_WAIT would find its own port "in use".
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int err = errno;
        ::close(fd);
        return fail("bind", err);
    }
    if (::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return fail("listen", err);
    }
    // Non-blocking, so accept_loop never stays stuck in accept and can notice the stop flag.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return fail("non-blocking mode", err);
    }
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    // Reads back the port actually bound, which is the system's choice when config.port was 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
        int err = errno;
        ::close(fd);
        return fail("local address", err);
    }

    std::unique_ptr<ApiServer> server(new ApiServer());
    server->shared_ = std::make_shared<Shared>();
    server->shared_->config = std::move(config);
    // The port is stored before the accept thread starts, so connection threads compare Host
    // against the real port.
    server->shared_->port = ntohs(bound.sin_port);
    try {
        // The thread gets its own shared_ptr copy, so Shared outlives this server while any thread
        // still runs.
        server->accept_thread_ = std::thread(accept_loop, server->shared_, fd);
    } catch (const std::exception&) {
        ::close(fd);
        // A thread that cannot start is reported as EAGAIN.
        return fail("accept thread", EAGAIN);
    }
    return server;
}

// Waits only for the accept thread; detached connection threads may still be running after this.
ApiServer::~ApiServer() { stop(); }

uint16_t ApiServer::port() const { return shared_->port; }

// Returns once the accept thread has seen the flag, within about one poll pause. A second call
// does nothing more, because the thread is no longer joinable after the join.
void ApiServer::stop() {
    shared_->stop.store(true);
    if (accept_thread_.joinable()) accept_thread_.join();
}

// Counts slots taken, which includes connections still receiving their request.
size_t ApiServer::live_connections() const { return shared_->live.load(); }

}  // namespace qvn
