#pragma once
// The JSON reader and writer behind digest files. Stored records are read strictly: a missing
// required field, a field given twice, or a value of the wrong JSON type or out of range fails the
// whole read; keys that name no field are skipped; a record may also be given as a JSON array of
// its field values in order. Writers write objects, compact, every field, in declared order.
//
// The reader is a cursor over the text. Its first error sticks: every later call returns a
// default value at once, and the caller checks ok() where it matters, so a read either yields a
// whole value or fails.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "roomlog/digest.hpp"

namespace qvn::digest_io {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    void fail(std::string message);

    // Skips JSON white space and gives the next character (0 at the end or after an error).
    char peek();
    // Consumes `c` (after white space), or fails.
    void expect(char c);
    // Consumes `c` when it comes next.
    bool take(char c);
    // Consumes the literal null when it comes next.
    bool take_null();
    // True when only white space is left.
    bool at_end();

    std::string string();
    bool boolean();
    uint64_t u64();
    uint32_t u32();
    int64_t i64();
    double number();
    Json any();

    // Object iteration: begin with '{' consumed; each call consumes a separator and the next key
    // with its ':' and gives true, or consumes the '}' and gives false.
    bool next_key(bool& first, std::string& key);
    // The same for arrays: consumes a separator (or the ']' and gives false).
    bool next_element(bool& first);

    size_t position() const { return pos_; }

private:
    struct NumberToken {
        std::string_view text;
        bool integer = false;
        bool negative = false;
    };
    NumberToken number_token();
    Json any_at(int depth);
    void string_into(std::string& out);

    std::string_view text_;
    size_t pos_ = 0;
    std::string error_;
};

// Reads a record in either form. `read_field(i)` reads the value of field i at the cursor.
// Fields whose bit is set in `optional_mask` may be missing from the object form. Gives the set
// of fields met (all of them in the array form).
template <class ReadField>
uint64_t read_struct(Reader& r, std::string_view name, std::span<const std::string_view> fields,
                     uint64_t optional_mask, ReadField&& read_field) {
    uint64_t met = 0;
    char c = r.peek();
    if (c == '{') {
        r.expect('{');
        bool first = true;
        std::string key;
        while (r.ok() && r.next_key(first, key)) {
            size_t i = 0;
            while (i < fields.size() && fields[i] != key) ++i;
            if (i == fields.size()) {
                r.any();
                continue;
            }
            if (met & (uint64_t(1) << i)) {
                r.fail("duplicate field `" + key + "`");
                break;
            }
            met |= uint64_t(1) << i;
            read_field(i);
        }
        if (!r.ok()) return met;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!(met & (uint64_t(1) << i)) && !(optional_mask & (uint64_t(1) << i))) {
                r.fail("missing field `" + std::string(fields[i]) + "`");
                return met;
            }
        }
        return met;
    }
    if (c == '[') {
        r.expect('[');
        std::string expected = std::string(name) + " with " + std::to_string(fields.size()) + " elements";
        bool first = true;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!r.next_element(first)) {
                if (r.ok()) r.fail("invalid length " + std::to_string(i) + ", expected " + expected);
                return met;
            }
            read_field(i);
            if (!r.ok()) return met;
            met |= uint64_t(1) << i;
        }
        if (r.next_element(first)) r.fail("trailing elements, expected " + expected);
        return met;
    }
    r.fail("invalid type, expected " + std::string(name));
    return met;
}

// Reads an array of exactly `n` elements, calling `read_element(i)` for each.
template <class ReadElement>
void read_tuple(Reader& r, size_t n, ReadElement&& read_element) {
    r.expect('[');
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
        if (!r.next_element(first)) {
            if (r.ok()) r.fail("invalid length " + std::to_string(i) + ", expected " + std::to_string(n) + " elements");
            return;
        }
        read_element(i);
        if (!r.ok()) return;
    }
    if (r.next_element(first)) r.fail("trailing elements, expected " + std::to_string(n) + " elements");
}

// --- Writing

void write_string(std::string& out, std::string_view text);
void write_json(std::string& out, const Json& value);
void write_i64(std::string& out, int64_t value);
void write_u64(std::string& out, uint64_t value);
void write_double(std::string& out, double value);

// --- The sub-records (their files: parts.cpp, extension_entries.cpp, member_entries.cpp)

void write_seg(std::string& out, const Seg& seg);
void write_tally(std::string& out, const Tally& tally);
void write_part(std::string& out, const Part& part);
Seg read_seg(Reader& r);
Tally read_tally(Reader& r);
Part read_part(Reader& r);

void write_track(std::string& out, const Track& track);
void write_choice(std::string& out, const Choice& choice);
Track read_track(Reader& r);
Choice read_choice(Reader& r);

void write_profile(std::string& out, const std::optional<Profile>& profile);
void write_view_info(std::string& out, const ViewInfo& view);
void write_first_view(std::string& out, const std::optional<std::optional<ViewInfo>>& first_view);
std::optional<Profile> read_profile(Reader& r);
ViewInfo read_view_info(Reader& r);
std::optional<std::optional<ViewInfo>> read_first_view(Reader& r);

}  // namespace qvn::digest_io
