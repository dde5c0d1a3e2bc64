#pragma once
// One extension worker as the application sees it: started from the application's own
// executable in a job of its own at idle priority, given its job on standard input, and read line
// by line into messages on a channel of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "extensions/job.hpp"
#include "extensions/messages.hpp"
#include "platform/process.hpp"

namespace qvn {

// The longest line a worker may write, counted with its line feed.
inline constexpr size_t extension_line_limit = 16777216;

inline constexpr const char* extension_line_too_long = "The extension wrote a line that is too long.";
inline constexpr const char* extension_silent_text = "The extension stopped answering.";
inline constexpr const char* extension_no_result_text = "The extension stopped without a result.";

// The running executable's path (from /proc/self/exe).
Result<std::string> own_executable_path();

// A started worker. Released: its whole job (the worker and its ffmpeg) is killed.
struct ExtensionProcess {
    JobChild child;
};

// Starts `program --extension run`, writes the job and closes the worker's input. A failed write
// ends the worker and gives the write's error; a worker that has not taken the whole job within
// `write_limit` gives extension_silent_text.
Result<ExtensionProcess> run_extension_program(const std::string& program, const ext::Job& job,
                                               std::chrono::nanoseconds write_limit = std::chrono::hours(24));
// The same with the application's own executable.
Result<ExtensionProcess> run_extension(const ext::Job& job,
                                       std::chrono::nanoseconds write_limit = std::chrono::hours(24));

// The messages of one worker, in order. One sender (the reader thread), one receiver.
class ExtensionChannel {
public:
    void send(ext::ExtensionMessage message);
    void close();                     // the sender is done
    void drop_receiver();             // the receiver is gone; sends fail from now on
    bool receiver_gone() const;

    enum class Wait { message, timeout, closed };
    // Waits up to `limit` for the next message; `closed` only once every sent message was taken.
    Wait receive_for(std::chrono::nanoseconds limit, ext::ExtensionMessage& out);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ext::ExtensionMessage> queue_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

// The receiving end; dropping it tells the reader thread to stop.
class ExtensionMessages {
public:
    explicit ExtensionMessages(std::shared_ptr<ExtensionChannel> channel) : channel_(std::move(channel)) {}
    ExtensionMessages(ExtensionMessages&&) = default;
    ExtensionMessages& operator=(ExtensionMessages&&) = default;
    ~ExtensionMessages() {
        if (channel_) channel_->drop_receiver();
    }

    ExtensionChannel::Wait receive_for(std::chrono::nanoseconds limit, ext::ExtensionMessage& out) {
        return channel_->receive_for(limit, out);
    }

private:
    std::shared_ptr<ExtensionChannel> channel_;
};

// Starts the (never joined) thread that reads the worker's standard output: each line becomes a
// message, lines that are no message are skipped, a too-long line becomes one Error and ends the
// reading, as does an Error line.
ExtensionMessages extension_reader_thread(UniqueFd worker_stdout);

// The text of a line without trailing Unicode white space.
std::string trim_end_white_space(std::string text);

}  // namespace qvn
