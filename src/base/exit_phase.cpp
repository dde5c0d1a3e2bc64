/*
 * Keeps the exit phase in one atomic integer that starts at running, so each query is one atomic
 * read from any thread.
 */
#include "base/exit_phase.hpp"

#include <atomic>

namespace qvn {

namespace {
std::atomic<int> g_phase{static_cast<int>(ExitPhase::running)};
}

ExitPhase exit_phase() { return static_cast<ExitPhase>(g_phase.load()); }
void set_exit_phase(ExitPhase phase) { g_phase.store(static_cast<int>(phase)); }
// True for both stopping and closed.
bool is_exiting() { return exit_phase() != ExitPhase::running; }
bool data_folder_closed() { return exit_phase() == ExitPhase::closed; }

}  // namespace qvn
