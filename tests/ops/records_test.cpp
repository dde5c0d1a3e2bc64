/*
 * Checks the helpers behind the operations with no App running, on plain JSON values and structs.
 * The export readers, the op log argument text and the two text cleaners take a value and return a
 * result or a refusal; the state value helpers turn recording views into size samples, share
 * fields, key prefixes, unsent byte counts and visible board cards. retry_records is pulled one
 * record at a time through next until it answers empty.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "ops/records.hpp"
#include "ops/state_values.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(ExportReaders, TakeNamesAndTheOneKeyNullObjectOnly) {
    EXPECT_EQ(*read_export_quality(Json("light")), Quality::light);
    // A quality may also come as an object whose only key is the name, with a null value; names
    // are case-sensitive, and a second key, a non-null value, an empty object, a number or null is
    // refused.
    EXPECT_EQ(*read_export_quality(Json{{"light", nullptr}}), Quality::light);
    for (Json bad : {Json("Light"), Json("high"), Json{{"light", 1}}, Json{{"light", nullptr}, {"standard", nullptr}},
                     Json::object(), Json(0), Json(nullptr)})
        EXPECT_FALSE(read_export_quality(bad).ok()) << bad.dump();
    EXPECT_EQ(*read_export_kind(Json("debrief_video")), Kind::debrief_video);
    // The quality name light is not a kind.
    EXPECT_FALSE(read_export_kind(Json("light")).ok());
}

TEST(OpLogArgs, ShowsTextValuesOfTheFiveKeysInOrder) {
    EXPECT_EQ(op_log_args(Json{{"set", "2026-10-19 21-30-00"}, {"room", "0123abcd"}}),
              " room 0123abcd set 2026-10-19 21-30-00");
    // In these cases a text value of up to 20 characters shows whole and a longer one only its
    // first 10.
    EXPECT_EQ(op_log_args(Json{{"id", std::string(64, 'f')}}), " id ffffffffff");
    EXPECT_EQ(op_log_args(Json{{"id", std::string(20, 'e')}}), " id " + std::string(20, 'e'));
    // Non-text values are skipped and code and token never show, so nothing is written here.
    EXPECT_EQ(op_log_args(Json{{"id", 5}, {"code", "qvn-x"}, {"token", "t"}}), "");
    EXPECT_EQ(op_log_args(Json("room")), "");
    // Characters, not bytes: 21 three-byte characters stand as their first 10.
    std::string wide;
    for (int i = 0; i < 21; ++i) wide += "\u3042";
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "\u3042";
    EXPECT_EQ(op_log_args(Json{{"plugin", wide}}), " plugin " + ten);
}

TEST(CleanText, KeepsAllowedBreaksDropsHiddenAndLongMarkRuns) {
    // With note_allows, tab and newline stay while carriage return, the zero-width space, the
    // direction override and the byte-order mark go; without it tab and newline go too.
    EXPECT_EQ(clean_text("a\tb\nc\rd\u200be\u202ef\ufeff", 4000, note_allows), "a\tb\ncdef");
    EXPECT_EQ(clean_text("a\tb\n", 4000), "ab");
    // A run of five combining accents on one letter is cut to three.
    EXPECT_EQ(clean_text("e\u0301\u0301\u0301\u0301\u0301x", 4000), "e\u0301\u0301\u0301x");
    std::string many(5000, 'v');
    // The 4000-character limit applies after the two dropped characters are removed, leaving 4000
    // v's.
    EXPECT_EQ(clean_text("\u200b\u200b" + many, 4000), std::string(4000, 'v'));
}

TEST(CleanLogText, DropsControlCharactersAndCutsAfterTheRest) {
    EXPECT_EQ(clean_log_text("one\r\ntwo\x7f\u0085three", 300), "onetwothree");
    // The cut comes after dropping, so ten newlines then abc with a limit of 2 give ab.
    EXPECT_EQ(clean_log_text(std::string(10, '\n') + "abc", 2), "ab");
    // The limit counts characters: each é is two bytes, yet été cut to 2 gives ét.
    EXPECT_EQ(clean_log_text("\u00e9t\u00e9", 2), "\u00e9t");
}

TEST(StateValues, SizeSamplesNeedIntegers) {
    Json views = Json::array({
        {{"progress", {{"total", 10}}}, {"start_us", 100}, {"end_us", 300}},
        {{"progress", {{"total", 10}}}, {"start_us", 100}, {"end_us", 1.0e15}},
        {{"progress", {{"total", -1}}}, {"start_us", 100}, {"end_us", 300}},
        {{"progress", {{"total", 0}}}, {"start_us", 100}, {"end_us", 300}},
        {{"progress", {{"total", 5}}}, {"start_us", 300}, {"end_us", 300}},
    });
    auto samples = recording_size_samples(views);
    // Two of the five views give no sample; of the three, only the first view's (10, 200) is
    // usable, 200 being 300 - 100.
    EXPECT_EQ(samples.size(), 3u);
    EXPECT_THAT(usable_size_samples(samples), ElementsAre(std::pair<uint64_t, int64_t>{10, 200}));
}

TEST(StateValues, ShareFieldsAndKeyPrefixes) {
    Json views = Json::array({{{"progress", {{"have", 0}}}, {"events", {"a/1"}}},
                              {{"progress", {{"have", 2}}}, {"events", {"b/1", 3, "b/2"}}}});
    // Only views with a nonzero have contribute, and the number 3 among their events is skipped.
    EXPECT_THAT(state_share_fields(views), ElementsAre("b/1", "b/2"));
    std::map<std::string, uint64_t> have{{"set1/abc/v", 3}, {"set1/abc/m", 0}, {"loose", 5}, {"set2/x/m", 0}};
    // Only set1 comes back: set2's one key counts 0 and loose has no slash.
    EXPECT_THAT(collect_key_prefixes({have}), ElementsAre("set1"));
}

TEST(StateValues, UnsentBytesCountsMissingMembersWithinTheHour) {
    std::string me(64, 'a');
    int64_t now = 10'000'000'000;
    auto view = [&](Json player, int64_t end) {
        return Json{{"live", false}, {"end_us", end}, {"players", Json::array({player})}};
    };
    std::vector<std::string> members{"m1", "m2"};
    Json mine{{"owner", me}, {"total", 1000}, {"verified_by", {"m1"}}};
    // Each member who has not verified this PC's player adds its total: with m1 verified only m2
    // adds 1000; with none verified, 2 × 1000 = 2000.
    EXPECT_EQ(unsent_bytes(Json::array({view(mine, now)}), me, members, now), 1000u);
    Json unverified{{"owner", me}, {"total", 1000}};
    EXPECT_EQ(unsent_bytes(Json::array({view(unverified, now)}), me, members, now), 2000u);
    EXPECT_EQ(unsent_bytes(Json::array({view(unverified, now - 3'599'999'999)}), me, members, now), 2000u);
    // An end 3'599'999'999 µs ago still counts; one exactly an hour (3'600'000'000 µs) ago does
    // not.
    EXPECT_EQ(unsent_bytes(Json::array({view(unverified, now - 3'600'000'000)}), me, members, now), 0u);
    Json floating{{"live", false}, {"end_us", 1.0e10}, {"players", Json::array({unverified})}};
    EXPECT_EQ(unsent_bytes(Json::array({floating}), me, members, now), 0u);
    Json huge{{"owner", me}, {"total", UINT64_MAX}};
    // Two missing members at UINT64_MAX would overflow; the sum stops at UINT64_MAX.
    EXPECT_EQ(unsent_bytes(Json::array({view(huge, now)}), me, members, now), UINT64_MAX);
}

TEST(StateValues, BoardCardsGoOnlyWhenGoneIsTrue) {
    Json cards = Json::array({{{"id", 1}, {"gone", true}}, {{"id", 2}, {"gone", false}}, {{"id", 3}, {"gone", "yes"}},
                              {{"id", 4}}});
    // Only card 1, with gone true, is dropped; false, the string yes and a missing gone all keep
    // their card.
    Json kept = visible_board_cards(cards);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["id"], 2);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

RecordingPlayer retry_player(const std::string& owner) {
    RecordingPlayer p;
    p.owner = owner;
    return p;
}

TEST(RetryRecords, OnePerPartTheExtensionAnalyses) {
    const std::string set = "2026-10-19 21-30-00", a(64, 'a'), b(64, 'b');
    RoomRecording recording{set, {retry_player(a), retry_player(b)}};
    Digest more = new_digest();
    more.chosen[set] = 4;
    Digest fewer = new_digest();
    fewer.chosen[set] = 2;
    std::vector<MemberDigest> digests{{a, std::make_shared<const Digest>(fewer), 0},
                                      {b, std::make_shared<const Digest>(more), 0}};

    const std::string whole = "apex-matches@2.4.0/44136fa355b3/";
    // For apex-matches only one job is made, for b, whose digest chose 4 in this set against a's
    // 2; next then answers empty on every further call.
    RetryRecords records = retry_records(whole, recording, digests);
    auto first = records.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(string_field(*first, "k"), "job");
    EXPECT_EQ(string_field(*first, "state"), "retry");
    EXPECT_EQ(string_field(*first, "job"), whole + set + "/" + b);
    EXPECT_TRUE(int_field(*first, "t_us"));
    EXPECT_FALSE(records.next());
    EXPECT_FALSE(records.next());

    // apex-kills makes one job per player, in the recording's order: a, then b.
    RetryRecords every = retry_records("apex-kills@2.5.0/44136fa355b3/", recording, digests);
    EXPECT_EQ(string_field(*every.next(), "job"), "apex-kills@2.5.0/44136fa355b3/" + set + "/" + a);
    EXPECT_EQ(string_field(*every.next(), "job"), "apex-kills@2.5.0/44136fa355b3/" + set + "/" + b);
    EXPECT_FALSE(every.next());
}

}  // namespace
}  // namespace qvn
