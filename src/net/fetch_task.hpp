#pragma once
// The tasks that bring a member's recording pieces to this PC, one per track: a fetch task copies
// the pieces of a recording that this PC lacks, checked against their seg records; a live follow
// (live_follow.hpp) keeps a member's live capture arriving. Each is registered under its transfer
// key in running_transfers by its spawner and removes the key when it ends, however it ends.
//
// Failures reach no window: a fetch that fails is noted, a "too slow" one also keeps its member
// from being planned as a source for 60 s, and a later round plans the track again.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/app.hpp"
#include "base/json.hpp"
#include "net/fetch.hpp"
#include "net/holdings.hpp"
#include "quic/endpoint.hpp"

namespace qvn::net {

// Removes its transfer key from running_transfers when it goes.
class RunningTransfer {
public:
    RunningTransfer(std::shared_ptr<App> app, std::string key) : app_(std::move(app)), key_(std::move(key)) {}
    RunningTransfer(const RunningTransfer&) = delete;
    RunningTransfer& operator=(const RunningTransfer&) = delete;
    ~RunningTransfer();

private:
    std::shared_ptr<App> app_;
    std::string key_;
};

// "<set> <owner's first 10> <series> from <from>", the series and from as compact JSON (null when
// missing), the texts empty when missing.
std::string fetch_label(const Json& request);

// Runs fetch_pieces for a history "follow" request planned for `member`, then removes `key`.
asio::awaitable<void> fetch_task(std::shared_ptr<App> app, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                 Json request, ExpectedFiles expected, std::string key, FetchOptions options = {});

}  // namespace qvn::net
