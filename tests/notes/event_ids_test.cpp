#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "base/values.hpp"
#include "notes/events.hpp"
#include "roomlog/log.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

TEST(EventIds, StrictRule) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t now, last, want;
    };
    for (auto c : std::vector<Case>{{10, 5, 10}, {10, 10, 11}, {10, 50, 51}, {-3, -9, -3}, {5, max, max}, {max, max - 1, max}})
        EXPECT_EQ(next_strict_id(c.now, c.last), c.want) << c.now << " " << c.last;
}

TEST(EventIds, RiseStrictlyAcrossThreadsAndPassTheLog) {
    test::TempDir dir("qvn-ids");
    App app(SigningKey::generate());
    app.data_dir = dir.path;

    // An event already in the log with an id far in the future (a clock that stepped back since).
    const int64_t future = corrected_now_us() + 3'600'000'000;
    ASSERT_TRUE(append_room_record(app, "r1", make_event_record(future, "note", "old", Json::object(), nullptr)));

    constexpr int threads = 4, each = 200;
    std::vector<std::vector<int64_t>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) got[t].push_back(next_event_id(app, "r1"));
        });
    for (auto& w : workers) w.join();

    std::set<int64_t> all;
    for (const auto& ids : got) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), size_t(threads * each));
    EXPECT_GT(*all.begin(), future);

    // Another room's log starts from the clock again.
    EXPECT_LT(next_event_id(app, "r2"), future);
}

}  // namespace
}  // namespace qvn
