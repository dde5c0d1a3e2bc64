/*
 * Answers the page's native window commands by name. Each branch checks the argument it needs and
 * refuses by naming the missing key, then either answers at once or queues work on the blocking
 * pool, whose task answers through the same reply. Links and folders are screened by
 * is_openable_link or may_open_folder, then go to a plugged-in service if window_services holds
 * one, and otherwise to the desktop opener. Process-wide state lives in function-local statics:
 * the services, the party hooks, the window-shown flag and the four-thread pool. The party
 * follow-up waits on a timer in the peer runtime, then checks under the party lock that no newer
 * act has replaced the one it was started for.
 */
#include "ops/window_commands.hpp"

#include <cerrno>
#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "app/data.hpp"
#include "diag/log.hpp"
#include "net/runtime.hpp"
#include "ops/ops.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "rooms/paths.hpp"

namespace qvn {
namespace {

// xdg-open with one argument, reaped in the background; failures are only logged.
void xdg_open(std::string target) {
    // On failure the call still returns normally, so the page never learns that the opener did not
    // start.
    if (Status launched = launch_detached("xdg-open", {std::move(target)}); !launched) {
        log_warn("ops", "could not open a link: {}", launched.error());
    }
}

void open_link(std::string url) {
    // A refused link is dropped without an error, and the caller still answers null, so the page
    // cannot tell a refused link from an opened one.
    if (!is_openable_link(url)) return;
    // A plugged-in opener runs on the calling thread and takes precedence; the detached xdg-open
    // thread is only the fallback for an empty slot.
    if (auto& opener = window_services().open_link) {
        opener(std::move(url));
        return;
    }
    // The shell may take its time; the page is answered at once.
    std::thread([url = std::move(url)]() mutable { xdg_open(std::move(url)); }).detach();
}

// Only folders of the data folder or the export base: the page must not show the rest of the disk.
void open_folder(const App& app, const std::filesystem::path& folder) {
    // A path outside the roots from openable_roots returns here, with no error, and nothing is
    // opened.
    if (!may_open_folder(folder, openable_roots(app))) return;
    if (auto& opener = window_services().open_folder) {
        opener(folder);
        return;
    }
    (void)open_in_explorer(app, folder);
}

// The key comes first, then the command, e.g. "invalid args `url` for command `open_link`".
std::string argument_refusal(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`", key, command);
}

// Runs `work` on the blocking pool and answers with what it gives; an exception is the runtime's
// failed task.
void run_task(WindowReply reply, std::function<Result<Json>()> work) {
    // The reply and the work are both moved into the pooled task, so the reply is called from a
    // pool thread, not from the caller.
    run_blocking([reply = std::move(reply), work = std::move(work)] {
        std::optional<Result<Json>> outcome;
        try {
            outcome.emplace(work());
        } catch (const std::exception& e) {
            // For example, an exception whose what() is "disk full" answers "The task failed: disk
            // full".
            outcome.emplace(error(failed_task_text(e.what())));
        } catch (...) {
            outcome.emplace(error(failed_task_text("unknown failure")));
        }
        // The reply is called outside the try, so an exception thrown by the reply itself is not
        // caught and turned into a second reply.
        reply(std::move(*outcome));
    });
}

// The answer of a task command whose service slot is empty.
Result<Json> not_built() { return error(std::string(not_built_text)); }

void call_command(std::shared_ptr<App> app, std::string name, Json args, WindowReply reply) {
    run_blocking([app = std::move(app), name = std::move(name), args = std::move(args),
                  reply = std::move(reply)]() mutable {
        std::optional<OpResult> result;
        try {
            result.emplace(run_window_op(std::move(app), name, std::move(args)));
        } catch (const std::exception& e) {
            reply(error(failed_task_text(e.what())));  // not a refusal: no failure line
            return;
        } catch (...) {
            reply(error(failed_task_text("unknown failure")));
            return;
        }
        // The variant has three outcomes: a Json value resolves the request, a refusal is logged
        // with the op name and rejects with its text, and anything else means no op by that name
        // exists.
        if (auto* value = std::get_if<Json>(&*result)) {
            reply(std::move(*value));
        } else if (const std::string* text = refusal_text(*result)) {
            log_op_failure(name, *text);
            reply(error(*text));
        } else {
            reply(error(std::string(no_such_operation_text)));
        }
    });
}

}  // namespace

// There is one process-wide instance, built on the first call; the handlers read its slots on
// every request, so an empty slot means the fallback.
WindowServices& window_services() {
    static WindowServices services;
    return services;
}

bool is_openable_link(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    if (url.size() > 2048) return false;
    // Iterating as unsigned char makes bytes of 128 and up compare above 126, so every non-ASCII
    // byte is refused.
    for (unsigned char c : url)
        if (c < 33 || c > 126 || c == '"') return false;
    return true;
}

bool has_main_window(App& app) {
    // A missing handle, or a handle that is not a Host, gives a null pointer and so false.
    auto* host = dynamic_cast<Host*>(app.handle.get());
    return host && host->has_window();
}

std::atomic<bool>& window_shown_flag() {
    static std::atomic<bool> shown{false};
    return shown;
}

void run_blocking(std::function<void()> work) {
    // The four threads are created on the first call and kept for the process's life; posted work
    // waits in the queue while all four are busy.
    static asio::thread_pool pool(4);
    asio::post(pool, std::move(work));
}

std::string failed_task_text(std::string_view what) { return fmt::format("The task failed: {}", what); }

bool handle_window_command(std::shared_ptr<App> app, WindowRequest request, WindowReply reply) {
    const std::string& command = request.command;
    const Json& args = request.args;
    // Only the main window may change shared state (the UI report and the shown flag); other
    // windows get the same null answer, but their values are ignored.
    const bool from_main = request.window == "main";

    if (command == "call") {
        auto name = string_field(args, "name");
        if (!name) {
            reply(error(argument_refusal(command, "name")));
            return true;
        }
        call_command(std::move(app), std::move(*name), field(args, "args"), std::move(reply));
        return true;
    }
    if (command == "ui_report") {
        if (!has_field(args, "report")) {
            reply(error(argument_refusal(command, "report")));
            return true;
        }
        if (from_main) app->last_ui_report.set(field(args, "report"));
        reply(Json(nullptr));
        return true;
    }
    if (command == "open_link") {
        auto url = string_field(args, "url");
        if (!url) {
            reply(error(argument_refusal(command, "url")));
            return true;
        }
        open_link(std::move(*url));
        reply(Json(nullptr));
        return true;
    }
    if (command == "open_folder") {
        auto path = string_field(args, "path");
        if (!path) {
            reply(error(argument_refusal(command, "path")));
            return true;
        }
        open_folder(*app, std::filesystem::path(*path));
        reply(Json(nullptr));
        return true;
    }
    if (command == "window_shown") {
        auto on = bool_field(args, "on");
        if (!on) {
            reply(error(argument_refusal(command, "on")));
            return true;
        }
        if (from_main) window_shown_flag().store(*on);
        reply(Json(nullptr));
        return true;
    }
    if (command == "open_set_folder") {
        auto room = string_field(args, "room");
        auto set = string_field(args, "set");
        if (!room || !set) {
            // When both are missing, only "room" is named, because it is checked first.
            reply(error(argument_refusal(command, room ? "set" : "room")));
            return true;
        }
        // When no recording folder can be derived, nothing is opened, but the page is still
        // answered null.
        if (auto folder = recording_dir(app->data_dir, *room, *set)) {
            std::error_code ec;
            std::filesystem::create_directories(*folder, ec);  // a failure shows when opening
            open_folder(*app, *folder);
        }
        reply(Json(nullptr));
        return true;
    }
    if (command == "open_data_folder") {
        open_folder(*app, app->data_dir);
        reply(Json(nullptr));
        return true;
    }
    if (command == "pick_folder") {
        // The lambda captures the shared_ptr by copy, which keeps the App alive until the pooled
        // task has finished.
        run_task(std::move(reply), [app]() -> Result<Json> {
            auto& dialog = window_services().pick_folder_dialog;
            // Without a dialog the answer is null, the same answer a cancelled pick gives.
            if (!dialog) return Json(nullptr);
            auto chosen = dialog(*app);
            return chosen ? Json(*chosen) : Json(nullptr);
        });
        return true;
    }
    if (command == "feedback_snap") {
        run_task(std::move(reply), [app]() -> Result<Json> {
            auto& work = window_services().feedback_picture;
            // Without the picture service no picture can be taken: both are null.
            if (!work) return Json{{"app", nullptr}, {"screen", nullptr}};
            return work(*app);
        });
        return true;
    }
    if (command == "feedback_preview") {
        run_task(std::move(reply), [app]() -> Result<Json> {
            auto& work = window_services().report_diagnostics;
            return work ? work(*app) : not_built();
        });
        return true;
    }
    if (command == "send_feedback") {
        if (!has_field(args, "args")) {
            reply(error(argument_refusal(command, "args")));
            return true;
        }
        // The report is copied into the task here, because the request's args do not outlive this
        // call.
        run_task(std::move(reply), [app, report = field(args, "args")]() -> Result<Json> {
            auto& work = window_services().send_report;
            return work ? work(*app, report) : not_built();
        });
        return true;
    }
    if (command == "convert_picture") {
        // A request without bytes is refused at once, without queuing a task.
        if (!request.body) {
            reply(error(std::string(image_not_valid_text)));
            return true;
        }
        // mutable lets the captured bytes be moved into the service instead of copied.
        run_task(std::move(reply), [app, bytes = std::move(*request.body)]() mutable -> Result<Json> {
            auto& work = window_services().convert_picture_file;
            if (!work) return not_built();
            auto url = work(*app, std::move(bytes));
            if (!url) return error(url.error());
            return Json(std::move(*url));
        });
        return true;
    }
    // The reply is not called for an unknown command; the caller refuses it.
    return false;
}

PartyHooks& party_hooks() {
    static PartyHooks hooks;
    return hooks;
}

bool party_follow_up_check(App& app, Instant act, int64_t t_us) {
    // A newer act overwrites last_act, so only the timer for the burst's latest act matches. For
    // example, with acts at 0 and 400 ms and a 1000 ms delay, the check at 1000 ms returns false
    // and the one at 1400 ms sends. Resetting last_act makes a repeated check for the same act
    // return false.
    bool settled = app.party.with([&](PartyState& party) {
        if (!party.on || party.last_act != act) return false;
        party.last_act.reset();
        return true;
    });
    if (!settled) return false;
    // Outside the party lock: both take it themselves.
    if (auto& send = party_hooks().send_now) send(app);
    // The record gets the t_us of the act being followed up, not the time of the check.
    if (auto& append = party_hooks().append_record) append(app, t_us);
    return true;
}

void party_follow_up(std::shared_ptr<App> app, Instant act, int64_t t_us, std::chrono::milliseconds delay) {
    // The coroutine lambda captures nothing and takes its values as parameters, so they live in
    // the coroutine frame; captures would die with the temporary lambda while the timer is still
    // pending.
    net::spawn_peer_task([](std::shared_ptr<App> app, Instant act, int64_t t_us,
                            std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        std::error_code ec;
        // redirect_error stores a cancelled or failed wait in ec instead of throwing, and the task
        // then ends without running the check.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        party_follow_up_check(*app, act, t_us);
    }(std::move(app), act, t_us, delay));
}

}  // namespace qvn
