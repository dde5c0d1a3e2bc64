/*
 * Tests of ApiServer that run a real listener on loopback and talk to it with hand-written HTTP
 * bytes through the raw client helpers. A Fixture builds the config from fake operations, a route
 * that echoes its decoded segment and query, and a route that holds its request until told to let
 * go. Atomics in the fixture are shared with handler threads, so tests can see what reached a
 * handler and how many requests are being served. Table tests feed one request per connection to
 * the same server and compare the status and error text. Other tests drive the limits with slow,
 * endless, oversized and surplus connections, and two plain tests check is_private_peer and
 * percent_decode.
 */
#include "api/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "api/raw_client.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using test::exchange;
using test::RawAnswer;
using test::RawConnection;

// The 48-character token the fixture's config hands to the server; "{T}" in a request is replaced
// by it.
const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The search resumes just past the inserted text, so a replacement containing `from` is not
// scanned again. For example, replacing "{P}" with "80" in "{P}/{P}" gives "80/80".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Stands in for the app's operations, with one name for each kind of result: an object, the
// arguments back, the source passed through, a refusal, a JSON null, and ApiNoSuchOp for any other
// name, which the server answers with 404.
ApiOpResult fake_op(const std::string& name, const Json& args, const std::string& source) {
    if (name == "state") return Json{{"window", "state"}};
    if (name == "echo") return args;
    if (name == "set_name") return Json{{"name", name}, {"source", source}};
    if (name == "refuse") return ApiOpRefusal{"The room is not open."};
    if (name == "nothing") return Json(nullptr);
    return ApiNoSuchOp{};
}

// Handlers run on server threads, so every counter and flag they touch is atomic.
struct Fixture {
    std::atomic<int> handled{0};
    std::atomic<bool> lan{false};
    std::atomic<int> waiting{0};         // handlers of /v1/wait that have not returned
    std::atomic<bool> release{false};    // lets them return
    std::unique_ptr<ApiServer> server;

    // An empty ThreadStarter is stored as given. reference_text is set only when `reference` is
    // true; otherwise /llms.txt behaves as in the table rows, with 401 without a token and 404
    // with one.
    explicit Fixture(ApiLimits limits = {}, ThreadStarter starter = {}, bool reference = false) {
        ApiServerConfig config;
        config.token = [] { return token; };
        config.lan_open = [this] { return lan.load(); };
        // port() is read when the lambda runs, so the address names the port actually bound rather
        // than a configured one.
        config.lan_addresses = [this] { return std::vector<std::string>{"192.168.7.9:" + std::to_string(port())}; };
        if (reference) config.reference_text = [] { return std::string("# the reference\n"); };
        config.routes.push_back(ops_route(fake_op));
        // Echoes the decoded segment and the query pairs, and counts what reached a handler.
        config.routes.push_back(ApiRoute{{"v1", "seg", "{x}"}, {"GET"}, [this](const ApiCall& call) {
                                             ++handled;
                                             Json query = Json::array();
                                             for (auto& [k, v] : call.request.query) query.push_back({k, v});
                                             return json_response({{"seg", call.segments[2]}, {"query", query}});
                                         }});
        // Holds its connection while serving, until `release` (or 10 s).
        config.routes.push_back(ApiRoute{{"v1", "wait"}, {"GET"}, [this](const ApiCall&) {
                                             ++waiting;
                                             auto until = std::chrono::steady_clock::now() + 10s;
                                             while (!release && std::chrono::steady_clock::now() < until)
                                                 std::this_thread::sleep_for(1ms);
                                             --waiting;
                                             return json_response("done");
                                         }});
        config.limits = limits;
        config.start_thread = std::move(starter);
        auto started = ApiServer::listen(std::move(config));
        // When listen fails, server stays null and port() gives 0, so later sends fail instead of
        // reaching some other listener.
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) server = std::move(*started);
    }

    uint16_t port() const { return server ? server->port() : 0; }

    std::string fill(std::string request) const {
        // "{P}" is filled first and then "{T}". The token holds no "{P}", so the order does not
        // change the result.
        request = replace_all(std::move(request), "{P}", std::to_string(port()));
        return replace_all(std::move(request), "{T}", token);
    }

    RawAnswer send(const std::string& request) const { return exchange(port(), fill(request)); }

    // A good request that must be served: the API is still healthy.
    void expect_serving() const {
        // The target has three segments to match the "{x}" route, so this also bumps `handled`,
        // which one test counts on.
        auto a = send("GET /v1/seg/ok HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nAuthorization: Bearer {T}\r\n\r\n");
        EXPECT_EQ(a.status, 200) << a.raw;
    }

    // Connection threads end on their own; wait for them rather than sleep.
    bool wait_idle(std::chrono::milliseconds limit = 5000ms) const {
        // Polls every 2 ms and fails once `limit` has passed with connections still counted.
        auto until = std::chrono::steady_clock::now() + limit;
        while (server->live_connections() != 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

std::string message_of(const RawAnswer& a) {
    auto v = parse_json(a.body);
    return v ? string_field(*v, "error").value_or("") : "";
}

// Header lines with placeholders that fill() completes: a loopback Host carrying the server's
// port, and the bearer token.
constexpr const char* H = "Host: 127.0.0.1:{P}\r\n";
constexpr const char* A = "Authorization: Bearer {T}\r\n";

// Passing `headers` replaces both default lines, which is how rows leave out or double the Host
// and Authorization lines.
std::string get(std::string_view target, std::string headers = std::string(H) + A) {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + headers + "\r\n";
}
// The length is taken from the body. `extra` comes before it, so a row can slip in a second
// Content-Length line or a Transfer-Encoding line.
std::string post(std::string_view target, std::string_view body, std::string extra = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + H + A + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct Row {
    const char* what;
    std::string request;
    int status;
    // A request counts as a success when its status is below 300; only then is the whole body
    // compared.
    std::string message;  // the "error" text, or the whole body for a success
};

TEST(ApiServer, RawRequestTable) {
    Fixture f;
    const std::string seg_a = R"({"query":[],"seg":"a"})";
    const std::string pad_a = std::string(H) + A;
    // The rows also fix the order of checks. "Host before token" is refused 403 with no token, and
    // "bad query escape before Host" gets 400 with no headers at all, so request parsing comes
    // before the Host check and that comes before the token. The "65537" row against the
    // 65536-byte echo in OperationsBridge puts the body limit at exactly 65536.
    std::vector<Row> rows = {
        // Request line.
        {"plain GET", get("/v1/seg/a"), 200, seg_a},
        {"HTTP/1.0", "GET /v1/seg/a HTTP/1.0\r\n" + pad_a + "\r\n", 200, seg_a},
        {"text after a third space", "GET /v1/seg/a HTTP/1.1 more\r\n" + pad_a + "\r\n", 200, seg_a},
        {"lower-case method", "get /v1/seg/a HTTP/1.1\r\n" + pad_a + "\r\n", 405, "Method not allowed."},
        {"no version", "GET /v1/seg/a\r\n" + pad_a + "\r\n", 400, "Bad request."},
        {"short version", "GET /v1/seg/a HTTP/2\r\n" + pad_a + "\r\n", 400, "Bad request."},
        {"HTTP/2.0", "GET /v1/seg/a HTTP/2.0\r\n" + pad_a + "\r\n", 400, "Bad request."},
        {"target without slash", "GET v1/seg/a HTTP/1.1\r\n" + pad_a + "\r\n", 400, "Bad request."},
        {"empty target", "GET  /v1/seg/a HTTP/1.1\r\n" + pad_a + "\r\n", 400, "Bad request."},
        {"empty head", "\r\n\r\n", 400, "Bad request."},
        {"header without colon", "GET /v1/seg/a HTTP/1.1\r\n" + pad_a + "junk\r\n\r\n", 400, "Bad request."},
        {"head not UTF-8", "GET /v1/seg/\xff HTTP/1.1\r\n" + pad_a + "\r\n", 400, "Bad request."},
        // Duplicate headers.
        {"two Host", get("/v1/seg/a", std::string(H) + H + A), 400, "Bad request."},
        {"two Authorization", get("/v1/seg/a", std::string(H) + A + A), 400, "Bad request."},
        {"two Content-Length", post("/v1/ops/echo", "{}", "content-length: 2\r\n"), 400, "Bad request."},
        {"Host twice in other cases", get("/v1/seg/a", std::string(H) + "HOST : 127.0.0.1:{P}\r\n" + A), 400,
         "Bad request."},
        {"other header twice", get("/v1/seg/a", pad_a + "X-A: 1\r\nx-a: 2\r\n"), 200, seg_a},
        // Content-Length forms.
        {"Content-Length +2", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: +2\r\n\r\n{}", 200, "{}"},
        {"Content-Length 0", "POST /v1/ops/state HTTP/1.1\r\n" + pad_a + "Content-Length: 0\r\n\r\n", 200,
         R"({"window":"state"})"},
        {"bytes past the length", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: 2\r\n\r\n{}GET /",
         200, "{}"},
        {"inner space", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: 1 2\r\n\r\n", 400,
         "Bad Content-Length."},
        {"minus", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: -1\r\n\r\n", 400, "Bad Content-Length."},
        {"hex", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: 0x10\r\n\r\n", 400, "Bad Content-Length."},
        {"lone plus", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: +\r\n\r\n", 400,
         "Bad Content-Length."},
        {"two plus", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: ++2\r\n\r\n{}", 400,
         "Bad Content-Length."},
        {"empty", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length:\r\n\r\n", 400, "Bad Content-Length."},
        {"past 64 bits", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: 18446744073709551616\r\n\r\n",
         400, "Bad Content-Length."},
        {"65537", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: 65537\r\n\r\n", 413,
         "The request body is too large."},
        {"2^64-1", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Content-Length: 18446744073709551615\r\n\r\n", 413,
         "The request body is too large."},
        // Transfer-Encoding.
        {"chunked", "POST /v1/ops/echo HTTP/1.1\r\n" + pad_a + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400, "Send the body with a Content-Length."},
        {"any value, with a length too", post("/v1/ops/echo", "{}", "transfer-encoding: identity\r\n"), 400,
         "Send the body with a Content-Length."},
        // Host values.
        {"no headers at all", "GET /v1/seg/a HTTP/1.1\r\n\r\n", 403,
         "The Host header must be an address of this PC and the port."},
        {"no Host", get("/v1/seg/a", A), 403, "The Host header must be an address of this PC and the port."},
        {"localhost", get("/v1/seg/a", std::string("Host: localhost:{P}\r\n") + A), 200, seg_a},
        {"leading zero port", get("/v1/seg/a", std::string("Host: 127.0.0.1:0{P}\r\n") + A), 200, seg_a},
        {"plus port", get("/v1/seg/a", std::string("Host: 127.0.0.1:+{P}\r\n") + A), 200, seg_a},
        {"no port", get("/v1/seg/a", std::string("Host: localhost\r\n") + A), 403,
         "The Host header must be an address of this PC and the port."},
        {"empty port", get("/v1/seg/a", std::string("Host: localhost:\r\n") + A), 403,
         "The Host header must be an address of this PC and the port."},
        {"LOCALHOST", get("/v1/seg/a", std::string("Host: LOCALHOST:{P}\r\n") + A), 403,
         "The Host header must be an address of this PC and the port."},
        {"[::1]", get("/v1/seg/a", std::string("Host: [::1]:{P}\r\n") + A), 403,
         "The Host header must be an address of this PC and the port."},
        {"other port", get("/v1/seg/a", std::string("Host: 127.0.0.1:1\r\n") + A), 403,
         "The Host header must be an address of this PC and the port."},
        {"port past 65535", get("/v1/seg/a", std::string("Host: 127.0.0.1:99999999999999999999\r\n") + A), 403,
         "The Host header must be an address of this PC and the port."},
        {"rebinding name", get("/v1/seg/a", std::string("Host: evil.example:{P}\r\n") + A), 403,
         "The Host header must be an address of this PC and the port."},
        {"LAN address while closed", get("/v1/seg/a", std::string("Host: 192.168.7.9:{P}\r\n") + A), 403,
         "The Host header must be an address of this PC and the port."},
        {"Host before token", get("/v1/seg/a", "Host: x:1\r\n"), 403,
         "The Host header must be an address of this PC and the port."},
        // Authorization forms.
        {"no token", get("/v1/seg/a", H), 401, "Send the token as: Authorization: Bearer <token>."},
        {"bearer", get("/v1/seg/a", std::string(H) + "Authorization: bearer {T}\r\n"), 200, seg_a},
        {"BEARER", get("/v1/seg/a", std::string(H) + "Authorization: BEARER {T}\r\n"), 200, seg_a},
        {"two spaces", get("/v1/seg/a", std::string(H) + "Authorization: Bearer  {T}\r\n"), 200, seg_a},
        {"tab", get("/v1/seg/a", std::string(H) + "Authorization: Bearer\t{T}\r\n"), 401,
         "Send the token as: Authorization: Bearer <token>."},
        {"Basic", get("/v1/seg/a", std::string(H) + "Authorization: Basic {T}\r\n"), 401,
         "Send the token as: Authorization: Bearer <token>."},
        {"longer token", get("/v1/seg/a", std::string(H) + "Authorization: Bearer {T}0\r\n"), 401,
         "Send the token as: Authorization: Bearer <token>."},
        {"one byte off", get("/v1/seg/a", std::string(H) + "Authorization: Bearer " + token.substr(0, 47) + "0\r\n"),
         401, "Send the token as: Authorization: Bearer <token>."},
        {"scheme alone", get("/v1/seg/a", std::string(H) + "Authorization: Bearer\r\n"), 401,
         "Send the token as: Authorization: Bearer <token>."},
        {"llms.txt needs the token while it has no text", get("/llms.txt", H), 401,
         "Send the token as: Authorization: Bearer <token>."},
        {"llms.txt is 404 until then", get("/llms.txt"), 404, "No such endpoint."},
        // Path encodings and the route table.
        {"doubled and trailing slashes", get("//v1//seg//a/"), 200, seg_a},
        {"%20", get("/v1/seg/a%20b"), 200, R"({"query":[],"seg":"a b"})"},
        {"plus stays", get("/v1/seg/a+b"), 200, R"({"query":[],"seg":"a+b"})"},
        {"%2F inside a segment", get("/v1/seg/a%2fb"), 200, R"({"query":[],"seg":"a/b"})"},
        {"UTF-8 escape", get("/v1/seg/%C3%A9"), 200, R"({"query":[],"seg":"é"})"},
        {"%zz", get("/v1/seg/%zz"), 400, "Bad path."},
        {"trailing %4", get("/v1/seg/a%4"), 400, "Bad path."},
        {"escape to non-UTF-8", get("/v1/seg/%ff"), 400, "Bad path."},
        {"case of a segment", get("/V1/seg/a"), 404, "No such endpoint."},
        {"too few segments", get("/v1/seg"), 404, "No such endpoint."},
        {"too many segments", get("/v1/seg/a/b"), 404, "No such endpoint."},
        {"read route not built yet", get("/v1/status"), 404, "No such endpoint."},
        {"POST /v1/ops", post("/v1/ops", ""), 404, "No such endpoint."},
        {"GET an operation", get("/v1/ops/state"), 405, "Method not allowed."},
        {"POST a GET route", post("/v1/seg/a", ""), 405, "Method not allowed."},
        // Query.
        {"query pairs", get("/v1/seg/a?a=1&&b&c=x+y%21&a=2"), 200,
         R"({"query":[["a","1"],["b",""],["c","x y!"],["a","2"]],"seg":"a"})"},
        {"bad query escape before Host", "GET /v1/seg/a?x=%zz HTTP/1.1\r\n\r\n", 400, "Bad request."},
    };
    for (const Row& row : rows) {
        RawAnswer a = f.send(row.request);
        // ASSERT rather than EXPECT: without an answer, nothing below can be compared.
        ASSERT_TRUE(a.ok) << row.what << ": " << a.raw;
        EXPECT_EQ(a.status, row.status) << row.what << ": " << a.raw;
        std::string got = a.status < 300 ? a.body : message_of(a);
        EXPECT_EQ(got, row.message) << row.what << ": " << a.raw;
        // Every answer carries the fixed headers and its exact length.
        EXPECT_EQ(a.headers["Content-Type"], "application/json; charset=utf-8") << row.what;
        EXPECT_EQ(a.headers["Content-Length"], std::to_string(a.body.size())) << row.what;
        EXPECT_EQ(a.headers["Cache-Control"], "no-store") << row.what;
        EXPECT_EQ(a.headers["X-Content-Type-Options"], "nosniff") << row.what;
        EXPECT_EQ(a.headers["Connection"], "close") << row.what;
    }
    // The server closes every connection after its answer, so once the table is done no slot may
    // stay held.
    EXPECT_TRUE(f.wait_idle());
}

TEST(ApiServer, OperationsBridge) {
    Fixture f;
    // The "body checked before the name" row shows a bad body is refused with 400 before an
    // unknown name would get 404. An empty body stands for an empty object, and a body of only
    // white space is refused.
    std::vector<Row> rows = {
        {"no body", post("/v1/ops/state", ""), 200, R"({"window":"state"})"},
        {"object in white space", post("/v1/ops/echo", " \r\n{\"a\":1}\n "), 200, R"({"a":1})"},
        {"single space", post("/v1/ops/echo", " "), 400, "Send a JSON object."},
        {"array", post("/v1/ops/echo", "[]"), 400, "Send a JSON object."},
        {"string", post("/v1/ops/echo", "\"x\""), 400, "Send a JSON object."},
        {"number", post("/v1/ops/echo", "1"), 400, "Send a JSON object."},
        {"null", post("/v1/ops/echo", "null"), 400, "Send a JSON object."},
        {"two values", post("/v1/ops/echo", "{}{}"), 400, "Send a JSON object."},
        {"body checked before the name", post("/v1/ops/nosuch", "x"), 400, "Send a JSON object."},
        {"unknown name", post("/v1/ops/nosuch", ""), 404, "No such operation."},
        {"names compared exactly", post("/v1/ops/State", ""), 404, "No such operation."},
        {"decoded name and source", post("/v1/ops/set%5Fname", "{}"), 200,
         R"({"name":"set_name","source":"the local API"})"},
        {"refusal unchanged", post("/v1/ops/refuse", ""), 400, "The room is not open."},
        {"no answer", post("/v1/ops/nothing", ""), 200, "null"},
    };
    for (const Row& row : rows) {
        RawAnswer a = f.send(row.request);
        EXPECT_EQ(a.status, row.status) << row.what << ": " << a.raw;
        EXPECT_EQ(a.status < 300 ? a.body : message_of(a), row.message) << row.what << ": " << a.raw;
    }
    // The largest body allowed gets through whole.
    std::string big = "{\"a\":\"" + std::string(65536 - 8, 'x') + "\"}";
    ASSERT_EQ(big.size(), 65536u);
    RawAnswer a = f.send(post("/v1/ops/echo", big));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, big);
}

TEST(ApiServer, HeadSizeLimit) {
    Fixture f;
    // A head of exactly n bytes before the blank line.
    auto head_of = [&](size_t n) {
        std::string start = f.fill(get("/v1/seg/a"));
        // Dropping the final CRLF leaves the head ending in the CRLF of its last header, so the
        // pad header follows on a line of its own.
        start.resize(start.size() - 2);  // drop the blank line
        std::string pad = "X-Pad: ";
        std::string head = start + pad;
        head += std::string(n - head.size(), 'p');
        return head + "\r\n\r\n";
    };
    std::string at_limit = head_of(16384);
    // find() gives the offset of the terminator, which equals the head's size: 16384 is accepted
    // and one byte more gets 431.
    ASSERT_EQ(at_limit.find("\r\n\r\n"), 16384u);
    EXPECT_EQ(exchange(f.port(), at_limit).status, 200);

    RawAnswer over = exchange(f.port(), head_of(16385));
    EXPECT_EQ(over.status, 431);
    EXPECT_EQ(message_of(over), "The request head is too large.");

    // No blank line at all: the answer comes once the limit is passed, while the client still sends.
    RawConnection c(f.port());
    // 20000 bytes with no blank line passes the 16384-byte head limit, so the server answers
    // before the client ever finishes.
    ASSERT_TRUE(c.send("GET /v1/seg/a HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p')));
    RawAnswer endless = c.answer();
    EXPECT_EQ(endless.status, 431) << endless.raw;
    f.expect_serving();
}

TEST(ApiServer, AnswersTooLargeBeforeReadingTheRestAndDrains) {
    ApiLimits limits;
    limits.drain_time = 300ms;
    limits.read_timeout = 200ms;
    Fixture f(limits);
    RawConnection c(f.port());
    // The request carries no token, yet 413 is expected, so an oversized Content-Length is
    // answered before the token is looked at and before any body byte arrives.
    ASSERT_TRUE(c.send(f.fill("POST /v1/ops/echo HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 70000\r\n\r\n")));
    // The answer arrives although the body never does; the server keeps reading what follows.
    std::string raw = c.read_all(2000ms);
    EXPECT_EQ(RawConnection::parse(raw).status, 413) << raw;
    // A client that never stops sending cannot hold the slot past the drain time.
    std::atomic<bool> streaming{true};
    // Keeps writing 1 KB blocks so reads never time out. Only drain_time, 300 ms here, can free
    // the slot, and wait_idle allows 2000 ms for that.
    std::thread stream([&] {
        std::string block(1024, 'x');
        while (streaming && c.send(block)) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(f.wait_idle(2000ms));
    streaming = false;
    stream.join();
    f.expect_serving();
}

TEST(ApiServer, SlowAndStalledClients) {
    ApiLimits limits;
    limits.read_timeout = 200ms;
    limits.request_deadline = 3000ms;
    Fixture f(limits);

    // A head sent one byte at a time within the deadline is served.
    {
        RawConnection c(f.port());
        // One byte per millisecond keeps every gap far under the 200 ms read timeout, and the
        // whole head fits well within the 3000 ms deadline.
        for (char byte : f.fill(get("/v1/seg/a"))) {
            ASSERT_TRUE(c.send(std::string_view(&byte, 1)));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(c.answer().status, 200);
    }
    // A client that stops in the middle of its head gets 400 once a read times out.
    {
        RawConnection c(f.port());
        ASSERT_TRUE(c.send("GET /v1/seg/a HTTP/1.1\r\nHo"));
        RawAnswer a = c.answer(3000ms);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(message_of(a), "Bad request.");
    }
    // The same for a body that stops short of its length.
    {
        RawConnection c(f.port());
        ASSERT_TRUE(c.send(f.fill("POST /v1/ops/echo HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 9\r\n\r\n{")));
        EXPECT_EQ(c.answer(3000ms).status, 400);
    }
    // A client that closes early gets its 400 and the slot back.
    {
        RawConnection c(f.port());
        ASSERT_TRUE(c.send("GET /v1/seg/a HTTP/1.1\r\n"));
        // Closing right after a partial head leaves the server a failed read; wait_idle below
        // shows the slot is freed.
        c.close();
    }
    EXPECT_TRUE(f.wait_idle());
    f.expect_serving();
}

TEST(ApiServer, DripFeedEndsAtTheDeadline) {
    ApiLimits limits;
    // The read timeout is set longer than the request deadline, so the two limits can be told
    // apart.
    limits.read_timeout = 1000ms;
    limits.request_deadline = 300ms;
    Fixture f(limits);
    RawConnection c(f.port());
    auto start = std::chrono::steady_clock::now();
    std::string answer;
    // Each byte comes before the read time-out, so only the deadline can end this.
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        if (!c.send("X")) break;
        answer = c.read_all(50ms);
    }
    EXPECT_EQ(RawConnection::parse(answer).status, 400) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    f.expect_serving();
}

// Waits until the server holds `n` slots.
bool wait_live(const Fixture& f, size_t n) {
    // Polls each millisecond for up to 3 s, then reports whether the count matches.
    auto until = std::chrono::steady_clock::now() + 3000ms;
    while (f.server->live_connections() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return f.server->live_connections() == n;
}

// True when the server closed the connection (with nothing sent) within a short wait.
bool closed_unanswered(RawConnection& c) { return c.read_all(2000ms).empty() && !c.silent_for(0ms); }

TEST(ApiServer, SlowSendersGiveTheirSlotsToNewConnectionsOldestFirst) {
    ApiLimits limits;
    limits.read_timeout = 5000ms;
    limits.request_deadline = 5000ms;
    // Long limits keep the slow clients from timing out by themselves, so only eviction can close
    // them.
    Fixture f(limits);
    // Eight slow clients fill every slot: some still in their head, some in their body.
    std::vector<std::unique_ptr<RawConnection>> slow;
    auto add_slow = [&](int i) {
        slow.push_back(std::make_unique<RawConnection>(f.port()));
        ASSERT_TRUE(slow.back()->connected());
        // Odd-numbered clients stop inside the head; even-numbered ones send a full head promising
        // 9 body bytes and then send 1.
        ASSERT_TRUE(slow.back()->send(i % 2 ? "GET /v1/seg/a HTTP/1.1\r\nHo"
                                            : f.fill("POST /v1/ops/echo HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n"
                                                     "Content-Length: 9\r\n\r\n{")));
        // Accepted in order: the server's idea of "oldest" is this one's.
        ASSERT_TRUE(wait_live(f, std::min<size_t>(slow.size(), 8)));
    };
    for (int i = 0; i < 8; ++i) add_slow(i);
    if (::testing::Test::HasFatalFailure()) return;

    // Two more slow ones and then the user: each takes the slot of the oldest slow one left.
    add_slow(8);
    add_slow(9);
    if (::testing::Test::HasFatalFailure()) return;
    f.expect_serving();
    // Clients 8 and 9 took the slots of clients 0 and 1, and the user's request took client 2's.
    // That leaves 0 to 2 closed with no answer and clients 3 to 9, seven in all, still open.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(closed_unanswered(*slow[i])) << i;
    for (size_t i = 3; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->silent_for(50ms)) << i << " was closed too";
    // The user's slot came back when its answer ended; the seven slow ones left hold theirs.
    EXPECT_EQ(f.server->live_connections(), slow.size() - 3);

    // Destroying the clients closes their sockets, which lets the server end those requests and
    // free every slot.
    slow.clear();
    EXPECT_TRUE(f.wait_idle());
    f.expect_serving();
}

TEST(ApiServer, NinthConnectionGets503WhileEverySlotIsServing) {
    Fixture f;
    std::vector<std::unique_ptr<RawConnection>> held;
    // Eight requests held inside the wait handler are whole requests being served, not slow
    // senders, so none of them may be evicted.
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawConnection>(f.port()));
        ASSERT_TRUE(held.back()->send(f.fill(get("/v1/wait"))));
    }
    auto until = std::chrono::steady_clock::now() + 3000ms;
    while (f.waiting < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(f.waiting, 8);

    // A whole request being answered is never cut off for a newcomer.
    RawAnswer ninth = f.send(get("/v1/seg/a"));
    EXPECT_EQ(ninth.status, 503);
    EXPECT_EQ(message_of(ninth), "Too many requests.");
    EXPECT_EQ(ninth.headers["Connection"], "close");

    // Setting release lets every held handler return "done", so each held client gets 200.
    f.release = true;
    for (auto& c : held) EXPECT_EQ(c->answer().status, 200);
    EXPECT_TRUE(f.wait_idle());
    f.expect_serving();
}

// The starter fails its first nine calls. Nine is more than the eight slots, so if a failed start
// kept its slot, later requests could not reach a free one.
TEST(ApiServer, ThreadThatCannotStartReleasesItsSlot) {
    std::atomic<int> calls{0};
    ThreadStarter flaky = [&calls](std::function<void()> work) {
        // The tenth call starts a real detached thread, which serves expect_serving below.
        if (calls++ < 9) return false;
        std::thread(std::move(work)).detach();
        return true;
    };
    // Empty limits leave the server defaults in place.
    Fixture f({}, flaky);
    // More failures than there are slots: each answers 503 and gives its slot back.
    for (int i = 0; i < 9; ++i) {
        RawAnswer a = f.send(get("/v1/seg/a"));
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(message_of(a), "Too many requests.");
    }
    EXPECT_EQ(f.server->live_connections(), 0u);
    f.expect_serving();
}

TEST(ApiServer, WrongTokenNeverReachesAHandler) {
    Fixture f;
    // No token, a wrong 48-character token, an empty bearer value, and the right token with a
    // wrong Host port.
    for (const std::string& headers :
         {std::string(H), std::string(H) + "Authorization: Bearer " + std::string(48, '0') + "\r\n",
          std::string(H) + "Authorization: Bearer \r\n", std::string("Host: localhost:1\r\n") + A}) {
        EXPECT_NE(f.send(get("/v1/seg/a", headers)).status, 200) << headers;
    }
    // None of the refused requests reached the counting route; the single good request afterwards
    // raises the count to exactly 1.
    EXPECT_EQ(f.handled.load(), 0);
    f.expect_serving();
    EXPECT_EQ(f.handled.load(), 1);
}

TEST(ApiServer, EmptyTokenMatchesNothing) {
    // A bare config with only the operations route; an empty token must refuse even a bearer
    // scheme with nothing or only spaces after it.
    ApiServerConfig config;
    config.token = [] { return std::string(); };
    config.routes.push_back(ops_route(fake_op));
    auto server = ApiServer::listen(std::move(config));
    ASSERT_TRUE(server);
    for (const char* auth : {"", "Authorization: Bearer \r\n", "Authorization: Bearer  \r\n"}) {
        std::string request = "POST /v1/ops/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*server)->port()) +
                              "\r\n" + auth + "\r\n";
        EXPECT_EQ(exchange((*server)->port(), request).status, 401) << auth;
    }
}

// The lan flag is read through the lambda on every request, so flipping it takes effect with no
// restart. A LAN Host still needs the right port, and loopback names keep working.
TEST(ApiServer, TokenAndLanFlagAreReadForEveryRequest) {
    Fixture f;
    EXPECT_EQ(f.send(get("/v1/seg/a", std::string("Host: 192.168.7.9:{P}\r\n") + A)).status, 403);
    f.lan = true;
    EXPECT_EQ(f.send(get("/v1/seg/a", std::string("Host: 192.168.7.9:{P}\r\n") + A)).status, 200);
    EXPECT_EQ(f.send(get("/v1/seg/a", std::string("Host: 192.168.7.9:1\r\n") + A)).status, 403);
    EXPECT_EQ(f.send(get("/v1/seg/a")).status, 200);  // loopback names still count
}

TEST(ApiServer, ReferenceTextNeedsNoToken) {
    Fixture f({}, {}, true);
    // The query is ignored, and the reference is served as plain text with no token.
    RawAnswer a = f.send(get("/llms.txt?x=1", H));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "# the reference\n");
    EXPECT_EQ(f.send(get("/llms.txt", "")).status, 403);  // the Host check still comes first
    // Only the exact path skips the token. The trailing slash falls through to the token check,
    // and a different case or POST gets 404.
    EXPECT_EQ(f.send(get("/llms.txt/", H)).status, 401);
    EXPECT_EQ(f.send(get("/LLMS.txt")).status, 404);
    EXPECT_EQ(f.send(post("/llms.txt", "")).status, 404);
}

TEST(ApiServer, StopEndsTheAcceptLoop) {
    Fixture f;
    uint16_t port = f.port();
    f.expect_serving();
    auto start = std::chrono::steady_clock::now();
    // stop must return within a second, and the port then takes no new connections.
    f.server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    RawConnection c(port);
    EXPECT_FALSE(c.connected());
}

TEST(ApiServer, ListenFailureSaysWhatFailed) {
    Fixture f;
    ApiServerConfig config;
    // Asking for the port the fixture already holds makes the second listen fail; `code` receives
    // the socket error and the message names the address and says it is in use.
    config.port = f.port();
    int code = 0;
    auto second = ApiServer::listen(std::move(config), &code);
    ASSERT_FALSE(second);
    EXPECT_EQ(code, EADDRINUSE);
    EXPECT_NE(second.error().find("127.0.0.1:" + std::to_string(f.port())), std::string::npos) << second.error();
    EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
}

TEST(ApiServer, PrivatePeerFilter) {
    struct Case {
        const char* address;
        bool allowed;
    };
    // Allowed: 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10, ::1, fc00::/7 and
    // fe80::/10. The rows at each range's edge fix the boundaries. IPv4-mapped IPv6 addresses are
    // judged by their IPv4 part, while the IPv4-compatible "::a.b.c.d" form, the unspecified
    // addresses and text that is not an address are refused.
    for (Case c : std::initializer_list<Case>{
             {"127.0.0.1", true},        {"127.255.0.9", true},      {"10.0.0.1", true},
             {"172.16.0.1", true},       {"172.31.255.255", true},   {"172.32.0.1", false},
             {"172.15.255.255", false},  {"192.168.1.1", true},      {"192.169.1.1", false},
             {"169.254.3.4", true},      {"100.64.0.0", true},       {"100.127.255.255", true},
             {"100.128.0.0", false},     {"100.63.255.255", false},  {"8.8.8.8", false},
             {"0.0.0.0", false},         {"::1", true},              {"::", false},
             {"fc00::1", true},          {"fdff::1", true},          {"fe80::1", true},
             {"febf::1", true},          {"fec0::1", false},         {"2001:db8::1", false},
             {"::ffff:10.0.0.1", true},  {"::ffff:8.8.8.8", false},  {"::1.2.3.4", false},
             {"::10.0.0.1", false},      {"not an address", false},
         }) {
        EXPECT_EQ(is_private_peer(c.address), c.allowed) << c.address;
    }
}

TEST(ApiServer, PercentDecode) {
    // The second argument turns '+' into a space; an escaped "%2B" still decodes to '+'. Decoding
    // fails on a lone or truncated escape, on a non-hex digit, and on escapes whose bytes are not
    // valid UTF-8, such as a lone "%e9" or an unfinished "%C3".
    EXPECT_EQ(percent_decode("a%41%62+c", false), "aAb+c");
    EXPECT_EQ(percent_decode("a+c", true), "a c");
    EXPECT_EQ(percent_decode("%2B", true), "+");
    EXPECT_EQ(percent_decode("", true), "");
    for (const char* bad : {"%", "%4", "a%g0", "%e9", "%C3"}) EXPECT_FALSE(percent_decode(bad, false)) << bad;
}

}  // namespace
}  // namespace qvn
