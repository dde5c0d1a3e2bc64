// Feedback reports: the checks of the dialog's arguments, and the post to a report endpoint on
// this PC started by the test.

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ops/feedback.hpp"
#include "support.hpp"
#include "support/report_receiver.hpp"

namespace qvn {
namespace {

// An answer counts only as a JSON object whose id string has eight digits, a dash and six digits,
// optionally followed by a dash and one to three digits; surrounding whitespace is allowed, and a
// numeric id, another key, plain text or an empty body give nullopt.
TEST(Feedback, ReportAnswerIds) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"({"id":"20261215-224501"})", "20261215-224501"},
        {" {\"id\":\"20261215-224501-7\"}\n", "20261215-224501-7"},
        {R"({"id":"20261215-224501-123"})", "20261215-224501-123"},
        {R"({"id":"20261215-224501-1234"})", std::nullopt},
        {R"({"id":"20261215-224501-"})", std::nullopt},
        {R"({"id":"2026121-2245011"})", std::nullopt},
        {R"({"id":20261215})", std::nullopt},
        {R"({"other":"20261215-224501"})", std::nullopt},
        {"thanks", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(parse_report_answer(text), id) << text;
}

// 429 gets its own advice; 413 and 400, even with detail after the code, read as not accepted; 500
// and an error with no status read as a connection problem.
TEST(Feedback, StatusMessages) {
    EXPECT_EQ(report_status_message("The server answered (429)"), "Too many reports from this PC. Try again later.");
    EXPECT_EQ(report_status_message("The server answered (413)"), "The report server did not accept this report.");
    EXPECT_EQ(report_status_message("The server answered (400): bad"), "The report server did not accept this report.");
    EXPECT_EQ(report_status_message("The server answered (500)"), "Couldn't send. Check your connection.");
    EXPECT_EQ(report_status_message("Connection refused"), "Couldn't send. Check your connection.");
}

TEST(Feedback, LongDiagnosticsAreCutToFit) {
    std::string whole(400'000, 'a');
    // Text of exactly 400000 characters passes unchanged.
    EXPECT_EQ(cut_diagnostics(whole), whole);
    // Two-byte characters: the cut counts characters, not bytes.
    std::string text;
    // 100000 two-byte characters then 300001 b's make 400001 characters, one too many.
    for (size_t i = 0; i < 400'001; ++i) text += i < 100'000 ? "\xC3\xA9" : "b";
    std::string cut = cut_diagnostics(text);
    EXPECT_EQ(char_count(cut), 400'000u);
    // The 100000-character head is kept, then the 24-character marker, then the last 299976 b's:
    // 100000 + 24 + 299976 = 400000, so 25 b's are dropped from the middle to make room for the
    // marker.
    EXPECT_EQ(cut.substr(0, 200'000), text.substr(0, 200'000));
    EXPECT_EQ(cut.substr(200'000, 24), "\n\n... (cut to fit) ...\n\n");
    EXPECT_EQ(cut.substr(200'024), std::string(299'976, 'b'));
}

// Builds a BGRX picture of 4 bytes per pixel, flat mid-grey or filled from a fixed-seed linear
// congruential sequence so the noise, and with it the PNG size, is the same on each run; the byte
// count is multiplied in size_t.
WindowPicture picture_of(uint32_t width, uint32_t height, bool noise) {
    WindowPicture picture{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0x80)};
    uint32_t seed = 12345;
    if (noise)
        for (uint8_t& byte : picture.bgrx) {
            seed = seed * 1664525u + 1013904223u;
            // Takes the top byte of each step.
            byte = static_cast<uint8_t>(seed >> 24);
        }
    return picture;
}

// Reads the big-endian width and height that the PNG format puts at bytes 16 and 20, after the
// 8-byte signature and the IHDR chunk's length and type.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
    auto be = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
    };
    return {be(16), be(20)};
}

// step is the divisor applied to both sides, rounded up: 1601 / 2 gives 801 and 1601 / 3 gives
// 534.
TEST(FeedbackPicture, ShrinksUntilThePngFits) {
    struct Case {
        uint32_t width, height;
        bool noise;
        uint32_t step;
        std::pair<uint32_t, uint32_t> size;
    };
    // A flat 1601-wide picture still drops to step 2, so width alone forces a step past 1600, and
    // 3840 needs step 3 because step 2 leaves 1920; noise makes the PNG larger, so the noisy 1601
    // picture needs step 3 to fit 500000 bytes.
    const Case cases[] = {
        {1600, 900, false, 1, {1600, 900}},
        {1601, 900, false, 2, {801, 450}},
        {3840, 2160, false, 3, {1280, 720}},
        {1601, 900, true, 3, {534, 300}},
    };
    for (const Case& c : cases) {
        auto shrunk = shrink_to_png(picture_of(c.width, c.height, c.noise));
        ASSERT_TRUE(shrunk) << c.width << ": " << shrunk.error();
        EXPECT_EQ(shrunk->step, c.step) << c.width;
        EXPECT_LE(shrunk->png.size(), 500'000u);
        // Bytes 1 to 3 of the PNG signature spell PNG.
        EXPECT_EQ(shrunk->png.substr(1, 3), "PNG");
        EXPECT_EQ(png_size(shrunk->png), c.size) << c.width;
    }
    // 1601 pixels wide may go down to step 5 (321 pixels), not further; 400 wide cannot shrink.
    for (auto [width, height] : {std::pair{1601u, 2600u}, std::pair{400u, 500u}}) {
        auto shrunk = shrink_to_png(picture_of(width, height, true));
        ASSERT_FALSE(shrunk) << width;
        EXPECT_EQ(shrunk.error(), "The picture is too large.");
    }
    // An empty picture is read as a hidden window.
    EXPECT_EQ(shrink_to_png(WindowPicture{}).error(), "The window is hidden.");
}

// With no window, feedback_picture returns nulls and clears every field of the cache, so a preview
// from before cannot be sent later.
TEST(FeedbackPicture, WithoutAWindowBothAreNullAndAnEarlierPreviewIsGone) {
    with_feedback_cache([](FeedbackCache& cache) {
        cache.diagnostics = "old";
        cache.log = "old";
        cache.app = std::string("old");
    });
    auto app = std::make_shared<App>(SigningKey::generate());
    EXPECT_EQ(feedback_picture(*app, nullptr), (Json{{"app", nullptr}, {"screen", nullptr}}));
    EXPECT_TRUE(with_feedback_cache(
        [](const FeedbackCache& c) { return c.diagnostics.empty() && c.log.empty() && !c.app && !c.screen; }));
    EXPECT_EQ(base64_text(""), "");
    EXPECT_EQ(base64_text("ab"), "YWI=");
}

// Each test posts to a ReportReceiver started on this PC and reached through QVN_REPORT_URL, and
// the process-wide feedback cache is emptied before and after so one test's preview never reaches
// another.
class FeedbackPost : public testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        setenv("QVN_REPORT_URL", receiver_.url().c_str(), 1);
        with_feedback_cache([](FeedbackCache& cache) { cache = FeedbackCache{}; });
    }
    void TearDown() override {
        unsetenv("QVN_REPORT_URL");
        with_feedback_cache([](FeedbackCache& cache) { cache = FeedbackCache{}; });
        OpsFixture::TearDown();
    }
    // Fills the cache the way a preview would, which send_report then reads.
    void seed(std::string diagnostics, std::string log, std::optional<std::string> app_picture = std::nullopt) {
        with_feedback_cache([&](FeedbackCache& cache) {
            cache.diagnostics = std::move(diagnostics);
            cache.log = std::move(log);
            cache.app = std::move(app_picture);
        });
    }
    // Returns null when fewer than i + 1 requests arrived or the body is not JSON.
    Json sent_body(size_t i = 0) {
        auto requests = receiver_.requests();
        if (requests.size() <= i) return nullptr;
        return parse_json(requests[i].body).value_or(nullptr);
    }
    test::ReportReceiver receiver_;
};

TEST_F(FeedbackPost, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    // The app picture is 500001 bytes, so asking for it with image app is refused as too large.
    seed("", "", std::string(500'001, 'p'));
    // kind is matched case-sensitively, and a report needs either a non-blank comment or
    // diagnostics.
    const std::pair<Json, std::string> cases[] = {
        {Json{{"comment", "x"}, {"diagnostics", true}}, "kind is missing or not valid."},
        {Json{{"kind", "bug"}, {"diagnostics", true}}, "comment is missing or not valid."},
        {Json{{"kind", "bug"}, {"comment", "x"}, {"diagnostics", "yes"}}, "diagnostics is missing or not valid."},
        {Json{{"kind", "Bug"}, {"comment", "x"}, {"diagnostics", true}}, "kind is missing or not valid."},
        {Json{{"kind", "idea"}, {"comment", ""}, {"diagnostics", false}}, "Write a comment or include the diagnostics."},
        {Json{{"kind", "idea"}, {"comment", " \n\t "}, {"diagnostics", false}},
         "Write a comment or include the diagnostics."},
        {Json{{"kind", "bug"}, {"comment", "x"}, {"diagnostics", false}, {"image", "app"}}, "The picture is too large."},
    };
    for (const auto& [args, message] : cases) {
        auto answer = send_report(*app_, args);
        ASSERT_FALSE(answer) << args.dump();
        EXPECT_EQ(answer.error(), message) << args.dump();
    }
    // Every case failed inside send_report before a request reached the receiver.
    EXPECT_TRUE(receiver_.requests().empty());
}

// A successful post sends the seeded diagnostics, log and picture, removes feedback.json that
// existed while posting, and empties the cache.
TEST_F(FeedbackPost, ASentReportCarriesWhatWasChosenAndEmptiesTheCache) {
    seed("the diagnostics", "gz", std::string("png"));
    receiver_.answer_with(200, R"({"id":"20261215-224501-1"})");
    bool file_while_posting = false;
    // The callback runs as the request arrives, showing the report is on disk during the post.
    receiver_.on_request([&] { file_while_posting = std::filesystem::exists(dir_ / "feedback.json"); });
    std::string comment = "tab\there\nline" + std::string(5000, 'c');
    auto answer = send_report(*app_, Json{{"kind", "bug"}, {"comment", comment}, {"diagnostics", true}, {"image", "app"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"id", "20261215-224501-1"}}));
    EXPECT_TRUE(file_while_posting);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "feedback.json"));

    auto requests = receiver_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head.rfind("POST /v1/report HTTP/1.1", 0), 0u) << requests[0].head;
    EXPECT_NE(requests[0].head.find("application/json; charset=utf-8"), std::string::npos);
    Json body = sent_body();
    // The comment is cut to 4000 characters, tab and newline included.
    EXPECT_EQ(string_field(body, "comment"), comment.substr(0, 4000));
    EXPECT_EQ(string_field(body, "diagnostics"), "the diagnostics");
    // The picture and log are sent as base64 of the seeded bytes.
    EXPECT_EQ(string_field(body, "image"), "cG5n");
    EXPECT_EQ(string_field(body, "log"), "Z3o=");
    EXPECT_EQ(string_field(body, "kind"), "bug");
    EXPECT_EQ(string_field(body, "os"), "linux");
    EXPECT_EQ(string_field(body, "version"), std::string(app_version));
    EXPECT_TRUE(string_field(body, "lang") == "en" || string_field(body, "lang") == "ja");
    EXPECT_TRUE(with_feedback_cache([](const FeedbackCache& c) { return c.diagnostics.empty() && !c.app; }));
    EXPECT_NE(log_text().find("feedback sent as 20261215-224501-1 (bug, diagnostics true, picture app)"),
              std::string::npos);

    // A second send without a new preview carries nothing of the first; an answer without an id
    // still counts as sent.
    receiver_.answer_with(200, "ok");
    // The first send emptied the cache, so the diagnostics and image requested here arrive empty
    // and null.
    answer = send_report(*app_, Json{{"kind", "comment"}, {"comment", ""}, {"diagnostics", true}, {"image", "app"}});
    ASSERT_TRUE(answer) << answer.error();
    // An answer without a valid id still succeeds, with a null id.
    EXPECT_EQ(*answer, (Json{{"id", nullptr}}));
    body = sent_body(1);
    EXPECT_EQ(string_field(body, "diagnostics"), "");
    EXPECT_TRUE(field(body, "image").is_null());
    EXPECT_TRUE(field(body, "log").is_null());
}

// With diagnostics false neither the text nor the log goes; no screen picture was seeded, so image
// is null, yet the log line still names screen.
TEST_F(FeedbackPost, WithoutDiagnosticsNeitherTextNorLogGoes) {
    seed("the diagnostics", "gz");
    auto answer = send_report(*app_, Json{{"kind", "idea"}, {"comment", "more maps"}, {"diagnostics", false},
                                          {"image", "screen"}});
    ASSERT_TRUE(answer) << answer.error();
    Json body = sent_body();
    EXPECT_EQ(string_field(body, "diagnostics"), "");
    EXPECT_TRUE(field(body, "log").is_null());
    EXPECT_TRUE(field(body, "image").is_null());
    EXPECT_NE(log_text().find("picture screen)"), std::string::npos);
}

// Each failing status maps to its message, removes feedback.json and keeps the cache, so the same
// preview can be sent again.
TEST_F(FeedbackPost, FailedPostsKeepTheCacheForAnotherTry) {
    const std::pair<int, std::string> cases[] = {
        {429, "Too many reports from this PC. Try again later."},
        {413, "The report server did not accept this report."},
        {400, "The report server did not accept this report."},
        {503, "Couldn't send. Check your connection."},
    };
    for (const auto& [status, message] : cases) {
        seed("kept", "gz");
        receiver_.answer_with(status, "no");
        auto answer = send_report(*app_, Json{{"kind", "bug"}, {"comment", "x"}, {"diagnostics", true}});
        ASSERT_FALSE(answer) << status;
        EXPECT_EQ(answer.error(), message);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "feedback.json"));
        EXPECT_EQ(with_feedback_cache([](const FeedbackCache& c) { return c.diagnostics; }), "kept");
    }
    // The app log keeps the raw error with the status and body.
    EXPECT_NE(log_text().find("feedback not sent: The server answered (429): no"), std::string::npos) << log_text();

    // Nothing listens on a port that was just closed.
    std::string closed;
    {
        // The receiver closes its port at the end of this block, leaving a url nothing answers.
        test::ReportReceiver gone;
        closed = gone.url();
    }
    setenv("QVN_REPORT_URL", closed.c_str(), 1);
    auto answer = send_report(*app_, Json{{"kind", "bug"}, {"comment", "x"}, {"diagnostics", false}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Couldn't send. Check your connection.");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "feedback.json"));

    // The report goes in the clear only to this PC.
    setenv("QVN_REPORT_URL", "http://reports.example.test", 1);
    // A plain http address off this PC fails with the connection message and nothing is sent.
    answer = send_report(*app_, Json{{"kind", "bug"}, {"comment", "x"}, {"diagnostics", false}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Couldn't send. Check your connection.");
}

}  // namespace
}  // namespace qvn
