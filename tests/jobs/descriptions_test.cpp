#include <gtest/gtest.h>

#include "../extensions/support.hpp"
#include "diag/log.hpp"
#include "jobs/descriptions.hpp"

namespace qvn {
namespace {

using ext::testing::ScratchDir;
using ext::testing::read_file;
using ext::testing::write_script;

const std::string minimal = R"({"id":"x","name":"X","version":"1"})";

TEST(DescribeAnswerReading, DefaultsAndForms) {
    auto d = read_describe_answer(" {\"api\":1,\"extensions\":[" + minimal + "]}\r\n");
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->extensions.size(), 1u);
    const ext::Extension& x = d->extensions[0];
    EXPECT_EQ(x.summary, "");
    EXPECT_EQ(x.sample, "");
    EXPECT_FALSE(x.runs);
    EXPECT_FALSE(x.whole);
    EXPECT_FALSE(x.view || x.crop || x.check);
    EXPECT_TRUE(x.options.empty());

    auto arrays = read_describe_answer(
        R"([1,[["a","A","s","","2",true,false,null,null,[0.5,0.25],[["o","O"]]],{"id":"b","name":"B","version":"3","view":"v","crop":{"at":1,"size":2,"extra":0},"check":null,"more":{}}]])");
    ASSERT_TRUE(arrays) << arrays.error();
    ASSERT_EQ(arrays->extensions.size(), 2u);
    EXPECT_TRUE(arrays->extensions[0].runs);
    EXPECT_EQ(arrays->extensions[0].check->size, 0.25);
    EXPECT_EQ(arrays->extensions[0].options[0].empty, "");
    EXPECT_EQ(arrays->extensions[1].view, "v");
    EXPECT_EQ(arrays->extensions[1].crop->at, 1.0);
    EXPECT_FALSE(arrays->extensions[1].check);
}

TEST(DescribeAnswerReading, UnreadableAnswers) {
    const std::string cases[] = {
        "",
        "{\"api\":1,\"extensions\":[]} x",
        "{\"api\":1,\"extensions\":[]}{}",
        "{\"api\":1}",
        "{\"extensions\":[]}",
        R"({"api":1,"extensions":[{"id":"x","name":"X"}]})",
        R"({"api":1,"extensions":[{"id":"x","version":"1"}]})",
        R"({"api":1,"extensions":[{"name":"X","version":"1"},)" + minimal + "]}",
        R"({"api":1,"extensions":[{"id":"x","name":"X","version":"1","crop":{"at":1}}]})",
        R"({"api":1,"extensions":[{"id":"x","name":"X","version":"1","options":[{"id":"o"}]}]})",
        R"({"api":1,"extensions":[{"id":"x","id":"y","name":"X","version":"1"}]})",
        R"({"api":1,"api":1,"extensions":[]})",
        R"({"api":1,"extensions":[["x","X"]]})",
        R"({"api":-1,"extensions":[]})",
        R"({"api":1.0,"extensions":[]})",
    };
    for (const std::string& c : cases) EXPECT_FALSE(read_describe_answer(c)) << c;
}

TEST(ExtensionJson, TheWindowsForm) {
    ext::Extension x;
    x.id = "a";
    x.name = "A";
    x.version = "1";
    x.runs = true;
    EXPECT_EQ(to_json_text(extension_json(x)),
              R"({"check":null,"crop":null,"id":"a","name":"A","options":[],"sample":"","summary":"","version":"1","view":null})");
    x.view = "minimap";
    x.crop = ext::Crop{0.0444, 0.2259};
    x.options.push_back({"source", "Whose minimap", ""});
    Json j = extension_json(x);
    EXPECT_EQ(to_json_text(j["crop"]), R"({"at":0.0444,"size":0.2259})");
    EXPECT_EQ(to_json_text(j["options"]), R"([{"empty":"","id":"source","name":"Whose minimap"}])");
}

class DescribeRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log_testing::point_log_at(logs_.path())); }
    void TearDown() override { log_testing::stop_log(); }
    std::string log() { return read_file(logs_ / "log.txt"); }

    ScratchDir dir_, logs_;
};

TEST_F(DescribeRun, ReadsWhatTheWorkerWrites) {
    std::string worker = write_script(dir_ / "w", "[ \"$1 $2\" = '--extension describe' ] || exit 1\n"
                                                  "printf ' {\"api\":1,\"extensions\":[" +
                                                      std::string(R"({"id":"x","name":"X","version":"1"})") + "]}\\n'\n");
    auto list = describe_extensions_with(worker, std::chrono::seconds(10));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "x");
}

TEST_F(DescribeRun, FailuresLeaveAnEmptyListAndOneLogLine) {
    struct Case {
        std::string script, line;
    };
    const Case cases[] = {
        {"exit 0\n", "extensions described themselves unreadably: EOF while parsing a value at line 1 column 0"},
        {"printf '{\"api\":1,\"extensions\":[]}\\nwarning: x\\n'\n", "extensions described themselves unreadably: "},
        {"printf '{\"api\":2,\"extensions\":[]}'\n", "extensions speak api 2, not 1"},
        {"exec sleep 30\n", "extensions did not describe themselves: did not finish in 1 s"},
    };
    for (const Case& c : cases) {
        std::string worker = write_script(dir_ / "w", c.script);
        EXPECT_TRUE(describe_extensions_with(worker, std::chrono::seconds(1)).empty()) << c.script;
        EXPECT_NE(log().find(" ERROR qo_mirrowen::plugins: " + c.line), std::string::npos) << log();
    }
    EXPECT_TRUE(describe_extensions_with((dir_ / "none").string(), std::chrono::seconds(1)).empty());
    EXPECT_NE(log().find("extensions did not describe themselves: "), std::string::npos);
}

TEST(DescribedExtensions, TheBuiltBinaryDescribesItsTable) {
    auto list = describe_extensions_with(QVN_BINARY, describe_limit);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].id, "apex-matches");
    EXPECT_TRUE(list[0].whole);
    EXPECT_EQ(list[4].view, "minimap");
    EXPECT_FALSE(list[4].runs);
}

}  // namespace
}  // namespace qvn
