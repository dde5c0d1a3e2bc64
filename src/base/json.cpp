/*
 * Implements the JSON helpers on nlohmann::json: compact writing, parsing through the library's
 * tree builder with a nesting cap, a comparison that keeps integers and floats apart, and typed
 * readers. Every field reader goes through field(), which returns a reference to one shared static
 * null for a missing key or a non-object. The typed readers then only have to test the kind of
 * what comes back.
 */
#include "base/json.hpp"

#include <limits>

namespace qvn {

std::string to_json_text(const Json& value) {
    // Indent -1 gives compact text; the replace handler is what keeps bytes that are not valid
    // UTF-8 from throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The library's own tree builder (the one Json::parse uses), stopped at the first array or object
// past the depth limit.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    // The false turns the builder's exceptions off, so a malformed text marks it errored instead
    // of throwing.
    explicit DepthLimitedBuilder(Json& root) : json_sax_dom_parser(root, false) {}

    // Returning false stops sax_parse at once, so no level past json_max_depth is ever built; with
    // the limit of 64, the 65th nested opening bracket ends the parse.
    bool start_object(std::size_t n) { return ++depth_ <= json_max_depth && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return ++depth_ <= json_max_depth && json_sax_dom_parser::start_array(n); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

private:
    size_t depth_ = 0;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    Json value;
    DepthLimitedBuilder builder(value);
    // A stopped parse or an error recorded in the builder both give nothing, so a half-built value
    // is never returned.
    if (!Json::sax_parse(text.begin(), text.end(), &builder) || builder.is_errored()) return std::nullopt;
    return value;
}

bool same_value(const Json& a, const Json& b) {
    // Signed and unsigned are one kind here: parsing gives unsigned for 5, code writes int 5.
    bool a_whole = a.is_number_integer(), b_whole = b.is_number_integer();
    if (a_whole || b_whole) {
        if (!a_whole || !b_whole) return false;
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        const Json& s = a.is_number_unsigned() ? b : a;
        const Json& u = a.is_number_unsigned() ? a : b;
        int64_t sv = s.get<int64_t>();
        // A negative signed value never equals an unsigned one; otherwise, as with parsed 5
        // (unsigned) against int 5, both are compared as uint64_t.
        return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& ao = a.get_ref<const Json::object_t&>();
            const auto& bo = b.get_ref<const Json::object_t&>();
            if (ao.size() != bo.size()) return false;
            // Object keys are kept sorted, so with equal sizes walking both maps in step pairs up
            // keys; the first differing key or value ends the walk.
            for (auto ai = ao.begin(), bi = bo.begin(); ai != ao.end(); ++ai, ++bi) {
                if (ai->first != bi->first || !same_value(ai->second, bi->second)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i) {
                if (!same_value(a[i], b[i])) return false;
            }
            return true;
        }
        default:
            // Strings, booleans, null and floats: the kinds already match here, so plain equality
            // decides.
            return a == b;
    }
}

namespace {
const Json& null_json() {
    // One shared null lets field() return a reference for a missing key without building a value.
    static const Json null_value;
    return null_value;
}
}  // namespace

const Json& field(const Json& object, std::string_view key) {
    if (!object.is_object()) return null_json();
    auto it = object.find(key);
    return it == object.end() ? null_json() : *it;
}

bool has_field(const Json& object, std::string_view key) {
    return object.is_object() && object.find(key) != object.end();
}

std::optional<std::string> string_field(const Json& object, std::string_view key) {
    const Json& v = field(object, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::optional<bool> bool_field(const Json& object, std::string_view key) {
    const Json& v = field(object, key);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

std::optional<int64_t> as_int(const Json& v) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // An unsigned value above INT64_MAX, such as 9223372036854775808, has no int64_t form and
        // is refused.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

std::optional<uint64_t> as_uint(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<double> as_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    // Integers are converted too; one above 2^53 may come back rounded to the nearest double.
    return v.get<double>();
}

std::optional<int64_t> int_field(const Json& object, std::string_view key) { return as_int(field(object, key)); }
std::optional<uint64_t> uint_field(const Json& object, std::string_view key) { return as_uint(field(object, key)); }
std::optional<double> number_field(const Json& object, std::string_view key) { return as_number(field(object, key)); }

}  // namespace qvn
