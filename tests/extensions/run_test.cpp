#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "extensions/worker.hpp"
#include "support.hpp"

namespace qvn::ext {
namespace {

struct JobCase {
    const char* what;
    std::string input;
    std::string line;  // the whole final line
};

const std::string picture = R"("picture":{"parts":[],"stream":"v:0"})";
const std::string rest = R"("duration_s":1,)" + picture + R"(,"ffmpeg":"/nonexistent/ffmpeg")";

std::string err(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }
const std::string no_events = "{\"output\":{\"events\":[],\"tags\":{}}}\n";

std::vector<JobCase> job_cases() {
    return {
        {"empty input", "", err("EOF while parsing a value at line 1 column 0")},
        {"blank input", " \n\t", err("EOF while parsing a value at line 2 column 1")},
        {"no api", "{}", err("api")},
        {"api 2", R"({"api":2})", err("api")},
        {"api 1.0", R"({"api":1.0,"extension":"excitement",)" + rest + "}", err("api")},
        {"api text", R"({"api":"1"})", err("api")},
        {"array", "[1]", err("api")},
        {"null", "null", err("api")},
        {"missing extension", R"({"api":1})", err("missing field `extension`")},
        {"unknown id, no ffmpeg", R"({"api":1,"extension":"nope","duration_s":1,)" + picture + "}",
         err("missing field `ffmpeg`")},
        {"missing picture", R"({"api":1,"extension":"excitement","duration_s":1,"ffmpeg":"f"})",
         err("missing field `picture`")},
        {"missing stream", R"({"api":1,"extension":"excitement","duration_s":1,"picture":{"parts":[]},"ffmpeg":"f"})",
         err("missing field `stream`")},
        {"voice null", R"({"api":1,"extension":"excitement","voice":null,)" + rest + "}",
         err("invalid type: null, expected struct Media")},
        {"picture number", R"({"api":1,"extension":"excitement","duration_s":1,"picture":5,"ffmpeg":"f"})",
         err("invalid type: integer `5`, expected struct Media")},
        {"extension number", R"({"api":1,"extension":5,)" + rest + "}",
         err("invalid type: integer `5`, expected a string")},
        {"duration text", R"({"api":1,"extension":"excitement","duration_s":"1",)" + picture + R"(,"ffmpeg":"f"})",
         err(R"(invalid type: string \"1\", expected f64)")},
        {"part number", R"({"api":1,"extension":"excitement","duration_s":1,"picture":{"parts":[1],"stream":"v:0"},"ffmpeg":"f"})",
         err("invalid type: integer `1`, expected a string")},
        {"media array too short", R"({"api":1,"extension":"excitement","duration_s":1,"picture":[[]],"ffmpeg":"f"})",
         err("invalid length 1, expected struct Media with 3 elements")},
        {"view", R"({"api":1,"extension":"apex-minimap",)" + rest + "}", err("unknown extension")},
        {"other letter case", R"({"api":1,"extension":"Excitement",)" + rest + "}", err("unknown extension")},
        {"no voice runs", R"({"api":1,"extension":"excitement",)" + rest + "}", no_events},
        {"media as arrays, whole duration, unknown keys",
         R"({"api":1,"extension":"excitement","duration_s":600,"picture":[[],"v:0"],"voice":[[],"a:0",2],"ffmpeg":"f","x":[1]})",
         no_events},
        {"nested too deeply", R"({"api":1,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         err("recursion limit exceeded")},
        {"last repeated key counts", R"({"api":1,"extension":"nope","extension":"excitement",)" + rest + "}",
         no_events},
        {"run function error",
         R"({"api":1,"extension":"excitement","voice":{"parts":["a.mp4"],"stream":"a:0"},)" + rest + "}",
         err("program not found")},
    };
}

TEST(WorkerRun, AnswersEveryJobInputInProcess) {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const JobCase& c : job_cases()) {
        EXPECT_EQ(run_final_line(c.input, null_fd), c.line) << c.what;
    }
    ::close(null_fd);
}

TEST(WorkerRun, SyntaxFaultsNameLineAndColumn) {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct Case {
        std::string input, tail;
    };
    for (const Case& c : {Case{"{", " at line 1 column 1\"}\n"}, Case{"{\"api\":1}\n x", " at line 2 column 2\"}\n"},
                          Case{"{\"api\":tru}", " at line 1 column 11\"}\n"}}) {
        std::string line = run_final_line(c.input, null_fd);
        EXPECT_TRUE(line.starts_with("{\"error\":\"")) << line;
        EXPECT_TRUE(line.ends_with(c.tail)) << c.input << " -> " << line;
    }
    ::close(null_fd);
}

TEST(WorkerRun, BinaryAnswersEveryJobInput) {
    for (const JobCase& c : job_cases()) {
        auto r = testing::run_with_input(QVN_BINARY, {"--extension", "run"}, c.input);
        EXPECT_EQ(r.out, c.line) << c.what;
        EXPECT_TRUE(r.status.success()) << c.what;
    }
}

}  // namespace
}  // namespace qvn::ext
