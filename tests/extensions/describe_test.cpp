/*
 * Checks the describe answer: the exact JSON line built from the extension table, the same line
 * printed by the binary in describe mode, how describe_text escapes strings and prints numbers,
 * and which argument lists switch the program into worker mode.
 */
#include <gtest/gtest.h>

#include "extensions/table.hpp"
#include "extensions/worker.hpp"
#include "support.hpp"

namespace qvn::ext {
namespace {

// The whole answer is one JSON object followed by a newline; any change to a field, its order or a
// version in the table has to be made here and in the length check below.
const char* const expected_answer =
    R"({"api":1,"extensions":[)"
    R"({"id":"apex-matches","name":"Apex match detection","summary":"Marks where each match starts and ends and shows matches as chapters on the seek bar.","sample":"chapters","version":"2.4.0","runs":true,"whole":true,"view":null,"crop":null,"check":null,"options":[]},)"
    R"({"id":"apex-kills","name":"Apex kill detection","summary":"Marks where you eliminate an enemy.","sample":"","version":"2.5.0","runs":true,"whole":false,"view":null,"crop":null,"check":null,"options":[]},)"
    R"({"id":"apex-downs","name":"Apex down detection","summary":"Marks where you are knocked down and where you knock down an enemy.","sample":"","version":"2.6.0","runs":true,"whole":false,"view":null,"crop":null,"check":null,"options":[]},)"
    R"({"id":"excitement","name":"Excitement detection","summary":"Marks where a member's voice suddenly gets loud.","sample":"","version":"2.1.0","runs":true,"whole":false,"view":null,"crop":null,"check":null,"options":[]},)"
    R"({"id":"apex-minimap","name":"Apex minimap","summary":"Adds a tile with the minimap of the member whose app sound plays.","sample":"","version":"1.1.0","runs":false,"whole":false,"view":"minimap","crop":{"at":0.0444,"size":0.2259},"check":{"at":0.035,"size":0.245},"options":[{"id":"source","name":"Whose minimap","empty":"Whose app sound plays"}]})"
    "]}\n";

TEST(DescribeAnswer, IsTheExactLine) {
    std::string text = describe_text(describe_table());
    EXPECT_EQ(text, expected_answer);
    // The length is pinned as well, so an edit that changes the answer by even one byte fails
    // twice, with a short message here.
    EXPECT_EQ(text.size(), 1291u);
}

TEST(DescribeAnswer, ServedByTheBinary) {
    // The empty string adds no argument, so the binary is run once with exactly two arguments and
    // once with a trailing one that the answer must ignore.
    for (const char* extra : {"", "ignored"}) {
        std::vector<std::string> args = {"--extension", "describe"};
        if (*extra) args.push_back(extra);
        auto r = testing::run_with_input(QVN_BINARY, args, "");
        EXPECT_EQ(r.out, expected_answer);
        EXPECT_TRUE(r.status.success());
    }
}

// Only the quote, the backslash and control characters are escaped; UTF-8 bytes, the apostrophe
// and the slash pass through as they are, and 1.0, 1e-7 and 1e300 print as 1.0, 1e-07 and 1e+300.
TEST(DescribeAnswer, WritingEscapesOnlyWhatJsonNeeds) {
    Describe d;
    Extension x;
    x.id = "a\"b\\c";
    x.name = "tab\tnl\ncr\rff\fbs\b\x01";
    x.summary = "caf\xc3\xa9 it's/fine";
    x.version = "1";
    x.crop = Crop{1.0, 1e-7};
    x.check = Crop{0.1, 1e300};
    d.extensions.push_back(x);
    std::string text = describe_text(d);
    EXPECT_NE(text.find(R"("id":"a\"b\\c")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"tab\tnl\ncr\rff\fbs\b\u0001")"), std::string::npos) << text;
    EXPECT_NE(text.find("\"summary\":\"caf\xc3\xa9 it's/fine\""), std::string::npos) << text;
    EXPECT_NE(text.find(R"("crop":{"at":1.0,"size":1e-07})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("check":{"at":0.1,"size":1e+300})"), std::string::npos) << text;
}

// Worker mode needs argv[1] to be exactly "--extension" and argv[2] exactly "describe" or "run";
// later arguments do not matter, but case, spaces, the "=" form and the order do.
TEST(WorkerMode, ArgumentsSelectTheModeExactly) {
    struct Case {
        std::vector<const char*> args;
        bool worker;
    };
    const Case cases[] = {
        {{"qvn", "--extension", "describe"}, true},
        {{"qvn", "--extension", "run"}, true},
        {{"qvn", "--extension", "run", "--anything"}, true},
        {{"qvn", "--extension"}, false},
        {{"qvn"}, false},
        {{"qvn", "--extension", "list"}, false},
        {{"qvn", "--EXTENSION", "run"}, false},
        {{"qvn", "--extension", "RUN"}, false},
        {{"qvn", "--extension=run"}, false},
        {{"qvn", "--extension", " run"}, false},
        {{"qvn", "run", "--extension"}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // The array ends in a null pointer as main receives it, and the count passed leaves that
        // pointer out.
        argv.push_back(nullptr);
        EXPECT_EQ(is_extension_request(static_cast<int>(c.args.size()), argv.data()), c.worker)
            << (c.args.size() > 1 ? c.args[1] : "") << " " << (c.args.size() > 2 ? c.args[2] : "");
    }
}

}  // namespace
}  // namespace qvn::ext
