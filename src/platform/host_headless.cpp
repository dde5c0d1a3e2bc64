/*
 * Runs the windowless host and sets up the process's signals. run calls setup, then drains the
 * HostTasks queue on the calling thread, batch by batch, until it meets the empty task that
 * request_exit queues. It then calls the exit handler and stops the queue. post, request_exit and
 * the deliver_* methods only queue work, so any thread may call them, while the handlers they
 * reach are kept under mutex_ and copied before each call. prepare_process_signals blocks the
 * session signals, and start_session_end_thread waits for them on a thread of its own.
 */
#include "platform/host_headless.hpp"

#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace qvn {

// Joins caption and text into one line. Each run of CR or LF becomes one space, added only when
// the line does not already end in a space. For example, caption "Error" with text "a\n\nb" gives
// "Error: a b".
std::string message_line(std::string_view caption, std::string_view text) {
    std::string out(caption);
    if (!out.empty()) out += ": ";
    bool gap = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            gap = true;
            continue;
        }
        if (gap && !out.empty() && out.back() != ' ') out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

std::shared_ptr<Host> make_headless_host() { return std::make_shared<HeadlessHost>(); }

Status Host::set_fullscreen(std::string_view, bool) { return error(std::string(no_such_window)); }

Result<int> HeadlessHost::run(std::function<Status()> setup) {
    Status setup_result = setup();
    // When setup fails, the queue is stopped, so tasks posted during setup are dropped and later
    // posts are ignored.
    if (!setup_result) {
        tasks_.stop();
        return error(setup_result.error());
    }
    for (bool running = true; running;) {
        // Tasks after the exit marker in the same batch never run; stop() below drops them along
        // with anything posted later.
        for (auto& task : tasks_.wait_and_take()) {
            if (!task) {  // the end marker of request_exit
                running = false;
                break;
            }
            task();
        }
    }
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = exit_handler_;
    }
    if (handler) handler();
    tasks_.stop();
    // post rejects empty tasks, so the loop ends only at request_exit's marker, and the code given
    // there is returned.
    return tasks_.exit_code().value_or(0);
}

void HeadlessHost::post(std::function<void()> task) { tasks_.post(std::move(task)); }

void HeadlessHost::request_exit(int code) { tasks_.request_exit(code); }

void HeadlessHost::set_exit_handler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    exit_handler_ = std::move(handler);
}

void HeadlessHost::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    window_handler_ = std::move(handler);
}

void HeadlessHost::set_scheme_handler(SchemeHandler handler) {
    std::lock_guard lock(mutex_);
    scheme_handler_ = std::move(handler);
}

void HeadlessHost::show_message(MessageKind, std::string_view caption, std::string_view text) {
    std::string line = message_line(caption, text) + "\n";
    // Writing to stderr is best effort: a short or failed write is ignored.
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

void HeadlessHost::deliver_scheme_request(SchemeRequest request, SchemeResponder responder) {
    post([this, request = std::move(request), responder = std::move(responder)]() mutable {
        SchemeHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = scheme_handler_;
        }
        if (handler) {
            handler(std::move(request), std::move(responder));
        } else {
            // With no handler registered, the request gets a 404 with no headers and no body.
            responder(SchemeResponse{404, {}, {}});
        }
    });
}

void HeadlessHost::deliver_window_event(std::string label, WindowEvent event) {
    post([this, label = std::move(label), event] {
        WindowEventHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = window_handler_;
        }
        if (handler) handler(label, event);
    });
}

// --- Process signals

namespace {

sigset_t session_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

// Threads created after this call inherit the blocked mask. SIGTERM, SIGHUP and SIGINT are then
// taken only through sigwait instead of ending the process by default.
void prepare_process_signals() {
    // A peer or child closing its end must give EPIPE on write, not end the process.
    ignore_broken_pipes();
    sigset_t set = session_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_session_end_thread(std::function<void(int signal)> on_end) {
    std::thread([on_end = std::move(on_end)] {
        sigset_t set = session_signals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        bool ending = false;
        while (true) {
            int sig = 0;
            // A failed sigwait is simply retried.
            if (::sigwait(&set, &sig) != 0) continue;
            // Only the first signal calls on_end; any later ones are taken and ignored.
            if (ending) continue;  // the exit is under way; it ends the process itself
            ending = true;
            on_end(sig);
        }
    }).detach();
}

}  // namespace qvn
