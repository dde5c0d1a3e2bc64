/*
 * Runs the shell's background work as a round once a second on its own thread. shell_round holds
 * all the decisions and reaches the App, the host and the desktop only through ShellPorts, so
 * tests can swap the ports for fakes. ShellLoopState carries what rounds must remember: the last
 * view, the last session id and the join requests already announced. Each round re-applies the
 * hotkey and menu items when the view changed, reports capture problems, announces join requests,
 * and then sends one batch for members who came online. live_shell_ports connects the ports to the
 * real App and Host.
 */
#include "shell/shell_loop.hpp"

#include <thread>

#include "base/ui_text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "ops/state_members.hpp"
#include "record/capture_view.hpp"
#include "rooms/room.hpp"
#include "shell/hotkey.hpp"
#include "shell/menu.hpp"
#include "shell/notices.hpp"
#include "shell/start.hpp"

namespace qvn {

// Any code not listed falls through to the silent-microphone text; the caller translates the
// result.
std::string_view capture_problem_text(std::string_view code) {
    if (code == "screen") return "Screen off";
    if (code == "muted") return "Microphone muted";
    if (code == "no_mic") return "No microphone";
    return "No sound from the microphone";
}

void shell_round(ShellLoopState& state, const ShellPorts& ports) {
    // 1-4.
    ShellView view{ports.recording(), ports.debrief(), ports.language(), ports.mark_keys()};

    // 5. A change (or the first round) re-applies the hotkey and sets the recording items.
    if (!state.previous || !(*state.previous == view)) {
        // Any field change triggers this, so a language change also re-applies the hotkey.
        state.previous = view;
        ports.register_hotkey(view.mark_keys);
        ports.set_recording_items(tr(view.language, recording_item_text(view.recording, view.debrief)),
                                  view.recording);
    }

    // 6. Capture problems, once per recording session, in the first round that sees it.
    std::optional<std::string> session = ports.session_id();
    // Runs once per new session id: if the window is in front then, that session's problems are
    // never reported.
    if (session && session != state.previous_recording) {
        std::vector<std::string> codes = ports.capture_missing();
        if (!codes.empty() && !main_window_in_front(ports.main_window())) {
            std::string body;
            for (const std::string& code : codes) {
                if (!body.empty()) body += " · ";
                body += tr(view.language, capture_problem_text(code));
            }
            ports.notify(std::string(tr(view.language, "Recording")), body);
        }
    }
    // Stored every round, nullopt included, so a session that ends and a new one that starts are
    // both seen as changes.
    state.previous_recording = session;

    // 7. Join requests: a notice for each id new to the seen set, unless the window is on screen.
    Json asks = ports.pending_asks();
    std::set<std::string> current;
    if (asks.is_array()) {
        std::optional<bool> held;
        for (const Json& ask : asks) {
            auto id = string_field(ask, "id");
            if (!id) continue;
            current.insert(*id);
            // An ask already seen gets no second notice. An ask held back is still marked seen, so
            // it is not announced later when the window is minimised.
            if (!state.seen_asks.insert(*id).second) continue;
            // Window facts are read at most once a round, and only when a new ask appears.
            if (!held) held = join_request_held_back(ports.main_window());
            if (*held) continue;
            std::string title = fill_placeholders(tr(view.language, "{name} wants to join"),
                                                  {{"{name}", string_field(ask, "name").value_or("")}});
            ports.notify(title, ports.shell_time_text());
        }
    }
    // Ids no longer pending are forgotten, so the same id asking again later gets a new notice. A
    // reply that is not an array clears the whole set.
    std::erase_if(state.seen_asks, [&](const std::string& id) { return !current.count(id); });

    // 8. Members who came online, in one batch.
    std::vector<JoinNotice> due = ports.with_join_queue([&](std::vector<JoinNotice>& queue) {
        // Read inside the queue's lock, which take_due_joins requires its caller to hold.
        const bool looking = main_window_in_front(ports.main_window());
        return take_due_joins(queue, looking, ports.now());
    });
    if (!due.empty()) {
        std::vector<std::string> names;
        for (const JoinNotice& entry : due) names.push_back(entry.name);
        std::string joined;
        for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
        ports.log("notified that " + joined + " joined");
        // The notice has an empty body; the room name is read when the batch is sent, not when it
        // was queued.
        ports.notify(join_notice_text(view.language, names, ports.room_name()), "");
        ports.chime();
    }
}

// The lambdas capture the App and the host by reference, not the shared_ptr. The ports are valid
// only while the caller keeps both alive, which shell_loop does for its whole endless run.
ShellPorts live_shell_ports(Host& host, std::shared_ptr<App> app) {
    ShellPorts p;
    App& a = *app;
    p.recording = [&a] { return in_recording_session(a); };
    p.debrief = [&a] { return in_debrief_session(a); };
    p.session_id = [&a] {
        return a.recording_session.with([](const std::optional<Session>& s) -> std::optional<std::string> {
            if (!s) return std::nullopt;
            return s->id;
        });
    };
    p.language = [&a] { return ui_language(a.language.get()); };
    p.mark_keys = [&a] { return a.hotkey_mark.get(); };
    p.register_hotkey = [&a](const std::string& keys) { register_hotkey(a, keys); };
    p.set_recording_items = [&host](std::string_view label, bool enabled) {
        (void)update_recording_items(host, label, enabled);
    };
    p.capture_missing = [&a] { return capture_missing(a); };
    p.main_window = [&host] { return host.window_facts("main"); };
    p.pending_asks = [&a] { return known_join_asks(a); };
    p.with_join_queue = [&a](const std::function<std::vector<JoinNotice>(std::vector<JoinNotice>&)>& work) {
        return a.join_notices.with(work);
    };
    p.now = [] { return MonoClock::now(); };
    p.room_name = [&a] {
        auto room = open_room(a);
        return room ? room->name : std::string();
    };
    p.shell_time_text = [&a] { return shell_time_text(a); };
    p.notify = [](const std::string& title, const std::string& body) { notify(title, body); };
    p.chime = [] { play_join_chime(); };
    p.log = [](const std::string& line) { log_info("shell", "{}", line); };
    return p;
}

// Never returns. With rounds about a second apart, a join batch is sent roughly 5–6 s after its
// first entry.
void shell_loop(Host& host, std::shared_ptr<App> app) {
    ShellPorts ports = live_shell_ports(host, app);
    ShellLoopState state;
    while (true) {
        shell_round(state, ports);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace qvn
