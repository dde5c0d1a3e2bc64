#pragma once
// The shapes of the ids that name files and folders. Ids reach the program from room logs, peers,
// the window and the local API; every path built from one is checked against these first.

#include <string_view>

namespace qvn {

// 1 to 40 bytes of ASCII letters, digits, space and "-", no space at either end.
bool safe_id(std::string_view text);
// A node id in its file-name form: 64 lowercase hexadecimal characters. Says nothing about the
// key; is_node_id_key (roomlog/record_readers.hpp) takes every accepted form and checks the key.
bool is_node_id_hex(std::string_view text);
// 1 to 20 ASCII digits.
bool is_capture_id(std::string_view text);
// "v" (picture with game sound) or "m" (microphone).
bool is_track(std::string_view text);

}  // namespace qvn
