// The room's extensions analyse A's finished recording on A's PC, and both PCs show the outcome.
// A's workers go through a small script: apex-kills hangs, apex-downs crashes, the others run the
// real `qvn --extension run`.

#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/recorded_room.hpp"

namespace qvn::e2e {
namespace {

// The recording's analysis entry of one extension in a PC's state; null when it has none.
Json entry_of(const Json& state, const std::string& set, const std::string& plugin) {
    // Null when the PC's state has no view of the set.
    const Json* view = set_in(state, set);
    if (!view) return nullptr;
    const Json& list = field(*view, "analysis");
    // A missing or non-array "analysis" field is treated as having no entry.
    if (list.is_array())
        for (const Json& entry : list)
            if (entry["plugin"] == plugin) return entry;
    return nullptr;
}

// Returns the first plugin whose id matches, or null when there is none or the list is not an
// array.
Json plugin_of(const Json& plugins, const std::string& id) {
    if (plugins.is_array())
        for (const Json& p : plugins)
            if (p["id"] == id) return p;
    return nullptr;
}

bool process_gone(pid_t pid) {
    // A failing kill with signal 0 means the signal cannot be delivered, which is taken here as
    // the process being gone.
    if (::kill(pid, 0) != 0) return true;
    std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
    // The state letter comes after the last ')' and a blank, because the command name in
    // parentheses can itself contain ')' or blanks. A zombie, "Z", counts as gone, as does a stat
    // file that cannot be read.
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Returns -1 when the file is empty or missing, so the caller's ASSERT_GT reports a worker that
// never wrote its pid.
pid_t pid_in(const fs::path& file) {
    std::string text = read_file_text(file);
    return text.empty() ? -1 : pid_t(std::stol(text));
}

class Analysis : public RecordedRoomTest {
protected:
    Analysis() : RecordedRoomTest("qvn-e2e-jobs") {}

    // Restarts A with its workers going through the script, silent ones failing after 20 s.
    void restart_a_with_script() {
        // The script reads the job from stdin. For apex-kills it records its own pid and that of a
        // background sleep, then waits, so it stays silent until the 20 s limit. For apex-downs it
        // records both pids and kills itself with SIGKILL, leaving the sleep behind. Every other
        // job is piped into the real binary's extension runner.
        const fs::path script = dir_.path / "worker.sh";
        const std::string pids = dir_.path.string();
        std::ofstream(script) << "#!/bin/sh\n"
                                 "job=$(cat)\n"
                                 "case \"$job\" in\n"
                                 "*'\"extension\":\"apex-kills\"'*)\n"
                                 "  echo $$ > '" << pids << "/kills.pid'\n"
                                 "  sleep 300 &\n"
                                 "  echo $! > '" << pids << "/kills.child'\n"
                                 "  wait ;;\n"
                                 "*'\"extension\":\"apex-downs\"'*)\n"
                                 "  echo $$ > '" << pids << "/downs.pid'\n"
                                 "  sleep 300 > /dev/null &\n"
                                 "  echo $! > '" << pids << "/downs.child'\n"
                                 "  kill -9 $$ ;;\n"
                                 "*) printf '%s' \"$job\" | exec '" QVN_BINARY "' --extension run ;;\n"
                                 "esac\n";
        // owner_all replaces all permission bits, making the script readable, writable and
        // executable for the owner only.
        fs::permissions(script, fs::perms::owner_all);
        // A is stopped first so that it starts again with the worker environment below.
        a_->stop();
        QvnProcess::Options options;
        options.env = {{"QVN_TEST_WORKER", script.string()}, {"QVN_TEST_WORKER_SILENCE_S", "20"}};
        ASSERT_TRUE(a_->start(dir_.path / "a", options)) << a_->failure() << "\n" << a_->log_text();
        // The test waits until each side sees the other again after the restart.
        ASSERT_TRUE(eventually([&] { return connected_to(*a_, b_->id()) && connected_to(*b_, a_->id()); }, 30s))
            << a_->log_text();
    }

    void turn_on(const std::string& id) {
        OpAnswer on = a_->op("set_room_plugin", Json{{"id", id}, {"on", true}});
        ASSERT_EQ(on.status, 200) << on.raw;
    }

    // Waits until `pc` shows the extension's entry of the recording in `state`; gives the last entry.
    Json wait_for_entry(const QvnProcess& pc, const std::string& set, const std::string& plugin,
                        const std::function<bool(const Json&)>& done, std::chrono::seconds limit = 120s) {
        // eventually polls every 200 ms up to the limit. The last entry is returned even when done
        // never held, so the caller's expectation prints what was actually shown.
        Json entry;
        eventually(
            [&] {
                entry = entry_of(pc.state(), set, plugin);
                return done(entry);
            },
            limit, 200ms);
        return entry;
    }
};

// Null or non-object entries never match any state.
bool has_state(const Json& entry, const char* state) { return entry.is_object() && entry["state"] == state; }

TEST_F(Analysis, ExtensionsRunOnTheRunnersPcAndEveryPcShowsTheOutcome) {
    // The recording is made before A restarts with the script, so the extensions have a finished
    // recording to analyse once they are turned on.
    MadeRecording made = record_while_stopped(*a_, "a");
    ASSERT_FALSE(HasFatalFailure());
    restart_a_with_script();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* id : {"excitement", "apex-matches", "apex-kills", "apex-downs"}) {
        turn_on(id);
        ASSERT_FALSE(HasFatalFailure());
    }

    // A's own window, then B's through A's log.
    for (const QvnProcess* pc : {a_, b_}) {
        SCOPED_TRACE(pc == a_ ? "A" : "B");
        for (const char* id : {"excitement", "apex-matches"}) {
            Json entry = wait_for_entry(*pc, made.set, id, [](const Json& e) { return has_state(e, "done"); });
            EXPECT_TRUE(has_state(entry, "done")) << id << " " << entry.dump() << "\n" << a_->log_text();
            EXPECT_TRUE(entry.contains("at_us")) << entry.dump();
        }
        // apex-kills stays silent, so the expected failure is the one for no answer.
        Json kills = wait_for_entry(*pc, made.set, "apex-kills", [](const Json& e) { return has_state(e, "failed"); });
        EXPECT_EQ(kills["error"], "The extension stopped answering.") << kills.dump();
        // apex-downs dies with SIGKILL before answering, so the expected failure is the one for no
        // result.
        Json downs = wait_for_entry(*pc, made.set, "apex-downs", [](const Json& e) { return has_state(e, "failed"); });
        EXPECT_EQ(downs["error"], "The extension stopped without a result.") << downs.dump();
    }

    // The done records' event counts match the result events both PCs list.
    size_t done_events = 0;
    // The done job records in A's log carry event counts. Their sum is what each PC's list of
    // events with an object "plugin" field must reach.
    for (const Json& r : read_log_frames(log_of(*a_, room_, a_->id()), 0).records)
        if (r["k"] == "job" && r["state"] == "done") done_events += r["events"].get<size_t>();
    for (const QvnProcess* pc : {a_, b_}) {
        EXPECT_TRUE(eventually(
            [&] {
                size_t listed = 0;
                const Json events = field(pc->state(), "events");
                if (events.is_array())
                    for (const Json& e : events) listed += field(e, "plugin").is_object();
                return listed == done_events;
            },
            30s));
    }

    // Nothing of the failed workers is left.
    for (const char* name : {"kills.pid", "kills.child", "downs.pid", "downs.child"}) {
        // Both worker shells and their background sleeps wrote their pids, and each must be gone
        // within 10 s, with zombies counted as gone.
        pid_t pid = pid_in(dir_.path / name);
        ASSERT_GT(pid, 0) << name;
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 10s)) << name;
    }

    // The room's extension list counts the recording once per failed extension.
    OpAnswer plugins = a_->op("room_plugins");
    ASSERT_EQ(plugins.status, 200) << plugins.raw;
    for (const char* id : {"apex-kills", "apex-downs"}) {
        // Each failed extension counts this one recording once as failed and nothing as left.
        EXPECT_EQ(plugin_of(plugins.body, id)["failed"], 1) << plugins.body.dump();
        EXPECT_EQ(plugin_of(plugins.body, id)["left"], 0);
    }
    for (const char* id : {"excitement", "apex-matches"}) {
        Json p = plugin_of(plugins.body, id);
        EXPECT_EQ(p["on"], true);
        EXPECT_EQ(p["runner"], a_->id());
        EXPECT_EQ(p["failed"], 0);
        EXPECT_EQ(p["left"], 0);
    }
    // apex-minimap was never turned on.
    EXPECT_EQ(plugin_of(plugins.body, "apex-minimap")["on"], false);

    // Asked again, apex-matches runs once more.
    auto done_runs = [&](const std::string& id) {
        size_t n = 0;
        for (const Json& r : read_log_frames(log_of(*a_, room_, a_->id()), 0).records)
            n += r["k"] == "job" && r["state"] == "done" && r["plugin"] == id;
        return n;
    };
    EXPECT_EQ(done_runs("apex-matches"), 1u);
    OpAnswer retry = a_->op("retry_job", Json{{"room", room_}, {"set", made.set}, {"plugin", "apex-matches"}});
    ASSERT_EQ(retry.status, 200) << retry.raw;
    // The retry adds exactly one done run of apex-matches, while excitement staying at 1 shows the
    // retry touched only that extension.
    EXPECT_TRUE(eventually([&] { return done_runs("apex-matches") == 2; }, 120s)) << a_->log_text();
    EXPECT_EQ(done_runs("excitement"), 1u);

    // Given to B, which does not hold the recording, excitement waits for it to arrive there; once
    // B is gone, for B.
    OpAnswer runner = a_->op("set_plugin_runner", Json{{"id", "excitement"}, {"runner", b_->id()}});
    ASSERT_EQ(runner.status, 200) << runner.raw;
    retry = a_->op("retry_job", Json{{"room", room_}, {"set", made.set}, {"plugin", "excitement"}});
    ASSERT_EQ(retry.status, 200) << retry.raw;
    Json receiving = wait_for_entry(*a_, made.set, "excitement", [](const Json& e) { return has_state(e, "left"); }, 30s);
    EXPECT_EQ(receiving["reason"], "receiving") << receiving.dump();
    EXPECT_EQ(receiving["left"], 1);
    b_->stop();
    Json waiting = wait_for_entry(
        *a_, made.set, "excitement", [](const Json& e) { return has_state(e, "left") && e["reason"] == "waiting"; },
        60s);
    EXPECT_EQ(waiting["reason"], "waiting") << waiting.dump();
    EXPECT_EQ(waiting["waiting_for"], b_->id());
    EXPECT_EQ(plugin_of(a_->op("room_plugins").body, "excitement")["waiting_for"], b_->id());
}

}  // namespace
}  // namespace qvn::e2e
