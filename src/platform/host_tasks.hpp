#pragma once
// The task queue of a host's loop thread, shared by the window and the windowless host: tasks
// posted from any thread run in order; an exit request is a marker after the tasks posted before
// it; once the loop has stopped, posts are dropped.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace qvn {

class HostTasks {
public:
    using Batch = std::deque<std::function<void()>>;  // an empty task is the exit marker

    // Queues `task`; true when the loop must be woken (the first task since the last take).
    bool post(std::function<void()> task) {
        if (!task) return false;
        return push(std::move(task));
    }
    // Marks the exit after the tasks queued so far; false (and nothing queued) when an exit was
    // already asked or the loop has stopped. True means the loop must be woken.
    bool request_exit(int code) {
        std::lock_guard lock(mutex_);
        if (exit_code_ || stopped_) return false;
        exit_code_ = code;
        return queue(nullptr);
    }
    // Everything queued, in order; the next post wakes the loop again.
    Batch take_all() {
        std::lock_guard lock(mutex_);
        woken_ = false;
        Batch out;
        out.swap(tasks_);
        return out;
    }
    // Waits for tasks and takes them all.
    Batch wait_and_take() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !tasks_.empty(); });
        woken_ = false;
        Batch out;
        out.swap(tasks_);
        return out;
    }
    // The loop has ended: what is queued is dropped, and so is whatever comes later.
    void stop() {
        Batch dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(tasks_);
        }
    }
    std::optional<int> exit_code() const {
        std::lock_guard lock(mutex_);
        return exit_code_;
    }

private:
    bool push(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        return queue(std::move(task));
    }
    bool queue(std::function<void()> task) {  // requires mutex_
        tasks_.push_back(std::move(task));
        wake_.notify_one();
        const bool wake = !woken_;
        woken_ = true;
        return wake;
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Batch tasks_;
    bool woken_ = false;
    bool stopped_ = false;
    std::optional<int> exit_code_;
};

}  // namespace qvn
