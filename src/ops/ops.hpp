#pragma once
// The operation table and its dispatcher: one fixed table of 75 named operations serves both the
// window (its `call` command) and the local API (POST /v1/ops/{name}). The dispatcher finds the
// row, writes the log line of the logged operations and hands the argument value to the handler;
// every handler reads its arguments through the readers below, which share one refusal text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/ops_bridge.hpp"
#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "ops/records.hpp"
#include "base/throttle.hpp"

namespace qvn {

// The outcome of one operation: a JSON value, a refusal meant for the user, or that no operation
// has the name. The local API's own shape, so the API runs this dispatcher unchanged.
using OpResult = ApiOpResult;
using OpRefusal = ApiOpRefusal;
using NoSuchOp = ApiNoSuchOp;

inline constexpr std::string_view window_source = "the window";
inline constexpr std::string_view local_api_source = api_op_source;
inline constexpr std::string_view no_such_operation_text = "No such operation.";

inline OpResult refuse(std::string text) { return OpRefusal{std::move(text)}; }
inline OpResult op_null() { return Json(nullptr); }
// The refusal text of a result, when it is one.
const std::string* refusal_text(const OpResult& result);

// A handler takes the App and the argument value (by value; a non-object counts as no keys).
using OpHandler = OpResult (*)(App& app, Json args);

struct OpEntry {
    std::string_view name;
    OpHandler handler;
    bool logged;  // one "ops" line per run, written before the handler runs
};

// The 75 rows, in table order.
std::span<const OpEntry> op_table();
// The row of exactly this name (same bytes; no trimming, no change of case).
const OpEntry* find_op(std::string_view name);

// Runs one operation. Unknown names answer NoSuchOp and log nothing; the names of logged
// operations are logged as "{name}{op_log_args} from {source}".
OpResult run_op(App& app, std::string_view name, Json args, std::string_view source);
// The window's work on the blocking pool: run_op with the source "the window".
OpResult run_window_op(std::shared_ptr<App> app, std::string name, Json args);

// The answer of rows whose handlers come with a later part of the program.
inline constexpr std::string_view not_built_text = "This operation is not available in this version yet.";

// --- Argument readers. Each looks the key up and gives the value, or refuses with
// "{key} is missing or not valid.". Optional readers give nothing for an absent or null key.

std::string missing_or_invalid(std::string_view key);

Result<std::string> arg_text(const Json& args, std::string_view key);
Result<std::optional<std::string>> arg_opt_text(const Json& args, std::string_view key);
Result<bool> arg_bool(const Json& args, std::string_view key);
Result<std::optional<bool>> arg_opt_bool(const Json& args, std::string_view key);
Result<double> arg_number(const Json& args, std::string_view key);
Result<std::optional<double>> arg_opt_number(const Json& args, std::string_view key);
// An array of texts only (an empty array is one).
Result<std::vector<std::string>> arg_text_list(const Json& args, std::string_view key);
// `kind`: "folder" or "debrief_video" (or the one-key object form); absent or null is not given.
Result<std::optional<Kind>> arg_export_kind(const Json& args);
// `room` then `set` as texts; both safe ids and the room in the room list, else
// "That recording is not on this PC.".
Result<std::pair<std::string, std::string>> arg_room_set(App& app, const Json& args);

// --- The failure log of window operations: "{name} failed: {text}" at most once a minute per
// name, with the count of the refusals left out since the last line.

class FailureLog {
public:
    static constexpr auto window = std::chrono::seconds(60);
    void log(std::string_view name, std::string_view text, Instant now);

private:
    std::mutex mutex_;
    Throttle throttle_{window};
};

// The process-wide failure log, at the current monotonic time.
void log_op_failure(std::string_view name, std::string_view text);

namespace ops_testing {
// Empties the process-wide failure log, so a test starts from no remembered names.
void reset_failure_log();
}  // namespace ops_testing

// The failure line for a name, a refusal text and the number of refusals left out before it.
std::string op_failure_line(std::string_view name, std::string_view text, uint64_t held_back);

}  // namespace qvn
