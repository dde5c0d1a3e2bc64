#pragma once
// One running instance per user (when no QVN_DIR is set): the first start holds a lock file and
// listens on a Unix socket beside it in $XDG_RUNTIME_DIR; a later start finds the lock taken,
// tells the first one over the socket, and ends itself. The first one then shows its window.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.hpp"

namespace qvn {

// The folder of the lock and the socket: $XDG_RUNTIME_DIR, else <shared_tmp>/dev.qo-mirrowen.app-<uid>
// (made 0700); an error when that name is not a private folder of this user.
Result<std::filesystem::path> single_instance_dir(const std::filesystem::path& shared_tmp = "/tmp");

class SingleInstance {
public:
    enum class Outcome {
        first,        // this process is the instance; `on_later_start` runs for each later start
        handed_over,  // another instance runs and was told; this process should end (exit code 0)
    };

    // Claims the instance in `dir` ("dev.qo-mirrowen.app.lock" and ".sock"). `on_later_start` is
    // called on the listener's own thread.
    static Result<Outcome> claim(const std::filesystem::path& dir, std::function<void()> on_later_start,
                                 std::unique_ptr<SingleInstance>& holder);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance() = default;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qvn
