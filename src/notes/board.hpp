#pragma once
// The game plan: one team card, one card per member and any number of free cards. The board has
// no store of its own: every saved version of a card is an "event" of kind "board" in its
// writer's log, and the board is rebuilt from the room's events with the newest version of each
// card winning (ties go to the greater member id), so members who edit one card at the same time
// all end up showing the same version.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace qvn {

inline constexpr size_t card_id_max_bytes = 80;
inline constexpr size_t card_title_max_chars = 24;
inline constexpr size_t card_text_max_chars = 4000;

// "team", or "m:" / "c:" followed by ASCII letters, digits and "-", at most 80 bytes.
bool is_card_id(std::string_view id);

// (width, height): a finite number rounded half away from zero and kept within 2..12 (width) and
// 2..16 (height); anything else takes the default (12 x 4 for the team card, 4 x 5 otherwise).
std::pair<int64_t, int64_t> board_card_size(std::string_view card, const Json& w, const Json& h);

// The cards in board order: by "pos" (total order of doubles), then the team card, then the id.
// Each card: {title, text, pos, w, h, gone, md, by, at_us, card}; default cards (the team card and
// one per member of `members`, nobody having written them yet) carry no "by" and no "at_us".
std::vector<Json> build_board(const std::vector<Json>& events, const std::vector<std::string>& members);

}  // namespace qvn
