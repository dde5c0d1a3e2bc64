// Folder export as the recording PC's user runs it through the local API: a finished recording
// seeded while the PC was stopped is exported at each quality into a new folder; ffprobe reads the
// files; the operation's refusals leave no running export behind and nothing on disk.

#include <gtest/gtest.h>

#include "e2e/recorded_room.hpp"
#include "support/media_tools.hpp"

namespace qvn::e2e {
namespace {

class FolderExport : public RecordedRoomTest {
protected:
    FolderExport() : RecordedRoomTest("qvn-e2e-export") {}
    void SetUp() override {
        QVN_REQUIRE_MEDIA_TOOLS();
        RecordedRoomTest::SetUp();
    }
    static std::string probe(const fs::path& file, const std::string& what) {
        return test::run_shell("ffprobe -v error " + what + " -of csv=p=0 " + test::quoted(file) + " 2>&1");
    }
    static double duration(const fs::path& file) {
        return std::atof(probe(file, "-show_entries format=duration").c_str());
    }
    std::string refusal(const Json& args) const {
        OpAnswer answer = a_->op("export_folder", args, 60s);
        EXPECT_EQ(answer.status, 400) << answer.raw;
        return string_field(answer.body, "error").value_or("");
    }
};

TEST_F(FolderExport, EachQualityMakesPlayableFilesAndRefusalsLeaveNothing) {
    MadeRecording made = record_while_stopped(*a_, "a", 6);
    ASSERT_FALSE(HasFatalFailure());
    // The recording as A's own PC lists it.
    ASSERT_TRUE(eventually(
        [&] {
            for (const Json& r : field(a_->state(), "sets"))
                if (string_field(r, "id") == made.set) return true;
            return false;
        },
        30s));
    EXPECT_TRUE(a_->op("export_check").body.is_null());
    const fs::path out = dir_.path / "exports";
    const Json base{{"room", room_}, {"set", made.set}};

    for (const char* quality : {"original", "standard", "light"}) {
        SCOPED_TRACE(quality);
        Json args = base;
        args["quality"] = quality;
        args["folder"] = (out / quality).string();
        OpAnswer answer = a_->op("export_folder", args, 120s);
        ASSERT_EQ(answer.status, 200) << answer.raw << a_->log_text();
        EXPECT_EQ(answer.body["folder"], (out / quality).string());
        EXPECT_EQ(answer.body["files"], 1);
        EXPECT_EQ(answer.body["skipped"], Json::array());
        const fs::path main = out / quality / "a.mp4", voice = out / quality / "a voice.m4a";
        ASSERT_TRUE(fs::exists(main)) << a_->log_text();
        ASSERT_TRUE(fs::exists(voice));
        EXPECT_EQ(probe(voice, "-select_streams a -show_entries stream=codec_name"), "aac\n");
        if (std::string(quality) == "original") {
            // Stream copy: the recorded picture as it was, of the capture's length.
            EXPECT_NE(probe(main, "-select_streams v -show_entries stream=codec_name"), "");
            EXPECT_NEAR(duration(main), 6.0, 0.35);
        } else {
            EXPECT_EQ(probe(main, "-select_streams v -show_entries stream=codec_name,r_frame_rate"), "h264,30/1\n");
            EXPECT_NEAR(duration(main), 6.0, 0.2);
        }
        EXPECT_NEAR(duration(voice), 6.0, 0.35);
    }
    // The staging folder is left empty.
    const fs::path staging = a_->data_dir() / "export";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));

    // Refusals, each leaving no running export.
    struct Case {
        Json args;
        std::string text;
    };
    const fs::path file = dir_.path / "a-file";
    std::ofstream(file) << "x";
    const fs::path full = out / "standard";
    std::vector<Case> cases{
        {Json{{"quality", "high"}}, "quality is missing or not valid."},
        {Json{{"kind", "video"}}, "kind is missing or not valid."},
        {Json{{"member", "nobody"}, {"folder", (out / "m").string()}}, "That member is not in this recording."},
        {Json{{"folder", full.string()}}, "Choose a new or empty folder."},
        {Json{{"folder", file.string()}}, "Choose a new or empty folder."},
        {Json{{"folder", "relative/x"}}, "Choose a folder."},
        {Json{{"room", "../x"}}, "That recording is not on this PC."},
    };
    for (Case& c : cases) {
        Json args = base;
        for (auto& [k, v] : c.args.items()) args[k] = v;
        EXPECT_EQ(refusal(args), c.text) << c.args.dump();
        EXPECT_TRUE(a_->op("export_check").body.is_null());
    }
    EXPECT_FALSE(fs::exists(out / "m"));
    EXPECT_EQ(std::ifstream(file).get(), 'x');

    // A name stays inside the base.
    Json named = base;
    named["base"] = out.string();
    named["name"] = "a/../b";
    OpAnswer target = a_->op("export_target", named);
    ASSERT_EQ(target.status, 200) << target.raw;
    EXPECT_EQ(target.body, (out / "a_.._b").string());
    // An existing folder moves the default name on to " (2)".
    named.erase("name");
    std::string first = a_->op("export_target", named).body.get<std::string>();
    fs::create_directories(first);
    EXPECT_EQ(a_->op("export_target", named).body, first + " (2)");
}

}  // namespace
}  // namespace qvn::e2e
