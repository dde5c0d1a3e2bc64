// Who holds a file and whether the auto pick for it is this PC, from what each PC announced.

#include <gtest/gtest.h>

#include "jobs/runners.hpp"
#include "net/holdings.hpp"

namespace qvn {
namespace {

// Two 64-character member ids: the cases run as b (this PC), and a is the owner of every part and
// the one other member that may be listed.
const std::string a(64, 'a'), b(64, 'b');
const std::string set = "2026-10-19 21-30-00";

// Every part gets tally count {3, 2}. The cases read this as the picture and voice counts a holder
// must reach. With 2 pictures the part is not held; with 9 and 9 it is. An empty end_us marks a
// part still being recorded.
RecordingPlayer part_of(const std::string& owner, std::optional<int64_t> end_us) {
    RecordingPlayer p;
    p.set = set;
    p.owner = owner;
    p.end_us = end_us;
    p.tally.count = {3, 2};
    return p;
}

// The "v" key carries the picture count. The "m" key is added only when a voice count is given, so
// leaving voice empty removes the key rather than storing zero.
HaveTable holding(const RecordingPlayer& p, uint64_t pictures, std::optional<uint64_t> voice) {
    HaveTable table;
    table[net::have_key(p.set, p.owner, "v")] = pictures;
    if (voice) table[net::have_key(p.set, p.owner, "m")] = *voice;
    return table;
}

TEST(RunnerChecks, HoldersAndTheAutoPick) {
    const RecordingPlayer ended = part_of(a, 50), recording = part_of(a, std::nullopt);
    struct Case {
        const char* what;
        RecordingPlayer part;
        HaveTable own;                 // this PC is b
        std::optional<HaveTable> member_a;
        bool a_able;
        std::set<std::string> busy;
        std::vector<Holder> holders;
        bool here;
    };
    // whole matches the tally exactly, with 3 pictures and 2 voice entries; none is an empty
    // table.
    const HaveTable whole = holding(ended, 3, 2), none;
    const Case cases[] = {
        {"nobody holds it", ended, none, none, true, {}, {}, false},
        {"only this PC holds it", ended, whole, std::nullopt, true, {}, {{b, true}}, true},
        {"the recorder holds it too and runs it", ended, whole, whole, true, {}, {{b, true}, {a, true}}, false},
        {"a holder that cannot take work stays a candidate", ended, whole, whole, false, {}, {{b, true}, {a, false}}, true},
        {"a part still being recorded is held by nobody", recording, holding(recording, 3, 2), holding(recording, 3, 2),
         true, {}, {}, false},
        {"a short picture run is no holding", ended, holding(ended, 2, 2), std::nullopt, true, {}, {}, false},
        {"a missing voice key counts as none", ended, holding(ended, 3, std::nullopt), std::nullopt, true, {}, {}, false},
        {"more than enough is a holding", ended, holding(ended, 9, 9), std::nullopt, true, {}, {{b, true}}, true},
        {"a busy PC is left out", ended, whole, std::nullopt, true, {b}, {{b, true}}, false},
    };
    // Each case starts from a fresh context as member b. Member a is added only when the case
    // gives it a table, and a_able says whether a can take work.
    for (const Case& c : cases) {
        RunnerContext context;
        context.member_id = b;
        context.own_table = c.own;
        if (c.member_a) context.members.push_back(MemberHolding{a, *c.member_a, c.a_able});
        context.busy = c.busy;
        // Holders are expected in the order this PC first, then a, each paired with whether it can
        // take work.
        EXPECT_EQ(file_holders(context, c.part), c.holders) << c.what;
        // In these cases the pick lands here only when b holds the part, b is not busy, and a
        // either lacks it or cannot take work.
        EXPECT_EQ(runs_auto_here(context, RoomRecording{set, {c.part}}, c.part), c.here) << c.what;
    }
}

}  // namespace
}  // namespace qvn
