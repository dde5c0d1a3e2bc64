#include <gtest/gtest.h>

#include "../extensions/support.hpp"
#include "jobs/extension_process.hpp"

namespace qvn {
namespace {

using ext::testing::ScratchDir;
using ext::testing::read_file;
using ext::testing::write_script;

ext::Job sample_job() {
    ext::Job job;
    job.extension = "excitement";
    job.duration_s = 600;
    job.picture = ext::Media{{"/r/v/init.mp4", "/r/v/1.m4s"}, "v:0", 0};
    job.voice = ext::Media{{"/r/m/init.mp4"}, "a:0", 2.5};
    job.ffmpeg = "/usr/bin/ffmpeg";
    return job;
}

// Every message of a worker until its channel closes, as short texts.
std::vector<std::string> messages_of(const std::string& worker) {
    auto process = run_extension_program(worker, sample_job());
    EXPECT_TRUE(process) << (process ? "" : process.error());
    if (!process) return {};
    ExtensionMessages messages = extension_reader_thread(process->child.take_stdout());
    std::vector<std::string> seen;
    // Only a safety net: a 16 MiB line on a loaded machine can take long to arrive.
    for (;;) {
        ext::ExtensionMessage m;
        auto got = messages.receive_for(std::chrono::seconds(120), m);
        if (got == ExtensionChannel::Wait::closed) break;
        if (got == ExtensionChannel::Wait::timeout) {
            seen.push_back("timeout");
            break;
        }
        if (auto* p = std::get_if<ext::ProgressMessage>(&m)) seen.push_back("progress " + std::to_string(p->fraction));
        if (auto* e = std::get_if<ext::ErrorMessage>(&m)) seen.push_back("error " + e->text);
        if (auto* o = std::get_if<ext::Output>(&m)) {
            std::string s = "output";
            for (const auto& f : o->events) s += " " + f.kind + "/" + f.text;
            seen.push_back(s);
        }
    }
    process->child.wait();
    return seen;
}

TEST(ExtensionProcess, WritesTheJobInDeclaredOrderAndClosesIt) {
    ScratchDir dir;
    std::string worker = write_script(dir / "worker", "echo \"$1 $2\" > " + (dir / "args").string() + "\ncat > " +
                                                          (dir / "job").string() + "\necho '{\"output\":{\"events\":[]}}'\n");
    EXPECT_EQ(messages_of(worker), (std::vector<std::string>{"output"}));
    EXPECT_EQ(read_file(dir / "args"), "--extension run\n");
    EXPECT_EQ(read_file(dir / "job"),
              R"({"api":1,"extension":"excitement","duration_s":600.0,)"
              R"("picture":{"parts":["/r/v/init.mp4","/r/v/1.m4s"],"stream":"v:0","start_s":0.0},)"
              R"("voice":{"parts":["/r/m/init.mp4"],"stream":"a:0","start_s":2.5},"ffmpeg":"/usr/bin/ffmpeg"})");
}

TEST(ExtensionProcess, PathsThatAreNotTextGoAsAnEmptyInput) {
    ScratchDir dir;
    std::string worker = write_script(dir / "worker", "cat > " + (dir / "job").string() + "\n");
    ext::Job job = sample_job();
    job.voice.parts.push_back("/r/m/\xff.m4s");
    auto process = run_extension_program(worker, job);
    ASSERT_TRUE(process);
    process->child.wait();
    EXPECT_EQ(read_file(dir / "job"), "");
}

TEST(ExtensionProcess, LinesBecomeMessages) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"crlf lines", "printf '{\"progress\":0.25}\\r\\n{\"progress\":0.5}\\r\\n'\n", {"progress 0.250000", "progress 0.500000"}},
        {"invalid utf-8 read lossily",
         "printf '{\"error\":\"bad \\377 byte\"}\\n'\n", {"error bad \xef\xbf\xbd byte"}},
        {"no trailing line feed", "printf '{\"progress\":0.5}\\n{\"output\":{\"events\":[[\"k\",1,\"K\"]]}}'\n",
         {"progress 0.500000", "output k/K"}},
        {"error then more", "printf '{\"error\":\"boom\"}\\n{\"progress\":0.5}\\n{\"output\":{\"events\":[]}}\\n'\n",
         {"error boom"}},
        {"output then more", "printf '{\"output\":{\"events\":[]}}\\n{\"progress\":0.5}\\n'\n",
         {"output", "progress 0.500000"}},
        {"lines that are no message are skipped", "printf 'hello\\n\\n{\"progress\":\"x\"}\\n{\"progress\":2}\\n'\n",
         {"progress 1.000000"}},
        {"silent exit", "exit 0\n", {}},
        {"crash", "kill -9 $$\n", {}},
    };
    for (const Case& c : cases) {
        std::string worker = write_script(dir / "worker", "cat > /dev/null\n" + c.script);
        EXPECT_EQ(messages_of(worker), c.messages) << c.what;
    }
}

TEST(ExtensionProcess, LineLimitCountsTheLineFeed) {
    ScratchDir dir;
    // '{"progress":0.5}' is 16 bytes; blanks fill the line up to the limit with its line feed.
    auto line_of = [](size_t total) {
        return "printf '{\"progress\":0.5}'; head -c " + std::to_string(total - 17) +
               " /dev/zero | tr '\\0' ' '; printf '\\n'\n";
    };
    std::string next = "printf '{\"progress\":0.75}\\n'\n";
    std::string exact = write_script(dir / "exact", "cat > /dev/null\n" + line_of(extension_line_limit) + next);
    EXPECT_EQ(messages_of(exact), (std::vector<std::string>{"progress 0.500000", "progress 0.750000"}));
    std::string over = write_script(dir / "over", "cat > /dev/null\n" + line_of(extension_line_limit + 1) + next);
    EXPECT_EQ(messages_of(over), (std::vector<std::string>{std::string("error ") + extension_line_too_long}));
}

TEST(ExtensionProcess, AWorkerThatNeverReadsOrEndsStillStarts) {
    ScratchDir dir;
    std::string worker = write_script(dir / "worker", "exec sleep 600\n");
    auto process = run_extension_program(worker, sample_job());
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->child.running());
    terminate_job(process->child);
    EXPECT_FALSE(process->child.running());
}

TEST(ExtensionProcess, AWorkerThatCannotStartIsAnError) {
    auto process = run_extension_program("/nonexistent/worker", sample_job());
    EXPECT_FALSE(process);
}

TEST(ExtensionProcess, AJobThatCannotBeWrittenEndsTheWorker) {
    ScratchDir dir;
    // Closes its input at once; a job larger than the pipe cannot go in.
    std::string worker = write_script(dir / "worker", "exec 0<&-\nexec sleep 600\n");
    ext::Job job = sample_job();
    for (int i = 0; i < 20000; ++i) job.picture.parts.push_back("/r/v/" + std::to_string(i) + ".m4s");
    auto process = run_extension_program(worker, job);
    ASSERT_FALSE(process);
    EXPECT_TRUE(process.error().starts_with("Broken pipe")) << process.error();
}

TEST(ExtensionLines, TrailingWhiteSpaceGoes) {
    EXPECT_EQ(trim_end_white_space("a b \t\r\n"), "a b");
    EXPECT_EQ(trim_end_white_space("x\xe3\x80\x80"), "x");  // ideographic space
    EXPECT_EQ(trim_end_white_space("  "), "");
    EXPECT_EQ(trim_end_white_space(" lead"), " lead");
}

}  // namespace
}  // namespace qvn
