/*
 * Checks records taken from room logs and turns them into typed values (segment, profile and
 * import). A record with a missing or malformed required field is rejected whole as nullopt, while
 * optional fields fall back or are left unset. The helpers check image data URLs, face names and
 * node-id keys. A key is accepted in node-id form or as 52 base32 characters, and it must also be
 * a valid Ed25519 point.
 */
#include "roomlog/record_readers.hpp"

#include <array>

#include <sodium.h>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "roomlog/signing.hpp"

namespace qvn {

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Base32 without padding, in either letter case. Each character adds 5 bits to buffer, and a byte
// is written out whenever 8 or more bits are pending. The check at 342 stops any write past the
// key.
std::optional<PublicKey> key_from_base32(std::string_view text) {
    if (text.size() != 52) return std::nullopt;
    PublicKey key{};
    uint32_t buffer = 0;
    int bits = 0;
    size_t out = 0;
    for (char c : text) {
        int v;
        if (c >= 'a' && c <= 'z') v = c - 'a';
        else if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else return std::nullopt;
        buffer = (buffer << 5) | uint32_t(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (out == key.size()) return std::nullopt;
            key[out++] = uint8_t(buffer >> bits);
        }
    }
    // 52 characters hold 260 bits: the last 4 must be zero, as the encoder writes them.
    if (out != key.size() || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return key;
}

}  // namespace

std::optional<std::string> check_image_url(std::string_view text) {
    // Gives a message when the URL is rejected and nullopt when it is accepted. Size is checked
    // first, so an oversized string is reported as too large even when it is malformed.
    if (text.size() > image_url_max_bytes) return std::string("That image is too large.");
    constexpr std::string_view prefix = "data:image/";
    constexpr std::string_view tail = ";base64,";
    if (text.substr(0, prefix.size()) == prefix) {
        std::string_view rest = text.substr(prefix.size());
        // Only png, jpeg and webp followed by ";base64," match. The data after them must be
        // non-empty and made only of base64 alphabet characters.
        for (std::string_view type : {"png", "jpeg", "webp"}) {
            if (rest.substr(0, type.size()) != type || rest.substr(type.size(), tail.size()) != tail) continue;
            std::string_view data = rest.substr(type.size() + tail.size());
            bool ok = !data.empty();
            for (char c : data) ok = ok && is_base64_char(c);
            if (ok) return std::nullopt;
        }
    }
    return std::string("That image is not valid.");
}

// Lowercase words joined by single hyphens, at most 24 bytes. run records whether a letter came
// last, so "a-b" passes but "-a", "a-" and "a--b" fail.
bool is_face_name(std::string_view text) {
    if (text.empty() || text.size() > 24) return false;
    bool run = false;
    for (char c : text) {
        if (c == '-') {
            if (!run) return false;
            run = false;
        } else if (c >= 'a' && c <= 'z') {
            run = true;
        } else {
            return false;
        }
    }
    return run;
}

bool is_node_id_key(std::string_view text) {
    std::optional<PublicKey> key = public_key_from_node_id(text);
    if (!key) key = key_from_base32(text);
    if (!key) return false;
    ensure_sodium();
    // Decoding alone is not enough: the 32 bytes must also form a valid curve point.
    return crypto_core_ed25519_is_valid_point(key->data()) == 1;
}

std::optional<Seg> read_seg_record(const Json& record) {
    Seg seg;
    auto capture = string_field(record, "capture");
    if (!capture || !is_capture_id(*capture)) return std::nullopt;
    seg.capture = *capture;
    auto series = string_field(record, "series");
    if (!series || !is_track(*series)) return std::nullopt;
    seg.series = *series;
    auto n = uint_field(record, "n");
    // n must lie in 1..UINT32_MAX so the narrowing cast below loses nothing.
    if (!n || *n < 1 || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    seg.n = static_cast<uint32_t>(*n);
    auto t = int_field(record, "t_us");
    if (!t) return std::nullopt;
    seg.t_us = *t;
    // d_us is the only optional field and defaults to 0. The sha256 text is taken as it is.
    seg.d_us = int_field(record, "d_us").value_or(0);
    auto size = uint_field(record, "size");
    if (!size) return std::nullopt;
    seg.size = *size;
    auto sha = string_field(record, "sha256");
    if (!sha) return std::nullopt;
    seg.sha256 = *sha;
    return seg;
}

std::optional<Profile> read_profile_record(const Json& record) {
    Profile profile;
    const Json& color = field(record, "color");
    if (!color.is_null()) {
        auto c = as_int(color);
        // Both checks must pass, so only an integer JSON number from 0 to 7 is taken. A null or
        // missing color leaves it unset.
        if (!c || !color.is_number_integer() || *c < 0 || *c > 7) return std::nullopt;
        profile.color = uint64_t(*c);
    }
    const Json& avatar = field(record, "avatar");
    if (!avatar.is_null()) {
        if (!avatar.is_string()) return std::nullopt;
        const std::string& text = avatar.get_ref<const std::string&>();
        // check_image_url returns a message on failure. An avatar is therefore kept when it is
        // empty, a face name, or an accepted image URL.
        if (!text.empty() && !is_face_name(text) && check_image_url(text)) return std::nullopt;
        profile.avatar = text;
    }
    return profile;
}

std::optional<ViewInfo> read_import_record(const Json& record) {
    auto imported = string_field(record, "imported");
    if (!imported || !is_node_id_key(*imported)) return std::nullopt;
    auto view = string_field(record, "view");
    if (!view) return std::nullopt;
    ViewInfo out;
    out.by = *imported;
    // A view name that cleans to empty rejects the record. A title that cleans to empty is only
    // dropped.
    out.name = clean_line(*view, 24);
    if (out.name.empty()) return std::nullopt;
    if (auto title = string_field(record, "title")) {
        std::string cleaned = clean_line(*title, 80);
        if (!cleaned.empty()) out.title = std::move(cleaned);
    }
    return out;
}

}  // namespace qvn
