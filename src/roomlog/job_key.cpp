/*
 * Splits a job key at its first two "/" into the extension id (the first segment cut at "@", or
 * the whole segment when there is none) and the file key. For example, "ext@2/17/a/b" gives
 * ("ext", "a/b").
 */
#include "roomlog/job_key.hpp"

namespace qvn {

std::optional<std::pair<std::string, std::string>> parse_job_key(std::string_view job_key) {
    size_t first = job_key.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = job_key.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view head = job_key.substr(0, first);
    std::string_view extension = head.substr(0, head.find('@'));
    return std::pair{std::string(extension), std::string(job_key.substr(second + 1))};
}

}  // namespace qvn
