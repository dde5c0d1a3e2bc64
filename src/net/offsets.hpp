#pragma once
// How far each member's corrected clock runs from ours: pings in the sync rounds give samples of
// round trip and offset; the sample with the shortest round trip among the last 8 since the last
// time-server measurement is published in the member's peer entry and as an "offset" record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/peer_table.hpp"

namespace qvn::net {

struct OffsetSample {
    int64_t rtt_us = 0;
    int64_t offset_us = 0;  // member's corrected clock minus ours
    uint64_t epoch = 0;     // the clock's measurement count when the ping was sent
};

inline constexpr size_t max_offset_samples = 8;
// A member claiming a clock further off than this is not believed.
inline constexpr int64_t max_member_offset_us = 315'576'000'000'000;  // ten years
inline constexpr std::string_view ping_not_answered = "the other app closed the connection without answering a ping";

// Drops samples of an older measurement, adds `fresh`, keeps the last 8, and chooses the smallest
// by (rtt, offset, epoch), the older of equal ones. (rtt_us, offset_us) or none.
std::optional<std::pair<int64_t, int64_t>> choose_offset_sample(std::vector<OffsetSample>& samples,
                                                               std::optional<OffsetSample> fresh, uint64_t epoch);

// The offset of one ping: none when the arithmetic would overflow or the offset is absurd.
std::optional<int64_t> ping_offset_us(int64_t member_us, int64_t rtt_us, int64_t send_us);

// One ping step of a sync round; the error fails the round.
asio::awaitable<Status> ping_member(std::shared_ptr<PeerNet> net, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                    std::string room, std::vector<OffsetSample>& samples);

}  // namespace qvn::net
