#pragma once
// Small records that the operations share: the export arguments' two value sets, the argument
// text of an operation's log line, and the two text cleaners (user text that may span lines, and
// text bound for the application log), and the retry records of an analysis retry.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/text.hpp"  // clean_text, note_allows
#include "jobs/job_files.hpp"
#include "rooms/views.hpp"

namespace qvn {

enum class Quality { original, standard, light };
enum class Kind { folder, debrief_video };

std::string_view quality_name(Quality quality);
std::string_view kind_name(Kind kind);

// A text naming the value, or an object whose one key names it with null as its value. Names are
// matched exactly ("Light" is not "light"); anything else is an error.
Result<Quality> read_export_quality(const Json& value);
Result<Kind> read_export_kind(const Json& value);

// The keys a log line of an operation may show, in their order.
inline constexpr std::string_view op_log_keys[] = {"room", "set", "id", "plugin", "kind"};

// " key value" for each log key whose value is a text; a value over 20 characters stands as its
// first 10. Control characters are left out of the values, so a value can never break the line.
std::string op_log_args(const Json& args);

// Text for a log line: the control characters (below 32, 127 to 159) dropped, the first n of the
// remaining characters kept.
std::string clean_log_text(std::string_view text, size_t n);

// The "retry" job records of one extension for one recording, one member part at a time: the key
// prefix names the extension ("{id}@{version}/{stamp}/"); a part whose file the extension does
// not analyse gives none.
class RetryRecords {
public:
    RetryRecords(std::string key_prefix, RoomRecording recording, ChosenFiles chosen);
    // The next record, stamped with the corrected time; nothing once the parts are used up.
    std::optional<Json> next();

private:
    std::string prefix_;
    std::string extension_;
    RoomRecording recording_;
    ChosenFiles chosen_;
    size_t place_ = 0;
};
RetryRecords retry_records(std::string key_prefix, const RoomRecording& recording,
                           const std::vector<MemberDigest>& digests);

}  // namespace qvn
