/*
 * Tests recent_log_gzip and cut_log. A small log is gzipped whole. A larger one is cut to a byte
 * budget and starts with recent_log_cut_note, keeping errors and warnings and the newest entries
 * first while keeping their original order. Entries start at a stamped line with a level word, and
 * the lines that follow belong to them. gunzip decodes the results with zlib so that the text can
 * be compared.
 */
#include "diag/recent_log.hpp"

#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

namespace qvn {
namespace {

std::string gunzip(const std::string& packed) {
    z_stream z{};
    // Window bits 15 + 16 tell zlib to expect a gzip header and trailer instead of a zlib one.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    // Inflate runs until it returns something other than Z_OK. Only Z_STREAM_END counts as
    // success, so truncated or corrupt data fails the check below.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

// A 24-character stamp followed by the level word, which is what marks the start of an entry.
std::string line(const char* level, int n) { return "2026-12-15 10:00:00.000 " + std::string(level) + " x entry " + std::to_string(n) + "\n"; }

TEST(RecentLog, SmallLogComesWholeWithoutNote) {
    std::string text = line("INFO", 1) + line("ERROR", 2);
    EXPECT_EQ(gunzip(recent_log_gzip(text)), text);
    EXPECT_EQ(gunzip(recent_log_gzip("")), "");
}

TEST(RecentLog, CutPrefersSevereAndNewestAndKeepsOrder) {
    // The indented stack lines have no stamp, so they stay part of the ERROR entry above them.
    const std::string crash = line("ERROR", 1) + "  stack line a\n  stack line b\n";  // one entry
    // Lines before the first stamped line have no level; the last cut_log check shows they form an
    // INFO entry.
    std::string text = "orphan start\nstill orphan\n";                               // opens one INFO entry
    text += crash;
    for (int i = 2; i < 100; ++i) text += line("INFO", i);
    text += line("WARN", 100) + line("ERROR", 101);
    // The error share (a quarter) holds both errors exactly.
    const size_t budget = 4 * (crash.size() + line("ERROR", 101).size());
    std::string cut = cut_log(text, budget);
    ASSERT_EQ(cut.rfind(recent_log_cut_note, 0), 0u);
    EXPECT_NE(cut.find(crash), std::string::npos) << cut;
    EXPECT_NE(cut.find(line("ERROR", 101)), std::string::npos);
    EXPECT_NE(cut.find(line("WARN", 100)), std::string::npos);
    EXPECT_NE(cut.find(line("INFO", 99)), std::string::npos);
    EXPECT_EQ(cut.find(line("INFO", 2)), std::string::npos);
    // The chosen entries come out in their original order, not in the order they were picked.
    EXPECT_LT(cut.find(crash), cut.find(line("INFO", 99)));
    EXPECT_LT(cut.find(line("INFO", 99)), cut.find(line("WARN", 100)));
    // The note is added on top of the budget, not counted within it.
    EXPECT_LE(cut.size(), budget + recent_log_cut_note.size());
    // An entry longer than the budget is never chosen.
    EXPECT_EQ(cut_log(line("ERROR", 1), 10), std::string(recent_log_cut_note));
    // Unmarked lines first: they open an INFO entry together.
    EXPECT_EQ(cut_log("a\nb\n" + line("ERROR", 1), 4), std::string(recent_log_cut_note) + "a\nb\n");
}

// A fixed seed of 7 makes the 20 MiB text the same on every run. Every 50th entry is an ERROR, and
// every other 20th entry is a WARN.
TEST(RecentLog, TwentyMebibytesFitWithTheNewestErrorsKept) {
    std::mt19937 random(7);
    std::string text;
    int n = 0;
    while (text.size() < (20u << 20)) {
        std::string noise(60, ' ');
        for (char& c : noise) c = static_cast<char>('a' + random() % 26);
        const char* level = n % 50 == 0 ? "ERROR" : n % 20 == 0 ? "WARN" : "INFO";
        text += "2026-12-15 10:00:00.000 " + std::string(level) + " " + noise + " " + std::to_string(n) + "\n";
        ++n;
    }
    std::string newest_error, newest_warn;
    // Walking back from the newest entry finds the last ERROR number and the last WARN number. The
    // blank and the newline around each number stop it from matching inside a longer number.
    for (int i = n - 1; i >= 0 && (newest_error.empty() || newest_warn.empty()); --i) {
        if (i % 50 == 0 && newest_error.empty()) newest_error = " " + std::to_string(i) + "\n";
        if (i % 50 != 0 && i % 20 == 0 && newest_warn.empty()) newest_warn = " " + std::to_string(i) + "\n";
    }
    std::string packed = recent_log_gzip(text);
    // The packed result must fit recent_log_limit, which makes a cut necessary, so the note must
    // come first.
    EXPECT_LE(packed.size(), recent_log_limit);
    std::string back = gunzip(packed);
    ASSERT_EQ(back.rfind(recent_log_cut_note, 0), 0u);
    EXPECT_NE(back.find("ERROR"), std::string::npos);
    EXPECT_NE(back.find(newest_error), std::string::npos);
    EXPECT_NE(back.find(newest_warn), std::string::npos);
}

}  // namespace
}  // namespace qvn
