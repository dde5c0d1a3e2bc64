/*
 * Tests the delayed follow-up that settles a party act. party_follow_up_check sends and appends a
 * record only when the given act is still the party's latest and the party is on, then clears
 * last_act; party_follow_up runs that check after a delay. The fixture plugs the process-wide
 * party_hooks so each send and record becomes a string in a mutex-guarded list. TearDown empties
 * the hooks so later tests see none.
 */
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "app/app.hpp"
#include "ops/window_commands.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Counts what the follow-up sends and records; the hooks are process-wide, so each test unplugs them.
class PartyFollowUp : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<App>(SigningKey::generate());
        party_hooks().send_now = [this](App& app) {
            // The party lock must be free here.
            app.party.with([](PartyState&) {});
            // Hooks may run on follow-up threads, so every access to events_ goes through mutex_.
            std::lock_guard lock(mutex_);
            events_.push_back("send");
        };
        party_hooks().append_record = [this](App&, int64_t t_us) {
            std::lock_guard lock(mutex_);
            events_.push_back("record " + std::to_string(t_us));
        };
    }
    void TearDown() override { party_hooks() = PartyHooks{}; }

    // Marks an act by setting on and stamping last_act with the current monotonic time; a check
    // settles the act only when given this same Instant.
    Instant act(bool on) {
        Instant now = MonoClock::now();
        app_->party.with([&](PartyState& party) {
            party.on = on;
            party.last_act = now;
        });
        return now;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::shared_ptr<App> app_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(PartyFollowUp, SettlesOnlyTheLatestActOfAPartyThatIsOn) {
    Instant first = act(true);
    Instant second = act(true);
    // first is no longer the latest act because second overwrote last_act, so the check declines
    // and nothing is sent.
    EXPECT_FALSE(party_follow_up_check(*app_, first, 1));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(party_follow_up_check(*app_, second, 2));
    // The send comes before the record, and the record carries the time value passed to the check,
    // here 2.
    EXPECT_THAT(events(), ::testing::ElementsAre("send", "record 2"));
    EXPECT_FALSE(app_->party.get().last_act);
    EXPECT_FALSE(party_follow_up_check(*app_, second, 2));  // already settled

    // This act is the latest, but the party is off, so the check declines and the event count
    // stays at two.
    Instant off = act(false);
    EXPECT_FALSE(party_follow_up_check(*app_, off, 3));
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(PartyFollowUp, UnpluggedHooksDoNothing) {
    party_hooks() = PartyHooks{};
    Instant at = act(true);
    // With empty hooks the check still settles the act and returns true, calling nothing.
    EXPECT_TRUE(party_follow_up_check(*app_, at, 1));
}

TEST_F(PartyFollowUp, ABurstGivesOneRecordAfterItsLastAct) {
    // Both acts come before either follow-up wakes, however slow the machine.
    Instant first = act(true);
    Instant second = act(true);
    // The follow-up at 20 ms finds second as the latest act and declines; the one at 40 ms settles
    // it and records 20.
    party_follow_up(app_, first, 10, 20ms);
    party_follow_up(app_, second, 20, 40ms);
    auto deadline = MonoClock::now() + 5s;
    while (events().size() < 2 && MonoClock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_THAT(events(), ::testing::ElementsAre("send", "record 20"));
}

}  // namespace
}  // namespace qvn
