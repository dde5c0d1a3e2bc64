/*
 * Estimates a member's clock offset from pings. ping_member sends one ping, reads the member's
 * 8-byte time and computes an offset with ping_offset_us. choose_offset_sample keeps a short
 * history for the current measurement epoch and picks the sample with the smallest round trip. The
 * chosen offset is stored for the member and written to the room log.
 */
#include "net/offsets.hpp"

#include <tuple>

#include "base/text.hpp"
#include "base/values.hpp"
#include "net/clock.hpp"
#include "net/peer_requests.hpp"
#include "roomlog/records.hpp"

namespace qvn::net {

std::optional<std::pair<int64_t, int64_t>> choose_offset_sample(std::vector<OffsetSample>& samples,
                                                               std::optional<OffsetSample> fresh, uint64_t epoch) {
    // Only samples of the current epoch are kept, so a change of clock measurement starts the
    // history afresh.
    std::erase_if(samples, [&](const OffsetSample& s) { return s.epoch != epoch; });
    if (fresh) {
        fresh->epoch = epoch;
        samples.push_back(*fresh);
        // Past max_offset_samples, the oldest sample at the front is dropped.
        if (samples.size() > max_offset_samples) samples.erase(samples.begin());
    }
    if (samples.empty()) return std::nullopt;
    const OffsetSample* best = &samples.front();
    for (const OffsetSample& s : samples)
        if (std::tie(s.rtt_us, s.offset_us, s.epoch) < std::tie(best->rtt_us, best->offset_us, best->epoch)) best = &s;
    return std::pair{best->rtt_us, best->offset_us};
}

std::optional<int64_t> ping_offset_us(int64_t member_us, int64_t rtt_us, int64_t send_us) {
    // The member's number is anything it sends: checked arithmetic, and no absurd clocks.
    int64_t offset = 0;
    // The member's time is taken as half a round trip after the send. For example, member 5000700,
    // rtt 400 and send 5000000 give 5000500 - 5000000 = 500.
    if (__builtin_sub_overflow(member_us, rtt_us / 2, &offset)) return std::nullopt;
    if (__builtin_sub_overflow(offset, send_us, &offset)) return std::nullopt;
    if (offset > max_member_offset_us || offset < -max_member_offset_us) return std::nullopt;
    return offset;
}

asio::awaitable<Status> ping_member(std::shared_ptr<PeerNet> net, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                    std::string room, std::vector<OffsetSample>& samples) {
    App& app = *net->app;
    const uint64_t epoch0 = clock_measurements();
    const int64_t send_us = corrected_now_us();
    const Instant sent = MonoClock::now();
    Json ping = {{"t", "ping"}};  // a named local: GCC 12 miscompiles initializer lists inside co_await
    auto answer = co_await request_with_timeout(conn, std::move(ping), request_timeout);
    if (!answer) co_return error(answer.error());
    const int64_t rtt_us = std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - sent).count();
    const int64_t answer_us = corrected_now_us();
    if (answer->size() != 8) co_return error(std::string(ping_not_answered));
    uint64_t raw = 0;
    // Byte 7 is shifted in first, so it is the most significant: the eight bytes are read
    // little-endian.
    for (int i = 7; i >= 0; --i) raw = raw << 8 | static_cast<uint8_t>((*answer)[i]);
    const int64_t member_us = static_cast<int64_t>(raw);

    std::optional<OffsetSample> fresh;
    // A measurement that moved the epoch during the round trip would mix two clocks, so that ping
    // adds no fresh sample.
    if (clock_measurements() == epoch0)
        if (auto offset = ping_offset_us(member_us, rtt_us, send_us)) fresh = OffsetSample{rtt_us, *offset, epoch0};
    // The epoch is read again here, so a change clears the older samples even when no fresh sample
    // was taken.
    auto chosen = choose_offset_sample(samples, fresh, clock_measurements());
    if (!chosen) co_return Status{};
    set_peer_offset(app, member, chosen->second);
    const std::string member_text = node_id_of(member);
    (void)append_room_record(app, room, make_offset_record(short_id(member_text), chosen->second, chosen->first, answer_us));
    co_return Status{};
}

}  // namespace qvn::net
