#pragma once
// The process-wide exit phase. Only the exit steps move it; every writer of the data folder and
// every background loop reads it: `is_exiting` turns true when the steps begin (loops stop and
// start no new writes), `data_folder_closed` when the folder is about to be released (every
// writer refuses from then on, so an instance started after the unlock keeps its own files).

namespace qvn {

enum class ExitPhase { running, stopping, closed };

ExitPhase exit_phase();
void set_exit_phase(ExitPhase phase);
// The shutdown steps have begun: background loops stop and start no new writes.
bool is_exiting();
// The data folder is being released: nothing may write it any more.
bool data_folder_closed();

}  // namespace qvn
