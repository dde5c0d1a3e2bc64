// Copying recordings between real qvn through the local API: a finished recording reaches a PC
// that chooses it, byte for byte; a bad copy is refused and taken again from another member;
// pictures never cross a relay; the owner's upload limit paces the copy and a declined download
// stops it; a running recording arrives while it is made; and a deletion stays on this PC unless
// the room no longer holds the recording.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/files.hpp"
#include "e2e/recorded_room.hpp"
#include "record/capture_state.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"
#include "support/tools.hpp"

namespace qvn::e2e {
namespace {

uint64_t number_of(const Json& value, std::string_view key) {
    const Json& v = field(value, key);
    return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
}

// The members `pc`'s window lists as holding all of `owner`'s part of the recording.
std::vector<std::string> verified_by(const QvnProcess& pc, const std::string& set, const std::string& owner) {
    std::vector<std::string> out;
    Json state = pc.state();
    const Json* view = set_in(state, set);
    if (!view || !field(*view, "players").is_array()) return out;
    for (const Json& player : field(*view, "players"))
        if (string_field(player, "owner") == owner && field(player, "verified_by").is_array())
            for (const Json& id : field(player, "verified_by"))
                if (id.is_string()) out.push_back(id.get<std::string>());
    return out;
}

bool lists(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// File name -> bytes of every regular file in a track folder.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[it->path().filename().string()] = read_file_text(it->path());
    return out;
}

size_t pieces_in(const fs::path& folder) {
    size_t n = 0;
    for (const auto& [name, bytes] : folder_files(folder)) n += name.size() == 10 && name.ends_with(".m4s");
    return n;
}

std::string sha_of(const std::string& bytes) {
    return sha256_hex(Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The seg records of `owner`'s log of the room as `holder` holds it.
std::vector<Json> seg_records(const QvnProcess& holder, const std::string& room, const std::string& owner) {
    std::vector<Json> out;
    for (const Json& r : read_log_frames(log_of(holder, room, owner), 0).records)
        if (string_field(r, "k") == "seg") out.push_back(r);
    return out;
}

class Copying : public RecordedRoomTest {
protected:
    explicit Copying(const char* prefix = "qvn-e2e-copy") : RecordedRoomTest(prefix) {}
    // Trashed recordings go to a trash of the test's own, never the user's.
    void SetUp() override {
        trash_ = dir_.path / "xdg";
        ::setenv("XDG_DATA_HOME", trash_.c_str(), 1);
        RecordedRoomTest::SetUp();
    }
    void TearDown() override {
        RecordedRoomTest::TearDown();
        ::unsetenv("XDG_DATA_HOME");
    }

    fs::path folder(const QvnProcess& holder, const std::string& set, const std::string& owner,
                    const std::string& capture, const std::string& track) const {
        return capture_dir(holder.data_dir(), room_, set, owner, capture, track).value_or(fs::path());
    }
    // `to`'s copy of `owner`'s capture equals `from`'s, file for file ("" when it does).
    std::string copy_differs(const QvnProcess& from, const QvnProcess& to, const std::string& set,
                             const std::string& owner, const std::string& capture,
                             const std::vector<std::string>& tracks = {"m", "v"}) const {
        for (const std::string& track : tracks) {
            auto a = folder_files(folder(from, set, owner, capture, track));
            auto b = folder_files(folder(to, set, owner, capture, track));
            if (a.empty()) return track + ": nothing on the source";
            if (!a.count("init.mp4") || !b.count("init.mp4")) return track + ": an init.mp4 is missing";
            for (const auto& [name, bytes] : a) {
                auto other = b.find(name);
                if (other == b.end()) return track + "/" + name + " is missing";
                if (other->second != bytes) return track + "/" + name + " differs";
            }
            for (const auto& [name, bytes] : b)
                if (!a.count(name)) return track + "/" + name + " is extra";
        }
        return "";
    }
    OpAnswer on_set(const QvnProcess& pc, const std::string& op, const std::string& set) {
        return pc.op(op, Json{{"room", room_of(pc)}, {"set", set}}, 30s);
    }
    // Every capture of `owner`'s part that `from` holds, as `to` holds it ("" when all equal).
    std::string part_differs(const QvnProcess& from, const QvnProcess& to, const std::string& set,
                             const std::string& owner) const {
        auto base = recording_dir(from.data_dir(), room_, set);
        if (!base) return "no recording folder";
        std::error_code ec;
        size_t captures = 0;
        for (fs::directory_iterator it(*base / owner, ec), end; !ec && it != end; it.increment(ec)) {
            ++captures;
            std::string differs = copy_differs(from, to, set, owner, it->path().filename().string());
            if (!differs.empty()) return differs;
        }
        return captures ? "" : "no capture";
    }
    // Waits until `pc`'s window lists the recording.
    bool sees(const QvnProcess& pc, const std::string& set, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return progress_of(pc, set).total > 0; }, limit);
    }
    fs::path trash_;
};

TEST_F(Copying, AChosenRecordingArrivesByteIdenticalAndDeletingStaysHereWhileOthersHoldIt) {
    MadeRecording made = record_while_stopped(*a_, "a");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sees(*b_, made.set)) << b_->state().dump();
    // Finished recordings are fetched only when chosen.
    EXPECT_EQ(progress_of(*b_, made.set).have, 0u);

    OpAnswer chosen = on_set(*b_, "download_set", made.set);
    ASSERT_EQ(chosen.status, 200) << chosen.raw;
    EXPECT_EQ(chosen.body, Json(nullptr));
    ASSERT_TRUE(eventually([&] { return progress_of(*b_, made.set).complete(); }, 90s))
        << b_->state().dump() << "\n" << b_->log_text();
    EXPECT_EQ(copy_differs(*a_, *b_, made.set, a_->id(), made.capture), "");
    // Every piece is what its seg record says.
    for (const Json& seg : seg_records(*b_, room_, a_->id())) {
        const std::string name = piece_name(uint32_t(number_of(seg, "n")));
        const std::string bytes =
            read_file_text(folder(*b_, made.set, a_->id(), made.capture, string_field(seg, "series").value_or("")) / name);
        EXPECT_EQ(bytes.size(), number_of(seg, "size")) << name;
        EXPECT_EQ(sha_of(bytes), string_field(seg, "sha256").value_or("")) << name;
    }

    // B holds it, as A's window knows: deleting on A leaves the room's copy alone.
    ASSERT_TRUE(eventually([&] { return lists(verified_by(*a_, made.set, a_->id()), b_->id()); }, 30s))
        << a_->state().dump();
    const fs::path a_recording = *recording_dir(a_->data_dir(), room_, made.set);
    OpAnswer here = on_set(*a_, "delete_set", made.set);
    ASSERT_EQ(here.status, 200) << here.raw;
    EXPECT_EQ(here.body, Json(false));
    EXPECT_FALSE(fs::exists(a_recording));
    size_t trashed = 0;
    for (const auto& entry : fs::directory_iterator(trash_ / "Trash" / "files")) {
        EXPECT_EQ(entry.path().filename().string().rfind(made.set, 0), 0u) << entry.path();
        ++trashed;
    }
    EXPECT_EQ(trashed, 1u);
    EXPECT_EQ(copy_differs(*b_, *b_, made.set, a_->id(), made.capture), "");  // B's copy stays
    EXPECT_TRUE(records_of_kind(*a_, room_, a_->id(), "set_del").empty());
    auto wants = records_of_kind(*a_, room_, a_->id(), "want");
    ASSERT_EQ(wants.size(), 1u);
    EXPECT_EQ(wants[0]["on"], false);

    OpAnswer everywhere = on_set(*a_, "delete_set_everywhere", made.set);
    ASSERT_EQ(everywhere.status, 200) << everywhere.raw;
    EXPECT_EQ(everywhere.body, Json(true));
    EXPECT_EQ(records_of_kind(*a_, room_, a_->id(), "set_del").size(), 1u);
    EXPECT_EQ(records_of_kind(*a_, room_, a_->id(), "want").size(), 1u);  // already declined

    for (const char* op : {"delete_set", "delete_set_everywhere", "download_set", "cancel_download"}) {
        OpAnswer refused = on_set(*a_, op, std::string(41, 'a'));
        EXPECT_EQ(refused.status, 400) << op << ": " << refused.raw;
        EXPECT_EQ(string_field(refused.body, "error"), "That recording is not on this PC.") << refused.raw;
    }
}

TEST_F(Copying, ABadCopyIsRefusedAndTakenAgainFromTheOwner) {
    MadeRecording made = record_while_stopped(*a_, "a");
    ASSERT_FALSE(HasFatalFailure());
    QvnProcess& c = start_pc("c");
    OpAnswer code = a_->op("create_invite", Json{{"reuse", false}});
    ASSERT_EQ(code.status, 200) << code.raw;
    join_with_code(*a_, c, code.body.get<std::string>());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sees(c, made.set));
    ASSERT_EQ(on_set(c, "download_set", made.set).status, 200);
    ASSERT_TRUE(eventually([&] { return progress_of(c, made.set).complete(); }, 90s)) << c.log_text();

    // One of C's pieces goes bad, its size kept.
    const fs::path bad_folder = folder(c, made.set, a_->id(), made.capture, "v");
    const fs::path bad = bad_folder / piece_name(2);
    std::string bytes = read_file_text(bad);
    ASSERT_GT(bytes.size(), 100u);
    const std::string good = bytes;
    bytes[bytes.size() / 2] ^= 0x5a;
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << bytes;

    // B, seeing C hold all of it, takes it: the owner is kept free, so C is asked first.
    ASSERT_TRUE(eventually([&] { return connected_to(*b_, c.id()); }, 30s)) << b_->state().dump();
    ASSERT_TRUE(eventually([&] { return lists(verified_by(*b_, made.set, a_->id()), c.id()); }, 30s))
        << b_->state().dump();
    ASSERT_EQ(on_set(*b_, "download_set", made.set).status, 200);
    ASSERT_TRUE(eventually([&] { return progress_of(*b_, made.set).complete(); }, 90s)) << b_->log_text();
    EXPECT_EQ(copy_differs(*a_, *b_, made.set, a_->id(), made.capture), "");
    EXPECT_EQ(read_file_text(folder(*b_, made.set, a_->id(), made.capture, "v") / piece_name(2)), good);

    auto reports = records_of_kind(*b_, room_, b_->id(), "file_bad");
    ASSERT_EQ(reports.size(), 1u) << b_->log_text();
    EXPECT_EQ(reports[0]["file"], a_->id() + "/" + made.capture + "/v/" + piece_name(2));
    EXPECT_EQ(reports[0]["set"], made.set);
}

TEST_F(Copying, TheOwnersUploadLimitPacesTheCopyAndADeclinedDownloadStopsIt) {
    // A minute of recording takes about 15 s at 4 Mbit/s: time enough to decline it part way also
    // when a loaded machine answers the state slowly.
    MadeRecording made = record_while_stopped(*a_, "a", 60);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(a_->op("set_limit", Json{{"mbps", 4}}).status, 200);
    ASSERT_TRUE(sees(*b_, made.set));
    const uint64_t total = progress_of(*b_, made.set).total;

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(on_set(*b_, "download_set", made.set).status, 200);
    // Part way, B declines it: the copy stops short of the end.
    ASSERT_TRUE(eventually([&] { return progress_of(*b_, made.set).have > 0; }, 60s)) << b_->log_text();
    ASSERT_EQ(on_set(*b_, "cancel_download", made.set).status, 200);
    uint64_t last = progress_of(*b_, made.set).have;
    // Settled: no change for 3 s.
    auto still = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            const uint64_t now = progress_of(*b_, made.set).have;
            if (now != last) {
                last = now;
                still = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - still >= 3s;
        },
        30s));
    EXPECT_LT(last, total) << "the copy did not stop";

    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_EQ(on_set(*b_, "download_set", made.set).status, 200);
    ASSERT_TRUE(eventually([&] { return progress_of(*b_, made.set).complete(); }, 120s)) << b_->log_text();
    // Nothing moved between `still` and `resumed`; 4 Mbit/s is 5 * 10^5 bytes a second.
    const double copying_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started - (resumed - still)).count();
    EXPECT_GE(copying_s, 0.9 * double(total) / 5e5) << total << " bytes";
    EXPECT_EQ(copy_differs(*a_, *b_, made.set, a_->id(), made.capture), "");
}

class CopyingOverARelay : public Copying {
protected:
    CopyingOverARelay() { relay_only_everywhere_ = true; }
};

TEST_F(CopyingOverARelay, VoiceCopiesThroughTheRelayButPicturesNeverMove) {
    ASSERT_TRUE(eventually([&] { return connected_to(*a_, b_->id(), "relay"); }, 20s)) << a_->state().dump();
    MadeRecording made = record_while_stopped(*a_, "a");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return connected_to(*b_, a_->id(), "relay"); }, 30s)) << b_->state().dump();
    ASSERT_TRUE(sees(*b_, made.set));
    ASSERT_EQ(on_set(*b_, "download_set", made.set).status, 200);
    ASSERT_TRUE(eventually([&] { return copy_differs(*a_, *b_, made.set, a_->id(), made.capture, {"m"}).empty(); },
                           90s))
        << copy_differs(*a_, *b_, made.set, a_->id(), made.capture, {"m"}) << "\n" << b_->log_text();
    // Rounds later still no picture file has arrived.
    EXPECT_FALSE(eventually([&] { return !folder_files(folder(*b_, made.set, a_->id(), made.capture, "v")).empty(); }, 8s));
    EXPECT_LT(progress_of(*b_, made.set).have, progress_of(*b_, made.set).total);
}

class CopyingLive : public Copying {
protected:
    CopyingLive() : Copying("qvn-e2e-live") {}
};

TEST_F(CopyingLive, ARunningRecordingArrivesWhileItIsMade) {
    ASSERT_EQ(a_->op("set_source", Json{{"source", Json{{"kind", "display"}, {"index", 1}}}}).status, 200);
    OpAnswer started = a_->op("start_recording", Json::object(), 30s);
    ASSERT_EQ(started.status, 200) << started.raw;
    Json set = field(a_->state(), "active_set");
    ASSERT_TRUE(set.is_object()) << a_->state().dump();
    const std::string set_id = string_field(set, "id").value_or("");

    // A's capture as B holds it: B's own folders of A's part.
    auto b_pieces = [&] {
        size_t n = 0;
        auto base = recording_dir(b_->data_dir(), room_, set_id);
        std::error_code ec;
        if (!base) return n;
        for (fs::directory_iterator it(*base / a_->id(), ec), end; !ec && it != end; it.increment(ec))
            n += pieces_in(it->path() / "v") + pieces_in(it->path() / "m");
        return n;
    };
    ASSERT_TRUE(eventually([&] { return b_pieces() >= 2; }, 60s)) << b_->log_text() << "\n" << a_->log_text();
    EXPECT_TRUE(field(a_->state(), "active_set").is_object());  // still running

    ASSERT_EQ(a_->op("stop_recording", Json::object(), 30s).status, 200);
    ASSERT_TRUE(eventually([&] { return field(a_->state(), "active_set").is_null(); }, 30s));
    ASSERT_TRUE(eventually([&] { return progress_of(*b_, set_id).complete() && part_differs(*a_, *b_, set_id, a_->id()).empty(); },
                           90s))
        << part_differs(*a_, *b_, set_id, a_->id()) << "\n" << b_->state().dump();
}

class CopyingLiveOverARelay : public CopyingLive {
protected:
    CopyingLiveOverARelay() { relay_only_everywhere_ = true; }
};

TEST_F(CopyingLiveOverARelay, TheRunningVoiceArrivesButNoLivePicture) {
    ASSERT_TRUE(eventually([&] { return connected_to(*b_, a_->id(), "relay"); }, 20s)) << b_->state().dump();
    ASSERT_EQ(a_->op("set_source", Json{{"source", Json{{"kind", "display"}, {"index", 1}}}}).status, 200);
    ASSERT_EQ(a_->op("start_recording", Json::object(), 30s).status, 200);
    const std::string set_id = string_field(field(a_->state(), "active_set"), "id").value_or("");
    ASSERT_FALSE(set_id.empty()) << a_->state().dump();
    auto b_pieces = [&](const char* track) {
        size_t n = 0;
        auto base = recording_dir(b_->data_dir(), room_, set_id);
        std::error_code ec;
        if (!base) return n;
        for (fs::directory_iterator it(*base / a_->id(), ec), end; !ec && it != end; it.increment(ec))
            n += pieces_in(it->path() / track);
        return n;
    };
    ASSERT_TRUE(eventually([&] { return b_pieces("m") >= 2; }, 60s)) << b_->log_text();
    EXPECT_FALSE(eventually([&] { return b_pieces("v") > 0; }, 6s));
    ASSERT_EQ(a_->op("stop_recording", Json::object(), 30s).status, 200);
}

}  // namespace
}  // namespace qvn::e2e
