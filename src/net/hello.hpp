#pragma once
// The hello: who this PC is and what it holds, sent first on every member session and answered
// with the other side's own hello.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/json.hpp"
#include "net/peer_table.hpp"

namespace qvn::net {

inline constexpr size_t hello_name_max_chars = 24;

// {"t":"hello","app","proto","name","room","set","codecs","asks"} plus "have" and "logs" while a
// room is open.
Json build_hello(PeerNet& net);
// {"have","logs"} of the open room (cached for one second), or {} without one.
Json have_logs(PeerNet& net);
// The known codec names of an array, in order; none when it holds none.
std::optional<std::vector<std::string>> read_codecs(const Json& value);
// The hello's protocol number: a non-negative integer's low 32 bits, else 0.
uint32_t hello_proto(const Json& hello);

// Applies a member's hello and gives its protocol number. A sender without a peer entry changes
// nothing here: its name, members and recording are not taken.
uint32_t apply_hello(PeerNet& net, const PublicKey& node, const Json& hello);

// Sends our hello on a new stream (10 s) and applies the answer; the protocol number when applied.
asio::awaitable<std::optional<uint32_t>> exchange_hello(std::shared_ptr<PeerNet> net, PublicKey node,
                                                        std::shared_ptr<quic::PeerConn> conn);

}  // namespace qvn::net
