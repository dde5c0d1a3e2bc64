#pragma once
// Starting the program again in the same process: the arguments it was started with are noted at
// entry, and a restart replaces the process image with the program file, so the process id, the
// parent and the environment stay. Open descriptors are not handed on.

#include <filesystem>

#include "base/result.hpp"

namespace qvn {

// Called once by main before any thread starts.
void note_program_args(int argc, char** argv);

// The running program's file (/proc/self/exe), or the system's error text.
Result<std::filesystem::path> program_path();

// execv of `program` with the noted arguments. Returns only when the exec failed, with its error;
// descriptors are still open then.
Status restart_program(const std::filesystem::path& program);

}  // namespace qvn
