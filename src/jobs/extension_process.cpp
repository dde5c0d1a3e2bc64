/*
 * Starts an extension worker from the application's own executable, feeds it its job through a
 * pipe that may not block past a deadline, and turns the worker's standard output into messages on
 * a channel. run_extension_program spawns the child with piped input and output and writes the job
 * text. It closes the input before returning, and a failed write terminates the whole job.
 * extension_reader_thread then hands the output descriptor to a detached thread that reads lines,
 * parses them and sends them to an ExtensionChannel shared with the ExtensionMessages receiver.
 * The channel's mutex guards the queue and both flags, and the reader closes the channel when it
 * stops.
 */
#include "jobs/extension_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "base/line_reader.hpp"
#include "base/text.hpp"

namespace qvn {

Result<std::string> own_executable_path() {
    std::error_code ec;
    // A failed link read gives the error code's message text as the error.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return error(ec.message());
    return path.string();
}

namespace {

// Writes to a pipe with SIGPIPE held off for this thread, so a worker that has gone shows as
// EPIPE whatever the process does with the signal. A worker that does not read within `limit`
// fails the write with extension_silent_text.
Status write_to_pipe(int fd, std::string_view bytes, std::chrono::nanoseconds limit) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Recorded before blocking: a SIGPIPE that was already pending for another reason must not be
    // consumed by the clean-up after EPIPE.
    bool was_pending = false;
    {
        sigset_t pending;
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE);
    }
    // While blocked, a write to a pipe whose reader has gone fails with EPIPE and the signal stays
    // pending instead of being delivered.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking, a full pipe gives EAGAIN instead of hanging the thread past the deadline; the
    // descriptor is closed by the caller right after.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Status result;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Milliseconds are truncated, so less than 1 ms left counts as 0 and ends the
                // write with extension_silent_text.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    result = error(std::string(extension_silent_text));
                    break;
                }
                // Waits for room in the pipe for at most one second at a time, so the deadline is
                // checked at least once a second. For example, with 5000 ms left it polls for
                // 1000. The poll result is not used; the loop simply tries the write again.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1000)));
                continue;
            }
            int err = errno;
            result = error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
            // Takes back, with a zero wait, the one SIGPIPE this write raised, so restoring the
            // old mask does not deliver it. When one was already pending, it is left alone.
            if (err == EPIPE && !was_pending) {
                timespec zero{0, 0};
                sigtimedwait(&pipe_signal, nullptr, &zero);  // take back the signal our write raised
            }
            break;
        }
        // A partial write drops only the bytes that were taken, and the loop writes the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

}  // namespace

Result<ExtensionProcess> run_extension_program(const std::string& program, const ext::Job& job,
                                               std::chrono::nanoseconds write_limit) {
    Command command(program, {"--extension", "run"});
    command.in = Stdio::piped;
    command.out = Stdio::piped;
    command.err = Stdio::null;
    auto child = spawn_in_job(std::move(command), idle_priority);
    if (!child) return Error{child.error()};
    ExtensionProcess process{std::move(*child)};
    // A job whose paths are not valid text goes as an empty input; the worker answers with its error.
    std::string input = ext::job_text(job);
    UniqueFd in = process.child.take_stdin();
    Status wrote = write_to_pipe(in.get(), input, write_limit);
    // Closing the input right after the write gives the worker end of input, which marks the job
    // as complete.
    in.reset();
    if (!wrote) {
        // Ends the whole job, so a worker that took only part of its input is not left running.
        terminate_job(process.child);
        return Error{wrote.error()};
    }
    return process;
}

Result<ExtensionProcess> run_extension(const ext::Job& job, std::chrono::nanoseconds write_limit) {
    auto self = own_executable_path();
    if (!self) return Error{self.error()};
    return run_extension_program(*self, job, write_limit);
}

// --- Channel

void ExtensionChannel::send(ext::ExtensionMessage message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    // Wakes a receiver blocked in receive_for.
    changed_.notify_all();
}

void ExtensionChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void ExtensionChannel::drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    // Queued messages that nobody will take are freed at once.
    queue_.clear();
}

bool ExtensionChannel::receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
}

ExtensionChannel::Wait ExtensionChannel::receive_for(std::chrono::nanoseconds limit, ext::ExtensionMessage& out) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock, so messages queued before close are all handed out
    // first. Wait::closed comes only when the queue is empty.
    if (!changed_.wait_for(lock, limit, [&] { return !queue_.empty() || closed_; })) return Wait::timeout;
    if (queue_.empty()) return Wait::closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Wait::message;
}

// --- Lines

std::string trim_end_white_space(std::string text) {
    // keep is the byte offset just after the last character that is not white space; next_char
    // moves pos past one decoded character. For example, "ab  " gives keep 2 and "ab", and an
    // all-white-space line becomes empty.
    size_t pos = 0, keep = 0;
    while (pos < text.size()) {
        char32_t c = next_char(text, pos);
        if (!is_white_space(c)) keep = pos;
    }
    text.resize(keep);
    return text;
}

// --- Reader thread

namespace {

void read_worker_output(UniqueFd out, std::shared_ptr<ExtensionChannel> channel) {
    {
        // The reader lives in the inner scope, so it is destroyed before out.reset closes the
        // descriptor it reads.
        auto reader = std::make_unique<LineReader>(out.get());
        std::string line;
        for (;;) {
            const LineRead read = reader->read_trimmed_line(line, extension_line_limit);
            if (read == LineRead::end || read == LineRead::error) break;  // a read error ends it like the end
            std::optional<ext::ExtensionMessage> message;
            // A too-long line becomes an error message and so ends the reading through the
            // is_error break below.
            if (read == LineRead::too_long) {
                message = ext::ErrorMessage{extension_line_too_long};
            } else {
                // lossy_utf8 makes the bytes readable text; lines that parse to no message are
                // skipped.
                message = ext::parse_extension_message(trim_end_white_space(lossy_utf8(line)));
                if (!message) continue;
            }
            // Checked before each send, so nothing more is queued once the receiver has dropped.
            if (channel->receiver_gone()) break;
            bool is_error = std::holds_alternative<ext::ErrorMessage>(*message);
            channel->send(std::move(*message));
            // An error message is the last one the runner gets from this worker.
            if (is_error) break;
        }
    }
    // The read end is closed before the channel reports closed.
    out.reset();
    channel->close();
}

}  // namespace

ExtensionMessages extension_reader_thread(UniqueFd worker_stdout) {
    auto channel = std::make_shared<ExtensionChannel>();
    try {
        // The detached thread holds its own copy of the shared channel, so the channel outlives
        // whichever side finishes first.
        std::thread(read_worker_output, std::move(worker_stdout), channel).detach();
    } catch (const std::system_error&) {
        // No reader: the runner sees a worker that ended without a result.
        channel->close();
    }
    return ExtensionMessages(channel);
}

}  // namespace qvn
