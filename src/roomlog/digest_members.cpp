// Member and view entries of a digest: the member's profile and the view of an imported recording.

#include "roomlog/digest.hpp"
#include "roomlog/digest_io.hpp"

namespace qvn {

// An unset first_view gives nullopt; otherwise its held value becomes the result.
std::optional<ViewInfo> digest_first_view(const Digest& digest) {
    if (!digest.first_view) return std::nullopt;
    return *digest.first_view;
}

namespace digest_io {

namespace {

// The read callbacks below take index 0 as the first name in each of these arrays, 1 as the
// second, and so on.
constexpr std::string_view profile_fields[] = {"color", "avatar"};
constexpr std::string_view view_fields[] = {"name", "by", "title"};

}  // namespace

// An absent profile is written as JSON null. A present one always writes both members, with color
// as null when it is unset.
void write_profile(std::string& out, const std::optional<Profile>& profile) {
    if (!profile) {
        out += "null";
        return;
    }
    out += "{\"color\":";
    if (profile->color) write_u64(out, *profile->color);
    else out += "null";
    out += ",\"avatar\":";
    write_string(out, profile->avatar);
    out += '}';
}

void write_view_info(std::string& out, const ViewInfo& view) {
    out += "{\"name\":";
    write_string(out, view.name);
    out += ",\"by\":";
    write_string(out, view.by);
    out += ",\"title\":";
    if (view.title) write_string(out, *view.title);
    else out += "null";
    out += '}';
}

// Three states stay distinct: no value is written as null, a value holding no view as [null], and
// a view as a one-element array. read_first_view reads the same three shapes back.
void write_first_view(std::string& out, const std::optional<std::optional<ViewInfo>>& first_view) {
    if (!first_view) {
        out += "null";
    } else if (!*first_view) {
        out += "[null]";
    } else {
        out += '[';
        write_view_info(out, **first_view);
        out += ']';
    }
}

std::optional<Profile> read_profile(Reader& r) {
    if (r.take_null()) return std::nullopt;
    Profile p;
    // The mask sets bit 0, the color member, which is the one member here that may be null. The
    // view and part readers set the bit of their own nullable member in the same way.
    read_struct(r, "struct Profile", profile_fields, uint64_t(1) << 0, [&](size_t i) {
        if (i == 0) {
            if (r.take_null()) p.color.reset();
            else p.color = r.u64();
        } else {
            p.avatar = r.string();
        }
    });
    return p;
}

ViewInfo read_view_info(Reader& r) {
    ViewInfo v;
    read_struct(r, "struct ViewInfo", view_fields, uint64_t(1) << 2, [&](size_t i) {
        if (i == 0) v.name = r.string();
        else if (i == 1) v.by = r.string();
        else if (r.take_null()) v.title.reset();
        else v.title = r.string();
    });
    return v;
}

// Null gives no value. Otherwise a one-element tuple whose element is null or a ViewInfo is read,
// so [null] comes back as a value holding no view. in_place keeps the outer optional engaged even
// when slot is empty.
std::optional<std::optional<ViewInfo>> read_first_view(Reader& r) {
    if (r.take_null()) return std::nullopt;
    std::optional<ViewInfo> slot;
    read_tuple(r, 1, [&](size_t) {
        if (!r.take_null()) slot = read_view_info(r);
    });
    return std::optional<std::optional<ViewInfo>>(std::in_place, std::move(slot));
}

}  // namespace digest_io

}  // namespace qvn
