/*
 * Rebuilds the game-plan board from board events. It first seeds a default card for the team and
 * one for each member. It then walks the events in the order given, and each version replaces the
 * held card when its stamp ranks higher. Stamps rank by the author's event id, with ties broken by
 * the greater author string. Finally the cards are sorted by position, with the team card first
 * among equal positions and id order after that.
 */
#include "notes/board.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "base/text.hpp"

namespace qvn {

namespace {

constexpr std::string_view team = "team";
// Cards with no position given and no default place go to the end.
constexpr double last_place = std::numeric_limits<double>::max();

bool is_ascii_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

int64_t fit_size(const Json& given, int64_t fallback, int64_t most) {
    auto number = as_number(given);
    if (!number || !std::isfinite(*number)) return fallback;
    // For example, 12.5 rounds to 13 and is clamped to a width of 12, while -0.4 rounds to -0 and
    // becomes 2.
    double rounded = std::round(*number);  // halves away from zero
    return int64_t(std::clamp(rounded, 2.0, double(most)));
}

// The total order of doubles as integers: -0 before 0.
int64_t total_order_key(double d) {
    int64_t bits = std::bit_cast<int64_t>(d);
    // For negative values every bit but the sign is flipped, so comparing integers matches
    // comparing doubles; -0.0 then sorts just below +0.0.
    return bits ^ int64_t(uint64_t(bits >> 63) >> 1);
}

struct Stamp {
    // The lowest time means any event with a later time, or the same time and a non-empty author,
    // beats a default card.
    int64_t t_us = std::numeric_limits<int64_t>::min();
    std::string author;
};

struct Held {
    Json card;
    Stamp stamp;
};

}  // namespace

bool is_card_id(std::string_view id) {
    if (id.size() > card_id_max_bytes) return false;
    if (id == team) return true;
    if (id.size() < 3 || !(id.starts_with("m:") || id.starts_with("c:"))) return false;
    return std::all_of(id.begin() + 2, id.end(), is_ascii_id_char);
}

std::pair<int64_t, int64_t> board_card_size(std::string_view card, const Json& w, const Json& h) {
    const bool is_team = card == team;
    return {fit_size(w, is_team ? 12 : 4, 12), fit_size(h, is_team ? 4 : 5, 16)};
}

std::vector<Json> build_board(const std::vector<Json>& events, const std::vector<std::string>& members) {
    std::map<std::string, double> defaults;
    // The team card at -1 sits before the member cards at 0, 1, 2, …
    defaults[std::string(team)] = -1.0;
    // try_emplace keeps the first index when a member is listed twice.
    for (size_t i = 0; i < members.size(); ++i) defaults.try_emplace("m:" + members[i], double(i));

    std::map<std::string, Held> cards;
    for (const auto& [id, place] : defaults) {
        auto [w, h] = board_card_size(id, nullptr, nullptr);
        cards[id] = Held{Json{{"title", nullptr}, {"text", ""}, {"pos", place}, {"w", w}, {"h", h},
                              {"gone", false}, {"md", false}},
                         Stamp{}};
    }

    for (const Json& event : events) {
        if (field(event, "kind") != "board") continue;
        const Json& values = field(event, "values");
        // An event without a "card" value edits the team card; invalid ids are dropped.
        std::string id = string_field(values, "card").value_or(std::string(team));
        if (!is_card_id(id)) continue;

        // Versions are ranked by their author's own time (the event id), which every PC reads the
        // same; "at_us" is already moved onto this PC's clock by a measured offset, and two edits
        // closer than that measurement's error would otherwise rank differently on each PC.
        const int64_t at_us = int_field(event, "at_us").value_or(0);
        // The rank uses the event id, falling back to at_us and then to 0.
        Stamp stamp{int_field(event, "id").value_or(at_us), string_field(event, "author").value_or("")};
        auto held = cards.find(id);
        if (held != cards.end()) {
            const Stamp& old = held->second.stamp;
            // A later time wins; at equal times the greater author wins, and an identical stamp
            // keeps the version seen first.
            bool newer = stamp.t_us > old.t_us || (stamp.t_us == old.t_us && old.author < stamp.author);
            if (!newer) continue;
        }

        double pos = last_place;
        if (auto given = as_number(field(values, "pos"))) {
            pos = *given;
        } else if (auto place = defaults.find(id); place != defaults.end()) {
            pos = place->second;
        }
        auto [w, h] = board_card_size(id, field(values, "w"), field(values, "h"));
        Json title = nullptr;
        if (auto given = string_field(values, "title")) {
            std::string cleaned = clean_line(*given, card_title_max_chars);
            // A title that is empty after cleaning counts as no title.
            if (!cleaned.empty()) title = std::move(cleaned);
        }
        Json card{{"title", std::move(title)},
                  {"text", string_field(event, "text").value_or("")},
                  {"pos", pos},
                  {"w", w},
                  {"h", h},
                  {"gone", bool_field(values, "gone").value_or(false)},
                  {"md", bool_field(values, "md").value_or(false)},
                  {"by", stamp.author},
                  {"at_us", at_us}};
        // The whole card is replaced, so a field this version leaves out goes back to its default
        // rather than keeping the older value.
        cards[id] = Held{std::move(card), std::move(stamp)};
    }

    std::vector<Json> board;
    board.reserve(cards.size());
    for (auto& [id, held] : cards) {
        held.card["card"] = id;
        board.push_back(std::move(held.card));
    }
    // Listed in id order first, so the sort's last key is already in place.
    std::stable_sort(board.begin(), board.end(), [](const Json& a, const Json& b) {
        int64_t pa = total_order_key(a["pos"].get<double>()), pb = total_order_key(b["pos"].get<double>());
        if (pa != pb) return pa < pb;
        // At equal position the team card goes first; everything else stays in id order because
        // the sort is stable.
        return a["card"] == team && b["card"] != team;
    });
    return board;
}

}  // namespace qvn
