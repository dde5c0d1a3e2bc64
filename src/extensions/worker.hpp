#pragma once
// The extension worker mode of the qvn binary: `qvn --extension describe` prints the built-in
// extension table, `qvn --extension run` reads one job from standard input and writes its
// messages to standard output, one JSON object a line.

#include <string>
#include <string_view>

namespace qvn {

// True when the first two arguments after the program are exactly "--extension" and "describe"
// or "run" (compared whole, byte for byte); later arguments are not looked at.
bool is_extension_request(int argc, char** argv);

// Serves one worker request and returns the process exit code: 0 once the answer is written
// (whatever it holds). Called by main when is_extension_request holds; any other arguments give 2.
// A progress line that cannot be written ends the process at once with exit code 1.
int extension_main(int argc, char** argv);

namespace ext {

// The two requests on explicit descriptors (extension_main uses 0 and 1).
void serve_describe(int out_fd);
void serve_run(int in_fd, int out_fd);

// The final line that run mode writes for `input` (the whole of standard input), with the
// progress lines going to `out_fd` while the extension runs.
std::string run_final_line(std::string_view input, int out_fd);

}  // namespace ext

}  // namespace qvn
