#include "notes/mentions.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/words.hpp"

namespace qvn {

namespace {

struct Candidate {
    const std::string* id;
    std::u32string name;
};

bool is_ascii_word_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool same_lower(char32_t a, char32_t b) { return a == b || lower_case(a) == lower_case(b); }

bool same_lower(std::u32string_view a, std::u32string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!same_lower(a[k], b[k])) return false;
    return true;
}

// Whether the candidate's name stands in `text` right after position `at`, ending a word where
// the name ends in an ASCII word character.
bool fits(const Candidate& candidate, const std::u32string& text, size_t at) {
    const std::u32string& name = candidate.name;
    if (text.size() - at < name.size()) return false;
    if (!same_lower(name, std::u32string_view(text).substr(at, name.size()))) return false;
    size_t end = at + name.size();
    if (is_ascii_word_char(name.back()) && end < text.size() && is_ascii_word_char(text[end])) return false;
    return true;
}

}  // namespace

Json mentions_in_text(Json record, const MemberNames& names) {
    Json found = Json::array();
    const Json& text_value = field(record, "text");
    if (text_value.is_string()) {
        std::vector<Candidate> candidates;
        for (const auto& [id, name] : names) {
            if (trim_white_space(name).empty()) continue;
            candidates.push_back({&id, to_chars(name)});
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.name.size() > b.name.size(); });

        const std::u32string text = to_chars(text_value.get_ref<const std::string&>());
        size_t i = 0;
        while (i < text.size()) {
            if (text[i] != U'@') {
                ++i;
                continue;
            }
            // An "@" inside a word (an address, say) mentions nobody.
            if (i > 0 && (is_alphanumeric(text[i - 1]) || text[i - 1] == U'_')) {
                ++i;
                continue;
            }
            const size_t at = i + 1;
            auto first = std::find_if(candidates.begin(), candidates.end(),
                                      [&](const Candidate& c) { return fits(c, text, at); });
            if (first == candidates.end()) {
                ++i;
                continue;
            }
            const std::u32string_view written_chars = std::u32string_view(text).substr(at, first->name.size());
            const std::string written = from_chars(written_chars);
            const std::string written_lower = lower_case_text(written);
            for (const Candidate& c : candidates) {
                if (!same_lower(c.name, first->name)) continue;
                bool listed = std::any_of(found.begin(), found.end(), [&](const Json& m) {
                    return m["id"] == *c.id && lower_case_text(m["name"].get_ref<const std::string&>()) == written_lower;
                });
                if (!listed) found.push_back(Json{{"id", *c.id}, {"name", written}});
            }
            i = at + first->name.size();
        }
    }
    if (!record.is_object()) record = Json::object();
    record["mentions"] = std::move(found);
    return record;
}

}  // namespace qvn
