#pragma once
// Job keys: "<extension id>@<version>/<stamp>/<file key>", the `job` of every record of one
// analysis job. A track key leaves out the version and the stamp.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvn {

// (extension id, file key), or none when the key holds fewer than two "/". The extension id is
// the first segment up to its first "@"; the file key is everything after the second "/".
std::optional<std::pair<std::string, std::string>> parse_job_key(std::string_view job_key);

}  // namespace qvn
