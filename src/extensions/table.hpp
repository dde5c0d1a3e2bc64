#pragma once
// The built-in extensions: a fixed table of five rows, and the describe answer built from it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "extensions/job.hpp"
#include "extensions/messages.hpp"

namespace qvn::ext {

// Takes the fraction of the job done so far; the worker's sink writes one progress line per call.
using ProgressSink = std::function<void(double)>;
using RunFunction = Result<Output> (*)(const Job& job, const ProgressSink& progress);

// A square part of a picture in fractions of s = min(height, width * 9 / 16).
struct Crop {
    double at = 0;
    double size = 0;
};

// One per-room option of an extension.
struct Choice {
    std::string id;
    std::string name;
    std::string empty;  // label of the empty choice
};

struct ExtensionEntry {
    const char* id;
    const char* name;
    const char* summary;
    const char* sample;
    const char* version;
    std::vector<Choice> options;
    RunFunction run;   // null for a view
    const char* view;  // null for a runnable entry
    Crop crop;
    Crop check;
    bool whole;
};

// The description of one extension, members in the order they are written.
struct Extension {
    std::string id;
    std::string name;
    std::string summary;
    std::string sample;
    std::string version;
    bool runs = false;
    bool whole = false;
    std::optional<std::string> view;
    std::optional<Crop> crop;
    std::optional<Crop> check;
    std::vector<Choice> options;
};

struct Describe {
    uint32_t api = 1;
    std::vector<Extension> extensions;
};

const std::vector<ExtensionEntry>& extension_table();

// The entry whose id is exactly `id`.
const ExtensionEntry* find_extension(std::string_view id);

Extension extension_table_row(const ExtensionEntry& entry);
Describe describe_table();

// The answer's exact text: one compact line in declared member order, with its line feed.
std::string describe_text(const Describe& describe);

// Writes describe_text to the descriptor and reports a write failure.
Status write_describe(int fd, const Describe& describe);

// The detectors bound into the runnable rows.
Result<Output> run_apex_matches(const Job& job, const ProgressSink& progress);
Result<Output> run_apex_kills(const Job& job, const ProgressSink& progress);
Result<Output> run_apex_downs(const Job& job, const ProgressSink& progress);
Result<Output> run_excitement(const Job& job, const ProgressSink& progress);

}  // namespace qvn::ext
