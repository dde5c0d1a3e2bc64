// run_job against small shell workers: what reaches this PC's log of the room, and that nothing
// of a worker outlives its job.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "../extensions/support.hpp"
#include "app/app.hpp"
#include "diag/log.hpp"
#include "jobs/choices.hpp"
#include "jobs/descriptions.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/running_job.hpp"
#include "platform/process.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"

namespace qvn {
namespace {

using ext::testing::ScratchDir;
using ext::testing::write_script;
using namespace std::chrono_literals;

constexpr std::string_view room_id = "ab12cd34";
const std::string set = "2026-10-19 21-30-00";

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    return retry_until_deadline(limit, 20ms, done);
}

// A process that has ended (a zombie counts: it runs nothing any more).
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

class JobRunner : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<App>(SigningKey::generate());
        app_->data_dir = scratch_.path() / "data";
        std::filesystem::create_directories(app_->data_dir);
        ASSERT_TRUE(log_testing::point_log_at(app_->data_dir));
        me_ = own_id_text(*app_);
        Room room;
        room.id = std::string(room_id);
        room.name = "Scrims";
        room.members = {me_, std::string(64, 'b')};
        app_->rooms.set(RoomList{{room}, std::string(room_id)});
        extension_ = *find_described(described_extensions(), "excitement");
        append(plugin_record(extension_, me_, {}, true, corrected_now_us()));
        clear_jobs_stopping();
    }
    void TearDown() override {
        jobs_testing::set_runner_settings(std::nullopt);
        clear_jobs_stopping();
        log_testing::stop_log();
    }

    void append(const Json& record) { ASSERT_TRUE(append_room_record(*app_, room_id, record)); }

    // The worker for the next jobs: `body` after the job was read from standard input.
    void worker(const std::string& body, std::chrono::seconds silence = 600s) {
        const std::string program = write_script(scratch_ / "worker", "cat > /dev/null\n" + body);
        jobs_testing::set_runner_settings(RunnerSettings{program, silence});
    }
    std::string marker(const std::string& name) const { return (scratch_ / name).string(); }

    JobFile job_file(size_t runs = 1) const {
        JobFile file;
        file.set = set;
        file.member = me_;
        file.file = set + "/" + me_;
        for (size_t i = 0; i < runs; ++i) {
            RunItem item;
            item.picture = ext::Media{{"/nowhere/v/init.mp4"}, "v:0", 0};
            item.voice = ext::Media{{}, "a:0", 0};
            item.start_us = 1'000'000'000 + int64_t(i) * 60'000'000;
            item.end_us = item.start_us + 60'000'000;
            file.run_items.push_back(item);
        }
        file.start_us = runs ? file.run_items[0].start_us : 0;
        return file;
    }
    std::string job_key() const { return job_key_prefix(extension_.id, extension_.version) + set + "/" + me_; }

    void run(const JobFile& file) { run_job(*app_, std::string(room_id), extension_, job_key(), file); }

    // This PC's records of the room after the setup's choice.
    std::vector<Json> records() const {
        auto all = read_log_frames(*room_log_path(*app_, room_id, me_), 0).records;
        all.erase(all.begin());
        return all;
    }
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const Json& r : records())
            out.push_back(r["k"] == "job" ? r["state"].get<std::string>() : r["k"].get<std::string>());
        return out;
    }
    Json last() const { return records().back(); }

    ScratchDir scratch_;
    std::shared_ptr<App> app_;
    std::string me_;
    ext::Extension extension_;
};

TEST_F(JobRunner, ProgressInTenthsThenEventsThenDone) {
    worker(R"(printf '{"progress":0.05}\n{"progress":0.15}\n{"progress":0.12}\n'
printf '{"output":{"events":[{"kind":"loud","text":"Loud","at_s":12.5,"tags":["hype"]},{"kind":"quiet","text":"Calm"}],"tags":{"hype":"Hype"}}}\n'
)");
    run(job_file());
    EXPECT_THAT(states(), ::testing::ElementsAre("claim", "progress", "event", "event", "done"));
    auto r = records();
    EXPECT_EQ(r[0]["plugin"], "excitement");
    EXPECT_EQ(r[0]["file"], set + "/" + me_);
    EXPECT_EQ(r[1]["progress"], 0.1);
    const int64_t run = r[0]["run"].get<int64_t>();
    for (const Json& record : r) {
        if (record["k"] == "job") {
            EXPECT_EQ(record["run"], run);
        }
    }
    EXPECT_EQ(r[2]["target"], (Json{{"set", set}, {"file", me_}, {"t_us", 1'012'500'000}}));
    EXPECT_EQ(r[3]["target"], (Json{{"set", set}, {"file", me_}}));
    EXPECT_EQ(r[2]["plugin"]["version"], extension_.version);
    EXPECT_EQ(r[2]["job"], job_key());
    EXPECT_EQ(r[2]["t_us"], r[2]["id"]);
    EXPECT_GT(r[3]["id"].get<int64_t>(), r[2]["id"].get<int64_t>());
    EXPECT_EQ(r[4]["events"], 2);
    EXPECT_EQ(r[4]["tags"], (Json{{"hype", "Hype"}}));
    EXPECT_FALSE(is_job_running());
}

TEST_F(JobRunner, TwoRunsShareTheProgressAndNeverWriteOne) {
    worker(R"(printf '{"progress":1.0}\n{"output":{"events":[]}}\n')");
    run(job_file(2));
    // 1.0 of the first run is half the job; 1.0 of the second is capped at 0.9.
    EXPECT_THAT(states(), ::testing::ElementsAre("claim", "progress", "progress", "done"));
    EXPECT_EQ(records()[1]["progress"], 0.5);
    EXPECT_EQ(records()[2]["progress"], 0.9);
}

TEST_F(JobRunner, NoRunItemsIsDoneAtOnce) {
    worker("touch " + marker("started") + "\n");
    run(job_file(0));
    EXPECT_THAT(states(), ::testing::ElementsAre("claim", "done"));
    EXPECT_EQ(last()["events"], 0);
    EXPECT_EQ(last()["tags"], Json::object());
    EXPECT_FALSE(std::filesystem::exists(marker("started")));
}

TEST_F(JobRunner, FailuresEndInOneFailRecordAndNoEvents) {
    struct Case {
        const char* what;
        std::string body;
        size_t runs;
        std::string error;
    } cases[] = {
        {"error line", R"(printf '{"error":"No picture."}\n'; sleep 30)", 1, "No picture."},
        {"no output", "exit 0", 1, "The extension stopped without a result."},
        {"unreadable output", R"(printf '{"output":{"events":[{"text":"no kind"}]}}\n')", 1,
         "The extension stopped without a result."},
        {"second run fails", "if [ -e " + marker("once") + " ]; then exit 3; fi\ntouch " + marker("once") +
                                 R"(
printf '{"output":{"events":[{"kind":"loud","text":"Loud"}]}}\n')",
         2, "The extension stopped without a result."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(marker("once"));
        const size_t before = records().size();
        worker(c.body);
        run(job_file(c.runs));
        auto r = records();
        ASSERT_GE(r.size(), before + 2);
        EXPECT_EQ(r[before]["state"], "claim");
        EXPECT_EQ(r.back()["state"], "fail");
        EXPECT_EQ(r.back()["error"], c.error);
        EXPECT_EQ(r.back()["version"], extension_.version);
        for (size_t i = before; i < r.size(); ++i) EXPECT_NE(r[i]["k"], "event");
    }
}

TEST_F(JobRunner, SilenceFailsTheJobAndEndsTheWholeGroup) {
    worker("sleep 300 &\necho $! > " + marker("child") + "\nwait\n", 2s);
    run(job_file());
    EXPECT_EQ(last()["error"], "The extension stopped answering.");
    pid_t child = std::stoi(ext::testing::read_file(marker("child")));
    EXPECT_TRUE(wait_for([&] { return process_gone(child); }, 5s));
}

TEST_F(JobRunner, AWorkerThatNeverReadsItsJobIsSilent) {
    // More than a pipe holds, so the write itself waits for the worker.
    const std::string program = write_script(scratch_ / "deaf", "exec sleep 300\n");
    jobs_testing::set_runner_settings(RunnerSettings{program, 2s});
    JobFile file = job_file();
    file.run_items[0].picture.parts.assign(4000, "/nowhere/a/rather/long/path/to/a/piece/of/the/recording.m4s");
    const auto started = std::chrono::steady_clock::now();
    run(file);
    EXPECT_EQ(last()["error"], "The extension stopped answering.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(JobRunner, AWorkerThatClosesItsOutputButStaysIsEndedAfterTenSeconds) {
    worker("exec >&-\nsleep 300 &\necho $! > " + marker("child") + "\nwait\n");
    run(job_file());
    EXPECT_EQ(last()["error"], "The extension stopped without a result.");
    pid_t child = std::stoi(ext::testing::read_file(marker("child")));
    EXPECT_TRUE(wait_for([&] { return process_gone(child); }, 5s));
}

TEST_F(JobRunner, ACancelWhileTheOutputIsHandledWritesNoEvents) {
    worker(R"(printf '{"output":{"events":[{"kind":"loud","text":"Loud"}]}}\n')" "\ntouch " + marker("out") +
           "\nwhile [ ! -e " + marker("go") + " ]; do sleep 0.05; done\n");
    std::thread job([&] { run(job_file()); });
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker("out")); }));
    cancel_job_of_set("other room", set);                 // another room's recording
    cancel_job_of_set(room_id, set.substr(0, set.size() - 1));  // a recording id that is only a prefix
    std::ofstream(marker("go")).close();
    job.join();
    EXPECT_THAT(states(), ::testing::ElementsAre("claim", "event", "done"));

    std::filesystem::remove(marker("out"));
    std::filesystem::remove(marker("go"));
    std::thread again([&] { run(job_file()); });
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker("out")); }));
    cancel_job_of_set(room_id, set);
    std::ofstream(marker("go")).close();
    again.join();
    auto r = records();
    EXPECT_EQ(r.back()["state"], "fail");
    EXPECT_EQ(r.back()["error"], "Cancelled");
    EXPECT_NE(r[r.size() - 2]["k"], "event");
}

TEST_F(JobRunner, StopJobsMidRunWritesOneStopAndEndsTheWorker) {
    worker(R"(printf '{"progress":0.3}\n')" "\nsleep 300 &\necho $! > " + marker("child") + "\nwait\n");
    std::thread job([&] { run(job_file()); });
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker("child")) && is_job_running(); }));
    ASSERT_TRUE(wait_for([&] { return states().size() >= 2; }));
    stop_jobs(*app_);
    EXPECT_FALSE(is_job_running());
    job.join();
    EXPECT_THAT(states(), ::testing::ElementsAre("claim", "progress", "stop"));
    EXPECT_EQ(last()["plugin"], "excitement");
    EXPECT_EQ(last()["file"], set + "/" + me_);
    EXPECT_EQ(last()["run"], records()[0]["run"]);
    pid_t child = std::stoi(ext::testing::read_file(marker("child")));
    EXPECT_TRUE(wait_for([&] { return process_gone(child); }, 5s));
    EXPECT_TRUE(jobs_stopping());
    stop_jobs(*app_);  // nothing runs: only the flag
    EXPECT_THAT(states(), ::testing::ElementsAre("claim", "progress", "stop"));
}

TEST_F(JobRunner, TurningTheExtensionOffStopsTheRun) {
    worker("touch " + marker("started") + "\nsleep 300\n");
    std::thread job([&] { run(job_file()); });
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker("started")); }));
    append(plugin_record(extension_, me_, {}, false, corrected_now_us() + 1));
    job.join();
    auto r = records();
    EXPECT_EQ(r.back()["state"], "stop");
    EXPECT_EQ(r.back()["version"], extension_.version);
}

TEST_F(JobRunner, ClaimedTwiceWithoutAnEndIsGivenUp) {
    const std::string key = job_key();
    auto track = [&] {
        RoomTracks tracks = room_tracks(member_log_digests(*app_, room_id));
        return tracks.at(TrackKey{"excitement", set + "/" + me_});
    };
    append(job_record("claim", key, 100));
    EXPECT_FALSE(fail_stopped_twice(me_, track()));
    append(job_record("progress", key, 100, Json{{"progress", 0.1}}));
    append(job_record("claim", key, 200));
    auto failed = fail_stopped_twice(me_, track());
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["state"], "fail");
    EXPECT_EQ((*failed)["run"], 200);
    EXPECT_EQ((*failed)["job"], key);
    EXPECT_EQ((*failed)["error"], "Stopped twice without finishing.");
    EXPECT_FALSE(fail_stopped_twice(std::string(64, 'b'), track()));  // not that member's claims

    append(job_record("stop", key, 200));
    append(job_record("claim", key, 300));
    EXPECT_FALSE(fail_stopped_twice(me_, track()));  // a clean stop between resets the count
}

}  // namespace
}  // namespace qvn
