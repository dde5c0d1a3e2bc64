// The job loop's own rules: the media lists of a capture, and the waits it logs.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "../extensions/support.hpp"
#include "jobs/job_loop.hpp"
#include "jobs/job_waits.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using ext::testing::ScratchDir;

RecordingPlayer part_with(std::vector<Seg> segs) {
    RecordingPlayer part;
    part.set = "2026-10-19 21-30-00";
    part.owner = std::string(64, 'a');
    part.segs = Shared<std::vector<Seg>>(std::move(segs));
    return part;
}

Seg seg(const std::string& capture, const std::string& series, uint32_t n) {
    Seg s;
    s.capture = capture;
    s.series = series;
    s.n = n;
    return s;
}

TEST(BuildMedia, AllPiecesHereInitFirstElseNoList) {
    const RecordingPlayer part = part_with({seg("1", "v", 1), seg("1", "v", 2), seg("1", "m", 1), seg("2", "v", 1)});
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::optional<std::vector<std::string>> expected;
    } cases[] = {
        {"all here", {"000002.m4s", "init.mp4", "000001.m4s", "notes.txt"},
         std::vector<std::string>{"init.mp4", "000001.m4s", "000002.m4s"}},
        {"one still arriving", {"init.mp4", "000001.m4s", "000002.m4s.part"}, std::nullopt},
        {"one missing", {"init.mp4", "000001.m4s"}, std::nullopt},
        {"no init", {"000001.m4s", "000002.m4s", "000003.m4s"}, std::nullopt},
        {"one more than recorded", {"init.mp4", "000001.m4s", "000002.m4s", "000003.m4s"}, std::nullopt},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        for (const std::string& name : c.files) std::ofstream(dir / name) << "x";
        auto got = build_media_in(dir.path(), part, "1", "v");
        std::optional<std::vector<std::string>> names;
        if (got) {
            names.emplace();
            for (const std::string& path : *got) names->push_back(fs::path(path).filename().string());
            EXPECT_EQ(fs::path(got->front()).parent_path(), dir.path()) << c.what;
        }
        EXPECT_EQ(names, c.expected) << c.what;
    }
    // A track without piece records has an empty list, whatever its folder holds.
    EXPECT_EQ(build_media_in(std::nullopt, part, "2", "m"), std::vector<std::string>{});
    EXPECT_EQ(build_media_in(std::nullopt, part, "1", "m"), std::nullopt);
}

TEST(WaitsLog, AWaitIsLoggedWhenItStartsOrChanges) {
    WaitsLog log;
    EXPECT_THAT(log.note({{"s/a", "ffmpeg"}, {"s/b", "ffmpeg"}}),
                ::testing::ElementsAre("analysis of s/a waits: ffmpeg", "analysis of s/b waits: ffmpeg"));
    EXPECT_THAT(log.note({{"s/a", "ffmpeg"}, {"s/b", "ffmpeg"}}), ::testing::IsEmpty());
    EXPECT_THAT(log.note({{"s/a", "files"}}), ::testing::ElementsAre("analysis of s/a waits: files"));
    EXPECT_THAT(log.note({{"s/a", "files"}, {"s/b", "ffmpeg"}}), ::testing::ElementsAre("analysis of s/b waits: ffmpeg"));
    EXPECT_THAT(log.note({}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qvn
