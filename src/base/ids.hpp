#pragma once
// The shapes of the ids that name files and folders. Ids reach the program from room logs, peers,
// the window and the local API; every path built from one is checked against these first.

#include <string_view>

namespace qvn {

// 1 to 40 bytes of ASCII letters, digits, space and "-", no space at either end.
bool safe_id(std::string_view text);
// 64 lowercase hexadecimal characters (the text form of a node id). Says nothing about the key.
bool is_member_id_text(std::string_view text);
// 1 to 20 ASCII digits.
bool is_capture_id(std::string_view text);
// "v" (picture with game sound) or "m" (microphone).
bool is_track(std::string_view text);

}  // namespace qvn
