/*
 * Maps the export quality and kind values to and from their text names, builds the argument part
 * of an operation's log line, strips control characters from log text, and walks a recording's
 * member parts to give retry job records one at a time. Each name table serves both directions:
 * reading matches a name against its entries, and naming finds a value's entry. RetryRecords keeps
 * its place between calls, so next() is called again and again until it gives nothing.
 */
#include "ops/records.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "base/values.hpp"
#include "roomlog/records.hpp"

namespace qvn {
namespace {

constexpr std::array<std::pair<std::string_view, Quality>, 3> quality_names{
    {{"original", Quality::original}, {"standard", Quality::standard}, {"light", Quality::light}}};
constexpr std::array<std::pair<std::string_view, Kind>, 2> kind_names{
    {{"folder", Kind::folder}, {"debrief_video", Kind::debrief_video}}};

// The name a value gives: the text itself, or the one key of an object whose value is null.
std::optional<std::string> named_value(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // {"light": null} gives "light"; an object with more than one key, or a non-null value, gives
    // nothing.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
    return std::nullopt;
}

template <class T, size_t N>
Result<T> read_named(const Json& value, const std::array<std::pair<std::string_view, T>, N>& names,
                     std::string_view what) {
    if (auto name = named_value(value))
        for (const auto& [text, item] : names)
            if (*name == text) return item;
    // For example "not a valid quality"; a name that is not a text is refused the same way as an
    // unknown one.
    return error(std::string("not a valid ") + std::string(what));
}

bool is_log_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

std::string_view quality_name(Quality quality) {
    for (const auto& [text, item] : quality_names)
        if (item == quality) return text;
    // A value missing from the table gives an empty view.
    return {};
}

std::string_view kind_name(Kind kind) {
    for (const auto& [text, item] : kind_names)
        if (item == kind) return text;
    return {};
}

Result<Quality> read_export_quality(const Json& value) { return read_named(value, quality_names, "quality"); }
Result<Kind> read_export_kind(const Json& value) { return read_named(value, kind_names, "export kind"); }

std::string op_log_args(const Json& args) {
    std::string out;
    for (std::string_view key : op_log_keys) {
        auto value = string_field(args, key);
        if (!value) continue;
        // Counted in characters, not bytes: a value of 25 characters shows its first 10, while one
        // of exactly 20 is shown whole.
        std::string shown = char_count(*value) > 20 ? take_chars(*value, 10) : *value;
        out += ' ';
        out += key;
        out += ' ';
        // SIZE_MAX sets no length cap, so only the control characters are removed.
        out += clean_log_text(shown, SIZE_MAX);
    }
    return out;
}

std::string clean_log_text(std::string_view text, size_t n) {
    std::string out;
    size_t count = 0, pos = 0;
    while (pos < text.size() && count < n) {
        char32_t c = next_char(text, pos);
        // A skipped control character does not count toward n; next_char has already moved pos
        // past it.
        if (is_log_control(c)) continue;
        append_utf8(out, c);
        ++count;
    }
    return out;
}

RetryRecords::RetryRecords(std::string key_prefix, RoomRecording recording, ChosenFiles chosen)
    : prefix_(std::move(key_prefix)), recording_(std::move(recording)), chosen_(std::move(chosen)) {
    // The extension id is the prefix up to its first '@': "abc@2/…/" gives "abc". With no '@',
    // find gives npos and the whole prefix is kept.
    extension_ = prefix_.substr(0, prefix_.find('@'));
}

std::optional<Json> RetryRecords::next() {
    while (place_ < recording_.players.size()) {
        // place_ moves on before the check, so a part the extension does not want is never looked
        // at again.
        std::string key = file_key(recording_.id, recording_.players[place_++].owner);
        if (extension_wants_file(extension_, key, chosen_))
            return job_record(job_state::retry, prefix_ + key, 0);
    }
    return std::nullopt;
}

RetryRecords retry_records(std::string key_prefix, const RoomRecording& recording,
                           const std::vector<MemberDigest>& digests) {
    return RetryRecords(std::move(key_prefix), recording, room_chosen_files(digests));
}

}  // namespace qvn
