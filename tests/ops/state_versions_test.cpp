/*
 * Tests the versioned state answers: list_diff, which compares two lists of keyed items into an
 * upsert list plus a new order when the ids move, StateHistory, which numbers each answer and
 * replies with either the full state or the keys changed since a version it still holds, and the
 * state operation that exposes this. The History fixture keeps one StateHistory for a whole test,
 * so every answer raises the version and later pulls are compared with earlier entries. Events and
 * recording sets travel as shared lists beside the state object, and the tests check both
 * comparing them by identity and by content.
 */
#include <gmock/gmock.h>

#include "ops/state_versions.hpp"
#include "support.hpp"

namespace qvn::testing {
namespace {

// Wraps the events in a shared const list, the form StateSnapshot carries; passing the same object
// again lets the history skip comparing them.
EventList event_list(std::vector<Json> events) { return std::make_shared<const std::vector<Json>>(std::move(events)); }

// Changing have keeps the id but makes the item differ, which is how the tests produce a change in
// place.
Json set_item(std::string id, int have = 0) { return Json{{"id", std::move(id)}, {"progress", {{"have", have}}}}; }

// Upsert holds items that are new or whose content changed, order appears only when the id
// sequence differs, so a removal shows only through order; an old value that is no array counts as
// empty, ids compare by kind so 1 and 1.0 differ, and an item without the key has a null id.
TEST(ListDiff, UpsertsNewAndChangedItemsAndOrderOnlyWhenTheIdsMove) {
    const Json a = set_item("a"), b = set_item("b"), c = set_item("c");
    struct Case {
        const char* what;
        Json old_list, new_list, expected;
    };
    const Case cases[] = {
        {"nothing changed", Json{a, b}, Json{a, b}, Json{{"upsert", Json::array()}}},
        {"added", Json{a, b}, Json{a, b, c}, Json{{"upsert", {c}}, {"order", {"a", "b", "c"}}}},
        {"removed", Json{a, b, c}, Json{a, c}, Json{{"upsert", Json::array()}, {"order", {"a", "c"}}}},
        {"changed in place", Json{a, b}, Json{a, set_item("b", 5)}, Json{{"upsert", {set_item("b", 5)}}}},
        {"swapped", Json{a, b}, Json{b, a}, Json{{"upsert", Json::array()}, {"order", {"b", "a"}}}},
        {"old not a list", Json("x"), Json{a}, Json{{"upsert", {a}}, {"order", {"a"}}}},
        {"1 and 1.0 are different ids", Json{{{"id", 1}}}, Json{{{"id", 1.0}}},
         Json{{"upsert", {{{"id", 1.0}}}}, {"order", {1.0}}}},
        {"missing id is null", Json::array(), Json{{{"x", 1}}}, Json{{"upsert", {{{"x", 1}}}}, {"order", {nullptr}}}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same_value(list_diff(c.old_list, c.new_list, "id"), c.expected))
            << c.what << ": " << to_json_text(list_diff(c.old_list, c.new_list, "id"));
}

class History : public ::testing::Test {
protected:
    // A since of nullopt asks for the full state; any other value asks for a change list against
    // that version.
    Json answer(Json state, EventList events, std::optional<uint64_t> since) {
        return history_.answer(StateSnapshot{std::move(state), std::move(events)}, since);
    }
    StateHistory history_;
    // One event list object shared by every call in a test, so the history sees the identical
    // pointer and treats the events as unchanged.
    EventList events_ = event_list({Json{{"key", "m/1"}, {"text", "hi"}}});
};

// The first pull is version 1 and carries the full state with events; pulling the same state since
// 1 gives version 2 with nothing changed; then the clock moves and the sets swap, so only now_us
// and an order-only sets diff appear.
TEST_F(History, SequenceOfPulls) {
    const Json state{{"name", "A"}, {"now_us", 1}, {"sets", {set_item("a"), set_item("b")}}};

    Json first = answer(state, events_, std::nullopt);
    EXPECT_EQ(first["version"], 1);
    EXPECT_EQ(first["full"]["events"], Json::array({{{"key", "m/1"}, {"text", "hi"}}}));
    EXPECT_EQ(first["full"]["name"], "A");

    Json same = answer(state, events_, 1);
    EXPECT_TRUE(same_value(same, Json{{"version", 2}, {"since", 1}, {"changed", Json::object()}})) << same.dump();

    Json later = state;
    later["now_us"] = 2;
    later["sets"] = Json{set_item("b"), set_item("a")};
    Json swapped = answer(later, events_, 2);
    EXPECT_TRUE(same_value(swapped["changed"], Json{{"now_us", 2},
                                                    {"sets", {{"upsert", Json::array()}, {"order", {"b", "a"}}}}}))
        << swapped.dump();

    // The same events in a new list object are sent as an empty change, not compared.
    Json rebuilt = answer(later, event_list(*events_), 3);
    EXPECT_TRUE(same_value(rebuilt["changed"], Json{{"events", {{"upsert", Json::array()}}}})) << rebuilt.dump();

    // A key that disappears is not reported; a key that appears is.
    Json fewer{{"now_us", 2}, {"sets", later["sets"]}, {"extra", true}};
    // This is the fifth answer of the test, hence version 5; the missing name key is not listed
    // while the new extra key is.
    Json dropped = answer(fewer, event_list(*events_), 4);
    EXPECT_TRUE(same_value(dropped["changed"], Json{{"events", {{"upsert", Json::array()}}}, {"extra", true}}))
        << dropped.dump();
    EXPECT_EQ(dropped["version"], 5);
}

// Five answers issue versions 1 to 5 and only the last four stay held; since 1 and since 99
// therefore get full answers as versions 6 and 7, while since 4 is still held and gets a change
// list as version 8.
TEST_F(History, VersionsOutsideTheLastFourGiveAFullAnswer) {
    for (int i = 0; i < 5; ++i) answer(Json{{"n", i}}, events_, std::nullopt);
    EXPECT_TRUE(answer(Json{{"n", 9}}, events_, 1).contains("full"));   // fell out of the history
    EXPECT_TRUE(answer(Json{{"n", 9}}, events_, 99).contains("full"));  // never issued
    Json kept = answer(Json{{"n", 9}}, events_, 4);
    EXPECT_TRUE(same_value(kept, Json{{"version", 8}, {"since", 4}, {"changed", {{"n", 9}}}})) << kept.dump();
}

TEST_F(History, AValueOfAnotherKindIsAChange) {
    // 1 and 1.0 differ in kind, so the value counts as changed, the same rule that keeps list ids
    // apart.
    answer(Json{{"limit", 1}}, events_, std::nullopt);
    Json changed = answer(Json{{"limit", 1.0}}, events_, 1);
    EXPECT_TRUE(same_value(changed["changed"], Json{{"limit", 1.0}})) << changed.dump();
}

// The snapshot hands the recording views out as a shared list: the same object is unchanged
// without a look, an equal new one is unchanged too, and the full answer carries it as "sets".
TEST_F(History, ASharedSetsListIsComparedByIdentityThenByContent) {
    auto sets = [](Json list) { return std::make_shared<const Json>(std::move(list)); };
    // The state object here has no sets key; the sets arrive only as the SetList beside it.
    auto pull = [&](SetList list, std::optional<uint64_t> since) {
        return history_.answer(StateSnapshot{Json{{"name", "A"}}, events_, std::move(list)}, since);
    };
    const SetList first = sets(Json{set_item("a"), set_item("b")});
    Json full = pull(first, std::nullopt);
    EXPECT_EQ(to_json_text(full["full"]),
              to_json_text(Json{{"events", *events_}, {"name", "A"}, {"sets", *first}}));

    EXPECT_EQ(pull(first, 1)["changed"], Json::object());
    EXPECT_EQ(pull(sets(*first), 2)["changed"], Json::object());  // rebuilt but equal
    // Only b's progress changed, so the sets diff is an upsert of b alone with no order.
    Json changed = pull(sets(Json{set_item("a"), set_item("b", 7)}), 3)["changed"];
    EXPECT_TRUE(same_value(changed, Json{{"sets", {{"upsert", {set_item("b", 7)}}}}})) << changed.dump();

    // Against an older entry that held "sets" in its object, as the tests above build them.
    answer(Json{{"name", "A"}, {"sets", *first}}, events_, std::nullopt);
    // This is version 6, compared with entry 5, which held sets inside its object; an equal
    // SetList still counts as unchanged.
    EXPECT_EQ(pull(first, 5)["changed"], Json::object());
    // state_with_events merges the events and the SetList into the state object, giving exactly
    // the payload of the first full answer.
    EXPECT_EQ(state_with_events(StateSnapshot{Json{{"name", "A"}}, events_, first}), full["full"]);
}

class StateOperation : public OpsFixture {};

TEST_F(StateOperation, SinceThatIsNotAWholeNumberFromZeroGivesTheFullStateWithANewVersion) {
    // Null, a negative, a fraction, a float kind even when whole, and a text all fall back to a
    // full answer with an unsigned version.
    for (const Json& since : {Json(nullptr), Json(-1), Json(1.5), Json(1.0), Json("5")}) {
        auto result = run("state", Json{{"since", since}});
        auto* value = std::get_if<Json>(&result);
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(value->contains("full") && (*value)["version"].is_number_unsigned()) << since.dump();
        EXPECT_TRUE((*value)["full"].contains("events"));
    }
}

// The first pull with a null since fixes a version; a plain pull with no since key must not move
// the counter, shown by the next pull since that version coming back as exactly version plus one.
TEST_F(StateOperation, PlainStateHasNoVersionAndLeavesTheCounterAlone) {
    auto first = std::get<Json>(run("state", Json{{"since", nullptr}}));
    const uint64_t version = first["version"].get<uint64_t>();
    auto plain = std::get<Json>(run("state", Json::object()));
    EXPECT_FALSE(plain.contains("full"));
    EXPECT_EQ(plain["version"], "0.65.0");  // the build's version, not a state version
    EXPECT_TRUE(plain.contains("events") && plain.contains("sets") && plain.contains("party"));
    auto next = std::get<Json>(run("state", Json{{"since", version}}));
    EXPECT_EQ(next["version"], version + 1);
    EXPECT_EQ(next["since"], version);
    ASSERT_TRUE(next.contains("changed"));
    // Between two pulls of an idle PC only the clock moves.
    for (const auto& [key, value] : next["changed"].items()) EXPECT_THAT(key, ::testing::AnyOf("now_us", "clock"));
}

}  // namespace
}  // namespace qvn::testing
