#pragma once
// Readers of the room records that carry a member's look, a recorded piece and an imported view.
// Pure: they report nothing and never fail; a record that breaks a rule gives none.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "roomlog/digest.hpp"  // Profile, ViewInfo, Seg

namespace qvn {

inline constexpr size_t image_url_max_bytes = 16384;

// Nothing when `text` is an acceptable picture ("data:image/" png, jpeg or webp, ";base64," and at
// least one base64 character, at most 16384 bytes in all), else the refusal text.
std::optional<std::string> check_image_url(std::string_view text);

// 1 to 24 characters: runs of a to z joined by single "-".
bool is_face_name(std::string_view text);

// A node id in any accepted text form that holds a valid Ed25519 public key: 64 lowercase
// hexadecimal characters (the file-name form, is_node_id_hex in base/ids.hpp), or the same key in
// the 52-character unpadded base32 form (RFC 4648 alphabet, either letter case).
bool is_node_id_key(std::string_view text);

// A "seg" record's piece: capture 1 to 20 digits, series "v" or "m", n 1 to 2^32-1, t_us a
// signed 64-bit integer, size unsigned, sha256 a text; d_us taken when it is a signed 64-bit
// integer, else 0.
std::optional<Seg> read_seg_record(const Json& record);

// A "profile" record: color null/absent or 0..7; avatar null/absent, empty, a face name or an
// image that check_image_url accepts. Any other value of either gives none.
std::optional<Profile> read_profile_record(const Json& record);

// The import view of a "rec" record: "imported" a node id, "view" non-empty once cleaned to one
// line of 24 characters, "title" kept when non-empty once cleaned to 80.
std::optional<ViewInfo> read_import_record(const Json& record);

}  // namespace qvn
