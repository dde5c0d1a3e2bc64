#pragma once
// The extensions the application knows: asked once per process of its own executable
// (`--extension describe`) and kept, unchanged, until the process ends.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "extensions/table.hpp"

namespace qvn {

inline constexpr std::chrono::seconds describe_limit{10};

// The process-wide list. The first call describes (other callers wait for it); every later call
// returns the same list. Empty when describing failed.
const std::vector<ext::Extension>& described_extensions();

namespace jobs_testing {
// From now on described_extensions gives this list and describes nothing (a test program is no
// extension worker). Call it before anything reads the list; the list is kept for the process.
void use_described_extensions(std::vector<ext::Extension> list);
}  // namespace jobs_testing

// Runs the own executable with "--extension describe" and reads its answer; never fails: every
// failure is logged and gives an empty list.
std::vector<ext::Extension> describe_extensions();
// The same with another program and limit (tests point it at fake workers).
std::vector<ext::Extension> describe_extensions_with(const std::string& program, std::chrono::nanoseconds limit);

// Reads a describe answer strictly: a key twice in one object, a missing required member or any
// text after the value makes the whole answer unreadable.
Result<ext::Describe> read_describe_answer(std::string_view text);

// The extension as the window and the local API see it (no runs, no whole).
Json extension_json(const ext::Extension& extension);

}  // namespace qvn
