#pragma once
// ffmpeg and ffprobe as the tests use them: whether a program is on PATH, a shell command's
// output, and what a track folder (init.mp4 and its pieces in number order) plays as.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tools.hpp"

namespace qvn::test {

inline bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string all = path;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::filesystem::path p = std::filesystem::path(all.substr(start, end - start)) / program;
        if (::access(p.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// ffmpeg and ffprobe are both needed: a failure under CI, a skip elsewhere.
#define QVN_REQUIRE_MEDIA_TOOLS() \
    QVN_NEED_TOOL(::qvn::test::on_path("ffmpeg") && ::qvn::test::on_path("ffprobe"), "ffmpeg or ffprobe")

inline std::string run_shell(const std::string& command) {
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) return out;
    std::array<char, 65536> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    ::pclose(f);
    return out;
}

inline std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The shell words that stream a track folder's init segment and pieces in number order.
inline std::string track_stream(const std::filesystem::path& folder) {
    return "cd " + quoted(folder) + " && cat init.mp4 $(ls 0*.m4s | sort)";
}

// The end of the last packet of the folder's first stream of `kind` ("v" or "a"), in seconds.
inline double track_seconds(const std::filesystem::path& folder, const char* kind) {
    std::string last = run_shell(track_stream(folder) + " | ffprobe -v error -select_streams " + kind +
                                 " -show_entries packet=pts_time,duration_time -of csv=p=0 - | tail -n 1");
    double pts = 0, dur = 0;
    if (std::sscanf(last.c_str(), "%lf,%lf", &pts, &dur) != 2) return -1;
    return pts + dur;
}

// The rate of the folder's first sound stream as rising zero crossings per second.
inline double tone_hz(const std::filesystem::path& folder) {
    std::string pcm = run_shell(track_stream(folder) +
                                " | ffmpeg -v error -i - -map 0:a:0 -ac 1 -ar 48000 -f s16le - 2>/dev/null");
    const size_t n = pcm.size() / 2;
    if (n < 48000) return 0;
    std::vector<int16_t> samples(n);
    std::memcpy(samples.data(), pcm.data(), n * 2);
    // The first and last half second are left out: the encoder's edges are not the tone.
    const size_t from = 24000, to = n - 24000;
    size_t crossings = 0;
    for (size_t i = from + 1; i < to; ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
    return double(crossings) * 48000.0 / double(to - from);
}

// The median rate of the folder's first sound stream over spans of 500 ms, in rising zero crossings
// per second: spans of silence that the recorder added under load do not move it.
inline double median_tone_hz(const std::filesystem::path& folder) {
    std::string pcm = run_shell(track_stream(folder) +
                                " | ffmpeg -v error -i - -map 0:a:0 -ac 1 -ar 48000 -f s16le - 2>/dev/null");
    std::vector<int16_t> samples(pcm.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    std::vector<double> rates;
    for (size_t from = 0; from + 24000 <= samples.size(); from += 24000) {
        size_t crossings = 0;
        for (size_t i = from + 1; i < from + 24000; ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
        rates.push_back(double(crossings) * 2.0);
    }
    if (rates.empty()) return 0;
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

// The integrated loudness that ffmpeg's EBU R128 meter gives for what `input_words` streams.
inline double ebur128_lufs(const std::string& input_words) {
    const std::string out = run_shell(input_words + " -af ebur128 -f null - 2>&1");
    const size_t summary = out.rfind("Integrated loudness:");
    if (summary == std::string::npos) return NAN;
    const size_t at = out.find("I:", summary);
    return at == std::string::npos ? NAN : std::strtod(out.c_str() + at + 2, nullptr);
}

}  // namespace qvn::test
