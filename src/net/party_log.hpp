#pragma once
// The Watch Party's log: while this PC records and takes part in the party, each settled shared
// view goes into its room log as a "party" record; every member's records are gathered per
// recording, on this PC's clock, into the lists the recording view, the export and the debrief
// video read.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

// {"t_us", "by", "shared"}: "t_us" and the view's "at_us" on this PC's clock.
struct PartyLogEntry {
    int64_t t_us = 0;
    std::string by;  // the member whose log holds the record
    Json shared;
};

// The record {"k":"party","set","t_us","shared"} in this PC's log of the session's room, when
// there is a recording session and the party is on. The session lock is released before the
// party lock is taken.
void append_party_record(App& app, int64_t t_us);

// Recording id -> its entries from every log of the list, sorted by "t_us"; equal times keep the
// order of the list (this PC's log first).
std::map<std::string, std::vector<PartyLogEntry>> party_log_entries(const std::vector<MemberDigest>& digests);

// {"t_us","by","set","at_us","playing","rate"}; a key the view lacks is null.
Json watch_entry_json(const PartyLogEntry& entry);
Json watch_list_json(const std::vector<PartyLogEntry>& entries);

}  // namespace qvn::net
