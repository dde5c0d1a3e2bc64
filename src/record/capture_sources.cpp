/*
 * Lists the windows and displays of the X11 desktop that can be shared and turns a chosen source,
 * given as JSON, into a capture target. Windows are filtered from a fresh desktop read, offered to
 * the chooser without minimised ones, and found again by exe and title or by a previous handle. In
 * test mode a valid display source becomes a test picture whose sound target is the app itself.
 */
#include "record/capture_sources.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/data.hpp"
#include "base/text.hpp"
#include "base/values.hpp"

namespace qvn {

namespace {

bool same_exe(std::string_view a, std::string_view b) {
    // Needs equal length and equal bytes after folding A-Z only, so "Game.EXE" matches "game.exe"
    // while non-ASCII letters must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

CaptureTarget window_target(const WindowEntry& w) {
    CaptureTarget t;
    t.kind = CaptureTarget::Kind::window;
    t.screen = ScreenTarget{GfxSourceKind::window, w.handle};
    t.label = fmt::format("{} ({})", w.title, w.exe);
    t.exe = w.exe;
    // The window's process id in decimal becomes the game-sound target, and its handle the
    // identity.
    t.sound_target = std::to_string(w.pid);
    t.identity = w.handle;
    return t;
}

}  // namespace

std::vector<WindowEntry> shareable_windows(const X11Desktop& desktop, uint32_t own_pid,
                                           const std::function<std::optional<std::string>(uint32_t)>& exe_of) {
    std::vector<WindowEntry> out;
    for (const auto& w : desktop.windows) {
        // Tool, cloaked, zero-size and pid-less windows are skipped, as are this process's own,
        // those whose trimmed title is empty and those whose exe cannot be found.
        if (w.tool || w.cloaked || w.pid == 0 || w.pid == own_pid || w.width == 0 || w.height == 0) continue;
        std::string title(trim_white_space(w.title));
        if (title.empty()) continue;
        auto exe = exe_of(w.pid);
        if (!exe) continue;
        out.push_back(WindowEntry{*exe, std::move(title), w.id, w.pid, w.minimized});
    }
    return out;
}

std::vector<WindowEntry> list_windows() {
    auto desktop = read_x11_desktop();
    if (!desktop) return {};
    return shareable_windows(*desktop, static_cast<uint32_t>(getpid()), process_exe_name);
}

Json capture_source_list(const std::vector<WindowEntry>& windows, const std::vector<X11Monitor>& monitors) {
    Json out = Json::array();
    for (const auto& w : windows) {
        // Minimised windows stay findable by find_window but are not offered in the list.
        if (w.minimized) continue;
        out.push_back({{"id", {{"kind", "window"}, {"exe", w.exe}, {"title", w.title}}},
                       {"name", fmt::format("{} (window)", w.title)}});
    }
    for (size_t i = 0; i < monitors.size(); ++i) {
        // Displays are numbered from 1 in monitor order; the size joins the name only when both
        // width and height are known.
        Json entry{{"id", {{"kind", "display"}, {"index", i + 1}}}};
        const auto& m = monitors[i];
        if (m.width > 0 && m.height > 0) {
            entry["name"] = fmt::format("Display {} ({}x{})", i + 1, m.width, m.height);
            entry["width"] = m.width;
            entry["height"] = m.height;
        } else {
            entry["name"] = fmt::format("Display {}", i + 1);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Json list_capture_sources() {
    auto desktop = read_x11_desktop();
    if (!desktop) return Json::array();
    return capture_source_list(shareable_windows(*desktop, static_cast<uint32_t>(getpid()), process_exe_name),
                               desktop->monitors);
}

std::optional<WindowEntry> find_window(std::vector<WindowEntry> windows, const std::string& exe,
                                       const std::string& title, std::optional<uint64_t> previous) {
    // The comparator is true only for a shown window before a minimised one, so the stable sort
    // moves minimised windows last and otherwise keeps the desktop order.
    std::stable_sort(windows.begin(), windows.end(),
                     [](const WindowEntry& a, const WindowEntry& b) { return !a.minimized && b.minimized; });
    for (const auto& w : windows)
        if (same_exe(w.exe, exe) && w.title == title) return w;
    // The previous handle is tried only when no title matches, and it still needs the same exe.
    if (previous)
        for (const auto& w : windows)
            if (same_exe(w.exe, exe) && w.handle == *previous) return w;
    return std::nullopt;
}

std::optional<CaptureTarget> resolve_source(const Json& source, std::optional<uint64_t> previous) {
    if (!is_test_mode()) return resolve_desktop_source(source, previous);
    // In test mode only a valid display source resolves, to the test picture; window sources give
    // none.
    if (!source.is_object() || !is_valid_source(source) || string_field(source, "kind") != "display") return std::nullopt;
    CaptureTarget test;
    test.kind = CaptureTarget::Kind::test;
    test.label = "Test picture";
    test.exe = "Test tone";
    test.sound_target = "self";
    test.identity = 0;
    return test;
}

std::optional<CaptureTarget> resolve_desktop_source(const Json& source, std::optional<uint64_t> previous) {
    if (!source.is_object() || !is_valid_source(source)) return std::nullopt;
    const auto kind = string_field(source, "kind");
    if (kind == "window") {
        auto found = find_window(list_windows(), string_field(source, "exe").value_or(""),
                                 string_field(source, "title").value_or(""), previous);
        if (!found) return std::nullopt;
        return window_target(*found);
    }
    if (kind == "display") {
        auto index = uint_field(source, "index");
        auto desktop = read_x11_desktop();
        // The index is 1-based: 0, one above the monitor count, or an unreadable desktop gives
        // none.
        if (!index || *index == 0 || !desktop || *index > desktop->monitors.size()) return std::nullopt;
        CaptureTarget t;
        t.kind = CaptureTarget::Kind::display;
        t.screen = ScreenTarget{GfxSourceKind::display, *index};
        t.label = fmt::format("Display {}", *index);
        t.sound_target = "self";
        t.identity = *index;
        return t;
    }
    return std::nullopt;
}

bool covers_foreground_monitor(uint64_t window) { return x11_window_covers_its_monitor(window); }

}  // namespace qvn
