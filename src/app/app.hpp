#pragma once
// The application object: the one shared state of the process, built once by boot_app and then
// handed by shared pointer to every thread and task.
//
// Locking: there is no lock over the whole App. Fields marked "fixed" are set before the App is
// shared and only read afterwards. Every other field is a Locked<T> (its own mutex) or an atomic;
// take it through `with`/`get`/`set`, keep the work short, and never hold it across a wait, a
// network call, a child process or a call to save_settings. Where two locks nest the order is:
// the settings save lock, then one setting field at a time, then the atomic-write lock;
// `color` then `avatar`; `log_lock` then the window's emit.
//
// Records that belong to other subsystems (the peer table, the export, the watch party, the join
// requests and notices, the listing cache, the fetch planner's tables) are added here by them.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/room_values.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/values.hpp"
#include "platform/app_handle.hpp"
#include "platform/process.hpp"
#include "platform/screen_source.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/signing.hpp"

namespace qvn {

namespace quic {
class Endpoint;
class PeerConn;
}
namespace net {
class TaskHandle;
}

inline constexpr std::string_view app_version = "0.65.0";

// The export that runs now: its recording, its cancel request and the ffmpeg child of its job.
struct RunningExport {
    std::optional<JobChild> child;
    std::string room;
    std::string set;
    bool cancel = false;
};

// A value behind its own mutex. `with` runs the caller's work under the lock and returns its
// result; `get` copies the value out.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    template <class F>
    decltype(auto) with(F&& work) {
        std::lock_guard lock(mutex_);
        return work(value_);
    }
    template <class F>
    decltype(auto) with(F&& work) const {
        std::lock_guard lock(mutex_);
        return work(value_);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// A wake-up signal: `raise` bumps a counter and wakes every waiter; a waiter passes the count it
// has seen and returns when it changed or the deadline passed.
class WakeSignal {
public:
    void raise();
    uint64_t count() const;
    // The count afterwards (equal to `seen` when the deadline passed first).
    uint64_t wait_for_change(uint64_t seen, Instant deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t count_ = 0;
};

// One diagnostic note as diagnostics show it: the formatted line and the corrected time it was taken.
struct RecentNote {
    std::string line;
    int64_t t_us = 0;
};
inline constexpr size_t recent_notes_kept = 500;

// The recording in progress, shared with the recorder.
struct CurrentRecording {
    std::atomic<bool> stopped{false};
};

struct CapturePart;  // one running ffmpeg process of the recorder (src/record)

// A run of sound as a sound source delivered it: interleaved 16-bit little-endian stereo at
// 48 kHz, 4 bytes a sample frame, with the instant it was captured.
struct SoundChunk {
    Instant at{};
    std::vector<uint8_t> bytes;
};

// A sound source's recent chunks (oldest first) and the instant until which new ones are kept.
struct SoundBacklog {
    std::deque<SoundChunk> chunks;
    std::optional<Instant> keep_until;
};

// Where the last part ended, for a part that continues it: corrected wall-clock microseconds of
// the ends of its game track and its voice track.
struct Continuation {
    std::string room;
    int64_t end_v_us = 0;
    int64_t end_m_us = 0;
    bool operator==(const Continuation&) const = default;
};

// The last encoder whose parts stopped on their own, and how often in a row.
struct FailedEncoder {
    std::string name;
    uint32_t count = 0;
    bool operator==(const FailedEncoder&) const = default;
};

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// What is being captured, in the words of a capture's descriptor.
struct CaptureLabels {
    std::string source_kind;  // "display", "window", "test" or empty
    std::string source;       // "Display 1", "Title (game.exe)", "Test picture"
    std::string audio;        // whose sound: the window's program, "Test tone"
    std::string mic;          // the microphone in use
    bool operator==(const CaptureLabels&) const = default;
};

// How the picture of the current capture is taken: by the app (pictures fed to ffmpeg) or by
// ffmpeg itself from a window or a display.
enum class CaptureMode { in_app, ffmpeg_window, ffmpeg_display };

// The one screen-capture session of the capture thread.
struct CaptureSession {
    CaptureMode mode = CaptureMode::in_app;
    std::optional<uint64_t> handle;           // the ffmpeg modes' window or display
    std::unique_ptr<ScreenCapture> control;   // an in-app capture of a real window or display
    uint64_t identity = 0;                    // the target's identity (0 for the test picture)
};

// The last NV12 picture handed to the live part, its size and when.
struct LastFrame {
    std::shared_ptr<const std::vector<uint8_t>> frame;
    uint32_t width = 0;
    uint32_t height = 0;
    Instant at{};
};

// One sound track's capture thread (src/record): the target it captures, the flags it shares with
// it (asked to stop; has ended) and its generation, whose chunks alone the recorder takes.
struct SoundSlot {
    std::string target;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;
    uint64_t generation = 0;
};

// A thread that ends an old part; `done` turns true as its last step.
struct StopperThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The recorder's state inside the App: the recording settings, the live part and what the capture
// thread, the supervisor, the sound threads, the window state and the peers exchange about
// capturing. Every field has its own lock or is atomic; a holder copies or changes one value and
// lets go. Nested: `screen_session` (the capture thread's whole reconcile step) before
// `last_picture_at` and the other fields it touches; `live` (a whole supervisor decision,
// including a start) before a part's own locks and the fields the supervisor reads.
struct RecorderState {
    RecorderState();
    ~RecorderState();
    RecorderState(const RecorderState&) = delete;
    RecorderState& operator=(const RecorderState&) = delete;

    // --- settings (settings.json)
    Locked<std::string> mic;        // capture device id, "" for the default microphone
    Locked<Json> mix;               // {"app":{"muted","volume"},"mic":{"muted","volume"}}
    Locked<std::string> quality{std::string("high")};  // the chosen preset: "light", "standard" or "high"
    Locked<Json> source;            // chosen capture source (SourceId), null when nothing is shared

    // --- the parts
    Locked<std::shared_ptr<CapturePart>> live;
    Locked<std::vector<StopperThread>> stoppers;
    Locked<std::optional<Continuation>> continuation;
    Locked<std::optional<FailedEncoder>> failed_encoder;
    Locked<std::string> status;     // "Capture problem: {}. Retrying in {} s.", or ""
    Locked<Instant> retry_at;       // no part starts before this instant
    std::atomic<uint32_t> problem_count{0};
    std::atomic<uint32_t> step_downs{0};
    // Held while a piece writer looks at this PC's digest and appends a rec record.
    std::shared_ptr<std::mutex> record_lock = std::make_shared<std::mutex>();

    // --- what the capture thread and the frame handler keep
    Locked<std::optional<CaptureSession>> screen_session;
    Locked<std::optional<ScreenTarget>> gfx_target;     // what ffmpeg would capture itself
    Locked<std::optional<PictureSize>> picture_size;    // the newest picture's size, both even
    Locked<std::optional<Instant>> picture_wanted_since;
    Locked<CaptureLabels> capture_labels;
    Locked<Instant> last_picture_at;
    Locked<LastFrame> last_frame;
    std::atomic<bool> source_lost{false};  // a source is chosen but cannot be found
    std::atomic<bool> frozen{false};       // the shared window stopped updating
    std::atomic<bool> main_window_shown{true};

    // --- sound
    std::array<Locked<SoundBacklog>, 2> recent_sound;   // 0 game sound, 1 microphone
    std::array<std::atomic<uint32_t>, 2> sound_peak{};  // float bit patterns
    std::array<std::atomic<uint32_t>, 2> sound_clips{};
    Locked<Instant> mic_sound_at;
    std::array<Locked<SoundSlot>, 2> sound_slots;
    std::array<std::mutex, 2> sound_handover;  // held by a track's thread while it checks and hands over
    Locked<std::string> mic_in_use;            // the captured microphone's name, "" while none is

    Locked<std::shared_ptr<CurrentRecording>> current_recording;
};

inline RecorderState::RecorderState() {
    const Instant now = MonoClock::now();
    retry_at.set(now);
    last_picture_at.set(now);
    mic_sound_at.set(now);
}

// A stopper still running when the App goes away holds its part alone; it is let go.
inline RecorderState::~RecorderState() {
    stoppers.with([](std::vector<StopperThread>& list) {
        for (auto& s : list)
            if (s.thread.joinable()) s.thread.detach();
    });
}

// The capture part of a fresh resume.json and the corrected time at which it was taken.
struct ResumeSlot {
    Json capture;
    int64_t taken_us = 0;
};

struct Watching {
    std::vector<std::string> members;  // node ids whose live pictures the window shows
    Instant since{};
};

struct LimitClock {
    Instant a{};
    Instant b{};
};

// What a member said in its last answer about a capture it shares: none when it shares nothing;
// an empty capture while it would share one but has none yet. Per track, "v" then "m": the number
// of its newest piece (0 for none) and the recording that piece belongs to.
struct SharingInfo {
    std::string capture;
    std::optional<int64_t> start_us;
    std::array<uint32_t, 2> n{};
    std::array<std::optional<std::string>, 2> set;
    bool operator==(const SharingInfo&) const = default;
};

// One member of the open room that is connected or being dialled, as the room views read it. The
// peer connections fill the table and add their own fields; until they run it stays empty, which
// is what an offline PC has (no live offsets, no hello names, presence by the start grace alone).
struct PeerEntry {
    PublicKey node_id{};
    std::string name;                            // given when made, replaced by the member's hello
    std::shared_ptr<quic::PeerConn> connection;  // the current connection, when one is up
    std::optional<int64_t> offset_us;            // measured clock offset: member time - offset = ours
    std::optional<int64_t> last_seen_us;         // corrected time at which a session of 10 s or more ended
    // Filled by the member sessions; a new entry has none of them, which is what the window shows
    // of a member that never connected.
    uint32_t failures = 0;                                          // sessions in a row shorter than 10 s
    std::optional<std::pair<std::string, uint32_t>> hello_info;     // (app version, protocol) of the hello
    std::optional<SharingInfo> sharing;                             // its last answer about a live capture
    bool speaking = false;
    std::optional<Json> mic_status;                                 // the member's last mic status
    std::map<std::string, uint64_t> have;                           // track key -> pieces the member holds
    bool have_reported = false;                                     // a hello of the member was applied
    std::optional<Instant> mark_at;       // when this PC's live picture for the member last restarted at the newest segment
    std::optional<Instant> prev_mark_at;  // the restart before that one
    std::vector<Json> asks;                                         // join requests the member announced
    // Kept by the peer connections.
    Instant created = MonoClock::now();
    std::optional<uint64_t> hello_conn;                    // id of the connection the member's hello came over
    std::optional<Json> member_session;                    // the recording session of its last live answer
    std::optional<std::vector<std::string>> peer_codecs;   // the codecs it announced
    std::optional<Instant> live_watch_at;                  // its latest "live" request
    std::map<std::string, uint64_t> logs;                  // member id -> bytes of that log it holds
    uint32_t duplicate_closes = 0;                         // sessions in a row closed as "duplicate"
    uint32_t refusals = 0;                                 // sessions in a row it closed as "not a member"
    std::shared_ptr<net::TaskHandle> dial_task;            // the member's dial loop, aborted with the entry
};

// A member who came online, waiting in the join-notice queue for the shell's next batch.
struct JoinNotice {
    std::string id;    // the member's node id
    std::string name;  // its display name
    Instant at{};      // when it was queued
};

// What the last party message of one other member said.
struct PartyMember {
    Instant seen{};                          // when it arrived (monotonic)
    Json set;                                // "set" of its shared view, null when missing
    std::map<std::string, uint64_t> heads;   // member node id -> records of that log the sender holds
    bool typing = false;
};

// The Watch Party of the open room; the party code keeps it up to date.
struct PartyState {
    std::string room;                        // the room these fields belong to
    bool on = false;
    bool typing = false;                     // this PC's user is typing
    std::map<std::string, uint64_t> heads;  // member node id -> records of that member's log to cover
    Json shared;                             // the shared view; its "set" names the watched recording
    uint64_t max_seq = 0;                    // the highest view seq seen, own or received
    std::map<std::string, Instant> head_grown;     // when a member's entry in heads last rose
    std::map<std::string, PartyMember> members;    // by member node id
    // When this PC last sent its party message and the record counts it sent.
    std::optional<std::pair<Instant, std::map<std::string, uint64_t>>> last_sent;
    std::optional<Instant> last_act;         // the latest party_act, until its follow-up records it
    std::optional<Instant> last_push;        // the latest party_act that sent at once
};

struct App : std::enable_shared_from_this<App> {  // tasks that outlive a call hold it
    explicit App(SigningKey identity_key) : identity(std::move(identity_key)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- fixed
    std::filesystem::path data_dir;
    SigningKey identity;                      // key.bin's key pair; its public key is the node id
    std::shared_ptr<quic::Endpoint> endpoint;  // bound with `identity`; null only in tests
    std::shared_ptr<AppHandle> handle;         // null without a window host
    std::string previous_version;             // version.txt before this start, "" when unknown
    Instant started{};
    int64_t tz_offset_s = 0;                  // seconds east of UTC, taken at start
    std::atomic<bool> crashed{false};         // the last run ended uncleanly or left an unseen crash

    // --- settings (settings.json), one lock each
    Locked<std::string> name;
    Locked<std::optional<uint64_t>> color;
    Locked<std::string> avatar;
    Locked<double> limit_mbps{20.0};
    Locked<Json> layout;
    Locked<std::string> language;
    Locked<std::string> hotkey_mark;
    Locked<bool> api{false};
    Locked<bool> api_reach_lan{false};
    Locked<bool> notify_joins{true};
    Locked<std::optional<std::string>> export_base;
    Locked<std::string> api_token;
    Locked<std::vector<std::string>> relay_servers;  // relay URLs in their standard text form
    RecorderState recorder;                           // mic, mix, quality among others
    // settings.json was damaged at start: it was kept aside and the defaults live in memory until
    // the user changes a setting (save_settings). Changes only under the save lock.
    std::atomic<bool> settings_held{false};

    // --- rooms and sessions
    Locked<RoomList> rooms;                           // the list and the active id under one lock
    Locked<std::optional<Session>> recording_session;
    // Recordings whose part is ending here (taken out, end record not yet written): a notice or
    // hello that still announces one must not start it again meanwhile.
    Locked<std::set<std::string>> parts_ending;
    Locked<std::vector<std::pair<std::string, std::string>>> invites;
    Locked<std::set<std::string>> dropped_rooms;
    Locked<std::map<std::string, uint8_t>> download_choices;  // "room/recording" -> 0 off, 1 on, 2 no choice
    Locked<std::vector<PeerEntry>> peers;             // the peer table, in table order
    // A save of rooms.json failed and is owed: the watcher round and the exit steps retry it.
    // Both change only under the save lock.
    std::atomic<bool> rooms_unsaved{false};
    std::atomic<uint32_t> rooms_save_failures{0};
    // A damaged rooms.json could not be moved aside at start: no save replaces it in this run.
    std::atomic<bool> rooms_file_held{false};

    // --- notices and window state
    Locked<std::optional<std::string>> startup_notice;  // the window state's "recovery"
    Locked<std::string> notice;                         // one-shot notice
    Locked<std::optional<ResumeSlot>> resume;
    Locked<std::string> ffmpeg_status;
    Locked<std::deque<RecentNote>> recent_notes;  // oldest first, at most recent_notes_kept
    Locked<Json> last_ui_report;
    Locked<std::string> api_error;
    Locked<bool> hotkey_registered{false};
    Locked<bool> hotkey_taken{false};       // the mark shortcut is held by another program
    Locked<PartyState> party;               // the Watch Party, behind the party lock
    Locked<std::vector<JoinNotice>> join_notices;  // the join-notice queue, oldest first

    // --- transfers and peers' wishes
    Locked<std::optional<std::vector<std::string>>> codecs;
    // Keys of the fetch tasks ("hist/...") and live follows ("live/...") that run now; a task is
    // started only by the one who added its key, and removes it when it ends.
    Locked<std::set<std::string>> running_transfers;
    // Member id -> the instant until which fetches from it are not planned (it was too slow).
    Locked<std::map<std::string, Instant>> slow_members;
    Locked<std::set<std::pair<std::string, std::string>>> bad_copies;
    // Rooms whose own log may still come back longer from a member (a rejoin, a start-up cut):
    // append_room_record refuses them until a member's copy was checked.
    Locked<std::set<std::string>> own_log_unchecked;
    // Rooms of own_log_unchecked that the first member whose copy is checked in a sync round
    // settles: the start-up repair cut their log, or the inviter's copy could not be checked.
    Locked<std::set<std::string>> own_log_cut;
    Locked<std::map<std::string, uint64_t>> arriving;  // final path -> progress
    Locked<std::optional<std::string>> focused_set;
    Locked<std::optional<RunningExport>> running_export;  // at most one export at a time
    Locked<Watching> watching;
    WakeSignal live_wake;                              // raised when `watching` changes
    Locked<LimitClock> limit_clock;
    Locked<std::optional<Instant>> hold_a;
    Locked<std::optional<Instant>> hold_b;

    // --- room logs and digests
    std::mutex log_lock;          // holds no data: serialises every append to any room log
    Locked<DigestCache> digests;  // both tables under one lock

    // --- disk, measured by the disk-free thread
    std::atomic<uint64_t> disk_free_bytes{0};
    std::atomic<uint64_t> disk_total_bytes{0};
};

// Sends a window event when the App has a window host.
void emit_event(App& app, std::string_view event, const Json& payload);

// <data>/rooms/<room>/logs/<member>.log; nothing unless the room is a safe_id and the member a
// node id in its file-name form (is_node_id_hex), so no id from a peer or a file can lead out of
// the room's logs folder.
std::optional<std::filesystem::path> room_log_path(const App& app, std::string_view room_id,
                                                   std::string_view member_id);

// This PC's node id: 64 lowercase hex digits of the identity's public key.
std::string own_id_text(const App& app);

// The answer of a write whose record did not reach the log (the cause is in the application log).
inline constexpr std::string_view room_log_not_saved_text = "Couldn't save that to the room log.";

// Adds one record to this PC's log of the room: under `log_lock` the frame is signed for the
// offset at which it starts in the opened file and appended (flushed to the disk). On success the
// window gets the event "log" with the room id. A failure is logged and returned, and no "log" is
// emitted; the file keeps its length from before. Refused while the room is in
// `own_log_unchecked`, and once the data folder is closed.
Status append_room_record(App& app, std::string_view room_id, const Json& record);

// The cached digest of a log, brought up to date; taken under the `digests` lock.
std::shared_ptr<const Digest> room_digest(App& app, const std::filesystem::path& log_path,
                                          std::optional<uint64_t> limit = std::nullopt);
// The digest of this PC's own log of the room.
std::shared_ptr<const Digest> own_digest(App& app, std::string_view room_id);

// Drops the cache entries of every log under rooms/<room> (whole path components compared).
void forget_room_digests(App& app, std::string_view room_id);

// Writes the digest files of the logs folded further since the last save. Failures are logged
// and the next entry goes on.
void save_read_logs(App& app);

// The one almost-full rule: a measured total (not 0) with free below 1 % of it, or the test
// switch "full". Both the watcher and the start of a recording part ask it.
bool disk_almost_full(App& app);

// True while a recording is held and not being stopped.
bool recording_active(App& app);

std::vector<std::string> default_codecs();
// `codecs`, or the default list before the recorder has set it.
std::vector<std::string> codec_list(App& app);

// True when the instant is set and less than 50 ms old.
bool is_recent_instant(const Locked<std::optional<Instant>>& instant);

}  // namespace qvn
