/*
 * Sends each request on a new stream and reads its whole answer. It also keeps counts of requests
 * and their bytes, by direction and kind, under one process-wide mutex, and reads request fields
 * leniently. exchange_request counts each outgoing request before it writes it.
 * request_with_timeout wraps exchange_request with one deadline that every step shares.
 */
#include "net/peer_requests.hpp"

#include "base/saturating.hpp"

#include <algorithm>
#include <mutex>

namespace qvn::net {

// Clamping keeps the urgency within 0..7: priority 3 gives 0, -3 gives 6, and anything above 3 or
// below -4 ends at 0 or 7.
int urgency_for(int priority) { return 3 - std::clamp(priority, -4, 3); }

std::optional<std::string> request_kind(const Json& request) { return string_field(request, "t"); }

std::string text_of(const Json& request, std::string_view key) {
    auto text = string_field(request, key);
    return text ? *text : std::string();
}

bool flag_of(const Json& request, std::string_view key) {
    const Json& value = field(request, key);
    return value.is_boolean() && value.get<bool>();
}

uint64_t count_of(const Json& request, std::string_view key) {
    auto n = uint_field(request, key);
    return n ? *n : 0;
}

namespace {

struct Counters {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, MessageCount>> by_direction;
};

// A function-local static, so the counters are built on first use and shared by every caller in
// the process.
Counters& counters() {
    static Counters c;
    return c;
}

}  // namespace

void count_peer_message(std::string_view direction, const std::optional<std::string>& kind, uint64_t bytes) {
    Counters& c = counters();
    std::lock_guard lock(c.mutex);
    // The cap counts kinds across both directions together. At 64 entries in total, a kind new to
    // this direction goes to "other" even if the other direction already has it, and "other"
    // itself may add one entry past the cap.
    size_t known = 0;
    for (const auto& [dir, kinds] : c.by_direction) known += kinds.size();
    auto& kinds = c.by_direction[std::string(direction)];
    std::string key = kind ? *kind : std::string("?");
    if (!kinds.contains(key) && known >= message_counter_kinds) key = "other";
    MessageCount& n = kinds[key];
    n.count = add_saturating(n.count, 1);
    n.bytes = add_saturating(n.bytes, bytes);
}

std::map<std::string, std::map<std::string, MessageCount>> peer_message_counts() {
    Counters& c = counters();
    std::lock_guard lock(c.mutex);
    return c.by_direction;
}

void reset_peer_message_counts() {
    Counters& c = counters();
    std::lock_guard lock(c.mutex);
    c.by_direction.clear();
}

asio::awaitable<Result<std::string>> exchange_request(std::shared_ptr<quic::PeerConn> conn, Json request,
                                                      quic::Deadline deadline) {
    if (!conn) co_return error("no connection");
    auto opened = co_await conn->open_bi(deadline);
    if (!opened) co_return error(opened.error());
    std::shared_ptr<quic::BiStream> stream = *opened;
    stream->set_priority(urgency_for(request_priority));
    std::string bytes = to_json_text(request);
    // Counted before the write, so a request whose write fails still shows in the "out" totals.
    count_peer_message("out", request_kind(request), bytes.size());
    auto written = co_await stream->write(std::move(bytes), true, deadline);
    if (!written) co_return error(written.error());
    auto answer = co_await stream->read_to_end(answer_limit, deadline);
    if (!answer) co_return error(answer.error());
    co_return std::move(*answer);
}

asio::awaitable<Result<std::string>> request_with_timeout(std::shared_ptr<quic::PeerConn> conn, Json request,
                                                          std::chrono::milliseconds limit) {
    const quic::Deadline deadline = quic::deadline_in(limit);
    auto answer = co_await exchange_request(std::move(conn), std::move(request), deadline);
    // Only a failure seen at or after the deadline becomes request_timed_out; a failure before it
    // keeps its own error text.
    if (!answer && quic::Clock::now() >= deadline) co_return error(std::string(request_timed_out));
    co_return answer;
}

}  // namespace qvn::net
