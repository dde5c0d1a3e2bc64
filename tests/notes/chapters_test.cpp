#include <gtest/gtest.h>

#include "notes/chapters.hpp"

namespace qvn {
namespace {

constexpr int64_t start = 1'000'000'000;

Json mark(double at_s, bool is_start) {
    Json tags = is_start ? Json::array({"match", "start"}) : Json::array({"match"});
    return Json{{"local_us", start + int64_t(at_s * 1e6)}, {"plugin", Json{{"id", "m"}}}, {"end_us", nullptr},
                {"tags", tags}};
}

std::vector<Json> marks(std::vector<double> ends, std::vector<double> starts) {
    std::vector<Json> events;
    for (double e : ends) events.push_back(mark(e, false));
    for (double s : starts) events.push_back(mark(s, true));
    return events;
}

using C = Chapter;

TEST(Chapters, FromMatchMarks) {
    struct Case {
        std::vector<double> ends, starts;
        bool live;
        double length;
        std::vector<Chapter> want;
    };
    std::vector<Case> cases = {
        {{600, 1500}, {30, 700}, false, 0, {C{1, 30, 600}, C{2, 700, 1500}}},
        {{600}, {30, 100}, false, 0, {C{1, 30, 600}}},
        {{600}, {550}, false, 0, {C{1, 0, 600}}},
        {{600, 650}, {560}, false, 0, {C{1, 0, 600}, C{2, 600, 650}}},
        {{600, 600, -5}, {}, false, 0, {C{1, 0, 600}}},
        {{600}, {480}, false, 0, {C{1, 480, 600}}},
        {{600, 1500}, {30, 700, 1600}, true, 2000, {C{1, 30, 600}, C{2, 700, 1500}, C{3, 1600, std::nullopt}}},
        {{600, 1500}, {30, 700, 1600}, true, 1400, {C{1, 30, 600}, C{2, 700, 1500}}},
        {{600}, {30}, true, 900, {C{1, 30, 600}, C{2, 600, std::nullopt}}},
        {{}, {30}, true, 900, {}},
        {{0}, {}, true, 900, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(recording_chapters(marks(c.ends, c.starts), start, c.live, c.length), c.want) << "case " << i;
    }
}

TEST(Chapters, WhatCountsAsAMatchMark) {
    Json good = mark(10, true);
    EXPECT_EQ(match_edge_time(good, true), start + 10'000'000);
    EXPECT_FALSE(match_edge_time(good, false));
    EXPECT_EQ(match_edge_time(mark(10, false), false), start + 10'000'000);

    Json span = good;
    span["end_us"] = start + 20'000'000;
    Json note = good;
    note["plugin"] = nullptr;
    Json untimed = good;
    untimed["local_us"] = 1.5;
    Json other = good;
    other["tags"] = Json::array({"Match", "start"});
    for (const Json& e : {span, note, untimed, other}) {
        EXPECT_FALSE(match_edge_time(e, true)) << e;
        EXPECT_FALSE(match_edge_time(e, false)) << e;
    }
}

TEST(Chapters, NotANumberStartsNeverCount) {
    auto spans = chapters_from_ends({600}, {std::nan(""), 30});
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0], std::make_pair(30.0, 600.0));
}

}  // namespace
}  // namespace qvn
