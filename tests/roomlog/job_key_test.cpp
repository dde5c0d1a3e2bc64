/*
 * Checks parse_job_key: the first part is the text before any "@" in the first "/"-separated
 * segment, and the second part is everything after the second "/". A job with fewer than two
 * slashes, or an empty job, gives nullopt.
 */
#include <gtest/gtest.h>

#include "roomlog/job_key.hpp"

namespace qvn {
namespace {

TEST(JobKey, TrackKeys) {
    using Key = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        std::string job;
        Key key;
    };
    std::vector<Case> cases = {
        {"ext@1.2/0123456789ab/2026-01-01 10-00-00/v", Key{{"ext", "2026-01-01 10-00-00/v"}}},
        {"ext/stamp/file", Key{{"ext", "file"}}},
        {"a@b@c/s/", Key{{"a", ""}}},
        {"@1//f", Key{{"", "f"}}},
        {"ext@1/stamp", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_job_key(c.job), c.key) << c.job;
}

}  // namespace
}  // namespace qvn
