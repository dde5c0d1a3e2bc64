/*
 * Measures throughput to a member. speed_exchange sends a padded speed request in paced slices and
 * times the upload until the first reply bytes arrive, then times the rest of the reply as the
 * download. answer_speed is the member's side: it writes the asked number of zero bytes in paced
 * slices and finishes the stream. run_speed_test blocks its calling thread on a promise while the
 * measurement runs as a runtime task, and measure_speed_task bounds the whole exchange by
 * speed_limit.
 */
#include "net/speed.hpp"

#include <cmath>
#include <future>
#include <limits>

#include <asio/co_spawn.hpp>

#include "app/debug_note.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "net/pacing.hpp"
#include "net/peer_requests.hpp"
#include "net/runtime.hpp"
#include "net/session.hpp"

namespace qvn::net {

namespace {

double rounded_mbps(uint64_t bytes, std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    // Converts bytes to megabits at 125,000 bytes per megabit, and the epsilon floor keeps a zero
    // duration from dividing by zero; for example, 2,500,000 bytes in 0.8 s gives 20 / 0.8 = 25.0.
    const double rate = double(bytes) / 125'000.0 / std::max(seconds, std::numeric_limits<double>::epsilon());
    // Rounds to one decimal, so 12.34 becomes 12.3.
    return std::round(rate * 10.0) / 10.0;  // std::round takes halves away from zero
}

}  // namespace

Json speed_request() {
    // The pad makes the request itself about speed_bytes long, so the upload timing covers that
    // much data; "bytes" tells the member how much to send back.
    return Json{{"t", "speed"}, {"bytes", speed_bytes}, {"pad", std::string(speed_bytes, '0')}};
}

Json speed_result(uint64_t sent, std::chrono::nanoseconds send_time, uint64_t received,
                  std::chrono::nanoseconds receive_time, const PathSummary& path) {
    return Json{{"up_mbps", rounded_mbps(sent, send_time)},
                {"down_mbps", rounded_mbps(received, receive_time)},
                {"rtt_ms", uint64_t(std::max<int64_t>(path.rtt_ms, 0))},
                {"path", path.path}};
}

asio::awaitable<Result<Json>> speed_exchange(App& app, std::shared_ptr<quic::PeerConn> conn, std::string request,
                                             quic::Deadline deadline) {
    auto opened = co_await conn->open_bi(deadline);
    if (!opened) co_return error(opened.error());
    std::shared_ptr<quic::BiStream> stream = *opened;
    count_peer_message("out", std::string("speed"), request.size());

    const Instant t0 = MonoClock::now();
    // Each slice is written and then paced by send_paced, which is given the slice's length and
    // the time its write began.
    for (size_t at = 0; at < request.size(); at += speed_slice) {
        const Instant began = MonoClock::now();
        std::string slice = request.substr(at, speed_slice);
        const uint64_t length = slice.size();
        if (auto written = co_await stream->write(std::move(slice), false, deadline); !written)
            co_return error(written.error());
        co_await send_paced(app, length, false, began);
    }
    // Finishing the send side marks the end of the request for the member before its reply is
    // read.
    if (auto finished = co_await stream->finish(deadline); !finished) co_return error(finished.error());

    // t1 is taken after the first reply bytes arrive, so the upload time includes the member's
    // handling until its first write, and the download time starts there; an empty first read
    // means the member closed without replying.
    auto first = co_await stream->read_some(speed_slice, deadline);
    if (!first) co_return error(first.error());
    if (first->empty()) co_return error(std::string(no_reply));
    const Instant t1 = MonoClock::now();
    uint64_t received = first->size();
    for (;;) {
        auto more = co_await stream->read_some(speed_slice, deadline);
        if (!more) co_return error(more.error());
        // An empty read marks the end of the reply.
        if (more->empty()) break;
        received += more->size();
    }
    const PathSummary path = path_kind(conn.get());
    // The upload size is the full text length of the request, pad included.
    co_return speed_result(request.size(), t1 - t0, received, MonoClock::now() - t1, path);
}

asio::awaitable<std::optional<Json>> measure_speed_task(App& app, std::string member) {
    auto conn = connection_of_member(app, member);
    if (!conn) co_return std::nullopt;
    const Instant started = MonoClock::now();
    // One deadline covers opening, sending and reading.
    const quic::Deadline deadline = quic::deadline_in(speed_limit);
    auto result = co_await speed_exchange(app, conn, to_json_text(speed_request()), deadline);
    if (!result) co_return std::nullopt;
    debug_note(app, started, std::string(member.substr(0, 10)) + ": speed " + to_json_text(*result));
    co_return std::move(*result);
}

std::optional<Json> run_speed_test(App& app, const std::string& member) {
    // Without a connection the answer comes at once, without a trip through the runtime.
    if (!connection_of_member(app, member)) return std::nullopt;
    auto done = std::make_shared<std::promise<std::optional<Json>>>();
    auto answer = done->get_future();
    spawn_peer_task([](App& app, std::string member,
                       std::shared_ptr<std::promise<std::optional<Json>>> done) -> asio::awaitable<void> {
        // The coroutine takes member and the promise by value, so both live in its frame after
        // this call returns; the App stays valid because run_speed_test waits for the result.
        done->set_value(co_await measure_speed_task(app, std::move(member)));
    }(app, member, done));
    // Blocks until the task sets the value; a failed exchange also yields nullopt.
    return answer.get();
}

asio::awaitable<Status> answer_speed(App& app, std::shared_ptr<quic::BiStream> stream, const Json& request) {
    stream->set_priority(urgency_for(background_priority));
    const uint64_t asked = count_of(request, "bytes");
    // A request asking for more than speed_bytes gets no data, only the finish.
    const uint64_t total = asked <= speed_bytes ? asked : 0;
    const quic::Deadline deadline = quic::deadline_in(speed_limit);
    for (uint64_t sent = 0; sent < total;) {
        const size_t length = size_t(std::min<uint64_t>(speed_slice, total - sent));
        const Instant began = MonoClock::now();
        // Only the length matters, so zero bytes are sent.
        if (auto written = co_await stream->write(std::string(length, '\0'), false, deadline); !written)
            co_return written;
        sent += length;
        co_await send_paced(app, length, false, began);
    }
    // The status of the finish is the result.
    co_return co_await stream->finish(deadline);
}

}  // namespace qvn::net
