// The "qvn" scheme over a track folder made by ffmpeg through the piece writer: routes, id checks,
// `from`, headers, the index against ffprobe, the growing piece, and live streams.

#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/throttle.hpp"
#include "media/stream.hpp"
#include "media/support.hpp"
#include "net/live_source.hpp"
#include "net/track_files.hpp"

namespace qvn::testing {
namespace {

// The space is not kept by percent_encode and goes out as %20, so the encoded route is exercised
// with every request.
const std::string set_id = "2026-10-19 21-30-00";
// Also the start time in milliseconds: record() multiplies it by 1000 to get start_us.
const std::string capture = "1780000000000";
constexpr int seconds = 60;  // 2 s fragments, 4 to a piece: 8 pieces of picture

// Keeps ASCII letters, digits, '-', '_' and '.' and writes every other byte as %XX in upper-case
// hex, so "set/a b" becomes "set%2Fa%20b" and a whole path becomes one segment.
std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += char(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string header(const SchemeResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<none>";
}

std::string read_all(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    // The "<unreadable>" marker keeps a missing file from matching an empty response body.
    return bytes ? *bytes : "<unreadable>";
}

class Scheme : public MediaFixture {
protected:
    void SetUp() override {
        QVN_REQUIRE_MEDIA_TOOLS();
        MediaFixture::SetUp();
        // A failed assertion in the base SetUp may leave dir_ or app_ unusable, so no recording is
        // made.
        if (HasFatalFailure()) return;
        // Ended, so the index reports it as not open; 2 s keyframes give the fragments that the
        // pieces are built from.
        record(set_id, capture, seconds, 2, true);
        v_ = track(set_id, capture, "v");
        m_ = track(set_id, capture, "m");
    }
    // Every request is a GET with an empty third member, handed straight to serve_scheme_request.
    SchemeResponse get(const std::string& uri) { return serve_scheme_request(*app_, SchemeRequest{"GET", uri, {}}); }
    std::string set_path(const std::string& t, const std::string& file) const {
        // Seven segments: route, room, recording, member, track, capture, file.
        return "set/" + std::string(room_id) + "/" + set_id + "/" + me_ + "/" + t + "/" + capture + "/" + file;
    }
    // The page's form: the whole path encoded as one segment.
    SchemeResponse get_set(const std::string& t, const std::string& file, const std::string& query = "") {
        // The query is appended after encoding, so its '?' still separates it from the path.
        return get("qvn://localhost/" + percent_encode(set_path(t, file)) + query);
    }
    Json index(const std::string& query = "") {
        // EXPECT rather than ASSERT, so the parse still runs; an unparsable body gives an empty
        // Json.
        SchemeResponse r = get_set("v", "index", query);
        EXPECT_EQ(r.status, 200);
        return parse_json(r.body).value_or(Json());
    }
    // The list starts with init.mp4, so one is subtracted to count pieces only.
    size_t piece_count() const { return track_piece_list(v_, false).size() - 1; }

    fs::path v_, m_;
};

// A 404 has an empty body and the same CORS and no-store headers as a success, only with
// text/plain.
void expect_not_found(const SchemeResponse& r) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
}

TEST_F(Scheme, RoutesFilesAndHeaders) {
    // Piece 7 must exist for the routes below; 8 are expected.
    ASSERT_GE(piece_count(), 7u);
    // The answer's headers, in this order.
    SchemeResponse init = get_set("v", "init");
    EXPECT_EQ(init.status, 200);
    EXPECT_EQ(init.body, read_all(v_ / "init.mp4"));
    // The whole vector is compared, so both the order and the lack of extra headers are checked.
    EXPECT_EQ(init.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "video/mp4"}, {"Access-Control-Allow-Origin", "*"},
                                {"Cache-Control", "no-store"}}));
    // Unencoded, and with leading slashes, the same.
    EXPECT_EQ(get("qvn://localhost//" + set_path("v", "init")).body, init.body);
    SchemeResponse voice = get_set("m", "init");
    EXPECT_EQ(voice.body, read_all(m_ / "init.mp4"));
    EXPECT_EQ(header(voice, "Content-Type"), "audio/mp4");
    EXPECT_EQ(header(get_set("v", "index"), "Content-Type"), "application/json");

    // The file part is read as a number: a '+' sign and leading zeros are accepted, and all three
    // reach 000007.m4s.
    for (const char* file : {"7", "+7", "0000007"}) {
        SCOPED_TRACE(file);
        SchemeResponse piece = get_set("v", file);
        EXPECT_EQ(piece.status, 200);
        EXPECT_EQ(piece.body, read_all(v_ / "000007.m4s"));
        EXPECT_EQ(header(piece, "Cache-Control"), "no-store");
    }
    // Rejected: a minus sign, an extension, empty, a lone sign, 4294967296 (2^32, one past the
    // uint32 range), the file's own name on disk, a change of case and a trailing space.
    for (const char* file : {"-7", "7.m4s", "", "+", "4294967296", "000007.m4s", "Init", "index "}) {
        SCOPED_TRACE(file);
        expect_not_found(get_set("v", file));
    }
}

TEST_F(Scheme, FromReadsOnwardAndOnlyAsTheWholeQuery) {
    const std::string piece = read_all(v_ / "000001.m4s");
    const std::string size = std::to_string(piece.size());
    EXPECT_EQ(get_set("v", "1", "?from=5").body, piece.substr(5));
    EXPECT_EQ(get_set("v", "1", "?from=+5").body, piece.substr(5));
    // An offset equal to the size is still valid and gives an empty 200; one byte further is a
    // 404.
    SchemeResponse at_end = get_set("v", "1", "?from=" + size);
    EXPECT_EQ(at_end.status, 200);
    EXPECT_EQ(at_end.body, "");
    expect_not_found(get_set("v", "1", "?from=" + std::to_string(piece.size() + 1)));
    // In any other form the query is ignored and the whole piece is served, even when the number
    // is too large to hold.
    for (const char* query : {"?x=1&from=5", "?from=5&x=1", "?from=-5", "?from=", "?from=99999999999999999999999"})
        EXPECT_EQ(get_set("v", "1", query).body, piece) << query;
    const std::string init = read_all(v_ / "init.mp4");
    // The offset applies to the init segment as well.
    EXPECT_EQ(get_set("v", "init", "?from=10").body, init.substr(10));
}

TEST_F(Scheme, HostilePathsAreNotFoundAndReadNothingOutside) {
    // Planted where a path that escaped the room folder would land.
    write_file(dir_ / "rooms" / "init.mp4", "planted");
    write_file(dir_ / "init.mp4", "planted");
    write_file(dir_ / "rooms" / std::string(room_id) / "thumbs" / "x.16x9.jpg", "planted");
    const std::string room(room_id);
    const std::string rest = "/" + me_ + "/v/" + capture + "/init";
    // Each path is wrong in one part: the last part, the track, the capture's length or digits,
    // the member id, traversal, an extra segment, the thumb form, a live path with no live source,
    // too few parts, an unknown route, or nothing.
    const std::vector<std::string> paths = {
        "set/" + room + "/" + set_id + "/" + me_ + "/v/" + capture + "/",  // empty last part
        "set/" + room + "/" + set_id + "/" + me_ + "/x/" + capture + "/init",
        "set/" + room + "/" + set_id + "/" + me_ + "/v/123456789012345678901/init",
        "set/" + room + "/" + set_id + "/" + me_ + "/v/12a/init",
        "set/" + room + "/" + set_id + "/not-a-node/v/" + capture + "/init",
        "set/" + room + "/" + set_id + "/" + std::string(64, 'A') + "/v/" + capture + "/init",
        "set/" + room + "/../../" + set_id + rest,
        "set/../" + set_id + rest,
        "set/" + room + "/.." + rest,
        "set/" + room + "/a/b" + rest,  // a name with a slash
        "thumb/" + room + "/../x",
        "thumb/" + room + "/x/",
        "thumb/.." + std::string("/x"),
        "live/" + room + "/" + me_ + "/" + capture,
        "set/" + room,
        "other/" + room + "/" + set_id,
        "",
    };
    // Each path is sent both encoded as one segment and raw, since both forms are accepted.
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        expect_not_found(get("qvn://localhost/" + percent_encode(path)));
        expect_not_found(get("qvn://localhost/" + path));
    }
    // Escapes that decode to traversal, a bad or cut-off escape, bytes that are not UTF-8, and
    // encoded dots in a raw path.
    for (const std::string raw : {"set%2F%2e%2e%2F..%2Finit", "%ZZ", "set%2", "thumb%2F0a1b2c3d%2F%FF%FE",
                                  "set/%2e%2e/%2e%2e/init.mp4"}) {
        SCOPED_TRACE(raw);
        expect_not_found(get("qvn://localhost/" + raw));
    }
}

TEST_F(Scheme, TheIndexDatesEveryPieceAsFfprobeDoes) {
    const Json all = index();
    ASSERT_EQ(all["open"], false);
    const Json& segs = all["segs"];
    // As many entries as complete pieces: with no ".part" file present, nothing extra is listed.
    ASSERT_EQ(segs.size(), piece_count());
    std::string stream = get_set("v", "init").body;
    for (size_t i = 0; i < segs.size(); ++i) {
        const Json& seg = segs[i];
        // Pieces are numbered from 1, so entry i is piece i + 1.
        const uint32_t n = uint32_t(i + 1);
        EXPECT_EQ(seg["n"], n);
        const std::string piece = read_all(v_ / piece_name(n));
        EXPECT_EQ(seg["len"], piece.size());
        // The first packet's decode time of init + this piece.
        write_file(dir_ / "probe.mp4", read_all(v_ / "init.mp4") + piece);
        const std::string dts = test::run_shell("ffprobe -v error -select_streams v -show_entries packet=dts_time "
                                                "-of csv=p=0 " + test::quoted(dir_ / "probe.mp4") + " | head -n 1");
        // ffprobe prints the first packet's decode time in seconds; t_us is divided by 1e6 and
        // must agree within 1 ms.
        EXPECT_NEAR(seg["t_us"].get<int64_t>() / 1e6, std::stod(dts), 0.001) << n;
        stream += get_set("v", std::to_string(n)).body;
    }
    // Init plus the served pieces play for the whole recording.
    write_file(dir_ / "served" / "init.mp4", stream);
    fs::path served = dir_ / "served";
    const std::string last = test::run_shell("ffprobe -v error -select_streams v -show_entries "
                                             "packet=pts_time,duration_time -of csv=p=0 " +
                                             test::quoted(served / "init.mp4") + " | tail -n 1");
    double pts = 0, dur = 0;
    // The last packet's line is "pts,duration"; its end must fall within 0.1 s of the 60 s
    // recorded.
    ASSERT_EQ(std::sscanf(last.c_str(), "%lf,%lf", &pts, &dur), 2) << last;
    EXPECT_NEAR(pts + dur, seconds, 0.1);

    // `from` is the lowest number listed; past the last, nothing.
    const uint32_t last_n = uint32_t(segs.size());
    const Json tail = index("?from=" + std::to_string(last_n));
    ASSERT_EQ(tail["segs"].size(), 1u);
    EXPECT_EQ(tail["segs"][0], segs.back());
    // The exact text also fixes the key order, "open" before "segs".
    EXPECT_EQ(get_set("v", "index", "?from=" + std::to_string(last_n + 1)).body, R"({"open":false,"segs":[]})");
    // Answered again from the piece start cache: the same.
    EXPECT_EQ(index(), all);
}

TEST_F(Scheme, TheGrowingPieceIsOpenOnceItHoldsAWholeFragment) {
    const std::vector<TrackFile> files = track_piece_list(v_, false);
    // The list holds init plus pieces 1..N, so its size N + 1 is the next number: 8 pieces give 9.
    const uint32_t next = uint32_t(files.size());  // the number after the last piece
    const std::string first = read_all(v_ / "000001.m4s");
    const fs::path part = v_ / (piece_name(next) + ".part");

    // Cut inside its first fragment: the list ends before it.
    write_file(part, first.substr(0, 100));
    Json cut = index();
    EXPECT_EQ(cut["open"], false);
    EXPECT_EQ(cut["segs"].size(), size_t(next - 1));
    // Even while unlisted, a number that has only a ".part" file is served from that file.
    EXPECT_EQ(get_set("v", std::to_string(next)).body, first.substr(0, 100));  // the ".part" is served

    // Grown to hold whole fragments: listed, and open.
    write_file(part, first);
    Json grown = index();
    EXPECT_EQ(grown["open"], true);
    ASSERT_EQ(grown["segs"].size(), size_t(next));
    EXPECT_EQ(grown["segs"].back()["n"], next);
    EXPECT_EQ(grown["segs"].back()["len"], first.size());

    // Once complete beside a stale ".part", the complete piece is served.
    write_file(v_ / piece_name(next), first + "x");
    EXPECT_EQ(get_set("v", std::to_string(next)).body, first + "x");
}

TEST_F(Scheme, AnUnreadableInitCountsTimescaleOneAndTimescaleZeroEndsTheList) {
    const Json dated = index();
    const std::string init = read_all(v_ / "init.mp4");

    // An empty init segment: every decode time counts in microseconds of a timescale of 1.
    write_file(v_ / "init.mp4", "");
    // Drops the cached listing so the changed init segment is read again.
    net::forget_listing(v_);
    const Json plain = index();
    ASSERT_EQ(plain["segs"].size(), dated["segs"].size());
    // With a timescale of 1, each tick counts as a whole second, so every t_us is a multiple of
    // 1000000.
    EXPECT_EQ(plain["segs"][1]["t_us"].get<int64_t>() % 1'000'000, 0);
    // Ticks read as whole seconds come out larger than the real times.
    EXPECT_GT(plain["segs"][1]["t_us"].get<int64_t>(), dated["segs"][1]["t_us"].get<int64_t>());

    // A track whose media header says timescale 0: nothing divides by it, the list ends there.
    std::string zero = init;
    const size_t mdhd = zero.find("mdhd");
    ASSERT_NE(mdhd, std::string::npos);
    // After the four-byte type come the version and flags; version 1 then has 8-byte creation and
    // modification times (16 bytes), version 0 4-byte ones (8 bytes), so version 0 puts the
    // timescale at mdhd + 16.
    const size_t timescale_at = mdhd + 4 + 4 + (zero[mdhd + 4] == 1 ? 16 : 8);
    zero.replace(timescale_at, 4, std::string(4, '\0'));
    write_file(v_ / "init.mp4", zero);
    net::forget_listing(v_);
    EXPECT_EQ(get_set("v", "index").body, R"({"open":false,"segs":[]})");
}

TEST_F(Scheme, ThePieceStartCacheIsEmptiedPastItsLimit) {
    piece_start_cache().with([](auto& cache) {
        // One entry over the limit, under paths no track uses.
        for (size_t i = 0; i <= piece_start_cache_limit; ++i) cache[fs::path("/x") / std::to_string(i)] = PieceStart{};
    });
    EXPECT_EQ(index()["segs"].size(), piece_count());
    // Only this track's entries remain, one per piece, so the oversized cache was emptied before
    // they were added.
    EXPECT_EQ(piece_start_cache().with([](auto& cache) { return cache.size(); }), piece_count());
}

TEST_F(Scheme, ThumbnailsAreCachedForAnHour) {
    // The file is read from rooms/<room>/thumbs under the name of the recording plus ".16x9.jpg".
    write_file(dir_ / "rooms" / std::string(room_id) / "thumbs" / (set_id + ".16x9.jpg"), "jpeg");
    SchemeResponse r = get("qvn://localhost/" + percent_encode("thumb/" + std::string(room_id) + "/" + set_id));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "jpeg");
    EXPECT_EQ(header(r, "Content-Type"), "image/jpeg");
    EXPECT_EQ(header(r, "Cache-Control"), "max-age=3600");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    expect_not_found(get("qvn://localhost/thumb/" + std::string(room_id) + "/other"));
}

// This PC's own live capture: served from its track folder, on standby or in a recording.
TEST_F(Scheme, TheOwnLiveCaptureIsServedWhileItRecordsInTheRoom) {
    LiveRecordingInfo live;
    live.room_id = std::string(room_id);
    live.capture_id = capture;
    live.start_us = 1'780'000'000'000'000;
    live.pieces[0] = {RecentPiece{1, set_id}};
    // Captures live by reference, so the room change below is seen without setting the source
    // again.
    net::set_live_recording_source([&](App&) { return std::optional(live); });

    const std::string base = "live/" + std::string(room_id) + "/" + me_ + "/" + capture;
    auto info = live_stream_info(*app_, std::string(room_id), me_);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["path"], base);
    EXPECT_EQ((*info)["start_us"], live.start_us.value());
    uint64_t tail = 0;
    // Sums every file of the live listing, init.mp4 included.
    for (const TrackFile& f : track_piece_list(v_, true)) tail += f.size;
    EXPECT_EQ((*info)["size"], tail);

    const Json index = parse_json(get("qvn://localhost/" + percent_encode(base + "/index")).body).value_or(Json());
    // The live index lists at most seven pieces, ending at the newest one.
    EXPECT_EQ(index["segs"].size(), std::min<size_t>(7, piece_count()));
    EXPECT_EQ(index["segs"].back()["n"], piece_count());
    SchemeResponse init = get("qvn://localhost/" + percent_encode(base + "/init"));
    EXPECT_EQ(init.body, read_all(v_ / "init.mp4"));
    EXPECT_EQ(header(init, "Content-Type"), "video/mp4");
    // A capture id other than the live one is not served.
    expect_not_found(get("qvn://localhost/" + percent_encode("live/" + std::string(room_id) + "/" + me_ + "/1/init")));

    // Recording into another room: nothing to serve here.
    live.room_id = "another";
    EXPECT_FALSE(live_stream_info(*app_, std::string(room_id), me_));
    expect_not_found(get("qvn://localhost/" + percent_encode(base + "/init")));
    // The source is process-wide, so it is cleared before the next test runs.
    net::set_live_recording_source({});
}

TEST(ThrottledMessage, CountsWhatWasLeftOut) {
    // A count of zero leaves the message unchanged.
    EXPECT_EQ(throttled_message("slow", 0), "slow");
    EXPECT_EQ(throttled_message("slow", 3), "slow (3 more like this since the last one)");
}

}  // namespace
}  // namespace qvn::testing
