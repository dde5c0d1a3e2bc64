#include "main/setup.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "api/lifecycle.hpp"
#include "api/room_routes.hpp"
#include "api/switch_ops.hpp"
#include "app/app.hpp"
#include "app/data.hpp"
#include "app/diag_hooks.hpp"
#include "app/threads.hpp"
#include "base/exit_phase.hpp"
#include "base/values.hpp"
#include "diag/crash.hpp"
#include "diag/log.hpp"
#include "jobs/analysis_state.hpp"
#include "jobs/descriptions.hpp"
#include "jobs/job_choice.hpp"
#include "jobs/job_loop.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/running_job.hpp"
#include "main/boot.hpp"
#include "main/exit.hpp"
#include "main/watcher.hpp"
#include "media/export.hpp"
#include "media/stream.hpp"
#include "media/thumbs.hpp"
#include "net/accept.hpp"
#include "net/broadcast.hpp"
#include "net/clock.hpp"
#include "net/dial.hpp"
#include "net/fetch_planning.hpp"
#include "net/member_checks.hpp"
#include "net/party.hpp"
#include "net/party_log.hpp"
#include "net/party_window.hpp"
#include "net/relay_watcher.hpp"
#include "net/relays.hpp"
#include "net/runtime.hpp"
#include "net/speed.hpp"
#include "notes/events.hpp"
#include "notes/room_events.hpp"
#include "ops/diag_report.hpp"
#include "ops/handlers.hpp"
#include "ops/maintenance.hpp"
#include "ops/ops.hpp"
#include "ops/state_sets.hpp"
#include "ops/state_snapshot.hpp"
#include "ops/window_commands.hpp"
#include "platform/event_file.hpp"
#include "record/capture.hpp"
#include "record/capture_thread.hpp"
#include "record/capture_view.hpp"
#include "record/ffmpeg.hpp"
#include "record/health.hpp"
#include "record/picture.hpp"
#include "record/scan.hpp"
#include "record/supervisor.hpp"
#include "record/workers.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/unsigned.hpp"
#include "rooms/cleanup.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/sessions.hpp"
#include "rooms/set_removal.hpp"
#include "shell/context.hpp"
#include "shell/notices.hpp"
#include "shell/start.hpp"

namespace qvn {

namespace {

std::mutex g_managed_mutex;
std::shared_ptr<App> g_managed;
SetupOptions g_options;

constexpr const char* default_browser_args =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

struct StepInfo {
    const char* name;
    StartKind kind;
};

constexpr StepInfo step_info[] = {
    {"shell", StartKind::call},           {"scan_recordings", StartKind::call},
    {"standby_folders", StartKind::call}, {"unsigned_leftovers", StartKind::call},
    {"watcher", StartKind::thread},       {"peer_accept", StartKind::call},
    {"relay_watch", StartKind::call},     {"party_timer", StartKind::call},
    {"open_room", StartKind::call},       {"local_api", StartKind::call},
    {"hardware_query", StartKind::call},  {"clock", StartKind::call},
    {"capture", StartKind::thread},       {"disk_free", StartKind::thread},
    {"ffmpeg", StartKind::thread},        {"job_loop", StartKind::thread},
    {"thumbnails", StartKind::thread},
};
static_assert(std::size(step_info) == static_cast<size_t>(StartStep::count));

}  // namespace

// --- Managed state

std::shared_ptr<App> managed_app() {
    std::lock_guard lock(g_managed_mutex);
    return g_managed;
}

void set_managed_app(std::shared_ptr<App> app) {
    std::lock_guard lock(g_managed_mutex);
    g_managed = std::move(app);
}

// --- Start steps

std::string_view start_step_name(StartStep step) { return step_info[static_cast<size_t>(step)].name; }
StartKind start_step_kind(StartStep step) { return step_info[static_cast<size_t>(step)].kind; }

void StartSteps::plug(StartStep step, StartBody body) { bodies_[static_cast<size_t>(step)] = std::move(body); }

bool StartSteps::plugged(StartStep step) const { return static_cast<bool>(bodies_[static_cast<size_t>(step)]); }

Status StartSteps::run(const std::shared_ptr<App>& app) const {
    for (size_t i = 0; i < bodies_.size(); ++i) {
        const auto& body = bodies_[i];
        if (!body) continue;
        const auto step = static_cast<StartStep>(i);
        if (start_step_kind(step) == StartKind::thread) {
            spawn_app_thread(app, [body](std::shared_ptr<App> a) { (void)body(a); });
            continue;
        }
        Status s = body(app);
        if (!s && step == StartStep::shell) return s;
        if (!s) log_warn("app", "{} did not start: {}", start_step_name(step), s.error());
    }
    return {};
}

StartSteps& start_steps() {
    static StartSteps steps;
    return steps;
}

// The one list of the subsystems' entry points. Each subsystem adds its line to its own slot;
// the order in which they run is StartStep's, not this list's.
namespace {

// The maintenance code reaches the exit steps and the job loop through these, read at each call
// so that hooks plugged later count.
void plug_maintenance() {
    auto& m = maintenance_hooks();
    m.shutdown_app = [](App& app) { shutdown_app(app); };
    m.end_part = [](App& app) { if (exit_hooks().end_part) exit_hooks().end_part(app); };
    m.cancel_export = [](App& app) { if (exit_hooks().cancel_export) exit_hooks().cancel_export(app); };
    m.stop_jobs = [](App& app) { if (exit_hooks().stop_jobs) exit_hooks().stop_jobs(app); };
    m.job_running = [] { return exit_hooks().job_running && exit_hooks().job_running(); };
    m.end_process = [](int code) { end_process(code); };
    m.resume_jobs = [](App&) { clear_jobs_stopping(); };
    cleanup_hooks().job_running = [] { return exit_hooks().job_running && exit_hooks().job_running(); };
}

}  // namespace

void plug_start_steps(StartSteps& steps) {
    plug_maintenance();
    // The window and the local API run operations through the one dispatcher.
    set_api_dispatcher([](App& app, const std::string& name, const Json& args, const std::string& source) {
        return run_op(app, name, args, source);
    });
    window_services().convert_picture_file = [](App&, std::string bytes) { return convert_picture_file(bytes); };
    // The diagnostics, for the local API route and the members' "check" and "report" requests.
    plug_diag_hooks();
    net::member_check_hooks().check_this_pc = [](App& app) { return diag_hooks().check_this_pc(app); };
    net::member_check_hooks().own_report = [](App& app) {
        return diag_hooks().diagnostics_report(app, std::nullopt);
    };
    net::member_check_hooks().settle_once = [](App& app) { diag_hooks().settle_once(app); };
    api_hooks().diagnostics_text = [](App& app, bool everyone) { return diag_hooks().diagnostics_text(app, everyone); };

    // The window shell: menus, hotkey, notices and the shell thread, with a window only.
    plug_shell();
    exit_hooks().confirm_exit = [](Host& host, App& app) { return confirm_exit(host, app); };
    steps.plug(StartStep::shell, [](const std::shared_ptr<App>& app) -> Status {
        Host* host = host_of(*app);
        return host ? start_shell(*host, app) : Status{};
    });

    steps.plug(StartStep::scan_recordings, [](const std::shared_ptr<App>& app) -> Status {
        // Pieces left by a crash, missing seg records and recordings still open in this PC's logs.
        ScanEnv env;
        env.data_dir = app->data_dir;
        env.member_id = own_id_text(*app);
        env.own_room_digest = [app](const std::string& room) -> std::optional<ScanDigest> {
            auto digest = own_digest(*app, room);
            if (!digest) return std::nullopt;
            return scan_digest_of(*digest);
        };
        env.append_room_record = [app](const std::string& room, const Json& record) {
            (void)append_room_record(*app, room, record);
        };
        env.forget_listing = [](const std::filesystem::path& folder) {
            if (auto& forget = watcher_services().forget_listing) forget(folder);
        };
        env.corrected_now_us = [] { return corrected_now_us(); };
        scan_recording_files(env);
        return {};
    });
    steps.plug(StartStep::standby_folders, [](const std::shared_ptr<App>& app) -> Status {
        clear_standby_folders(app->data_dir);
        return {};
    });
    steps.plug(StartStep::unsigned_leftovers, [](const std::shared_ptr<App>& app) -> Status {
        // Rooms waiting for a join approval are never handed to the cleanup.
        const std::vector<std::string> ids = app->rooms.with([](const RoomList& rooms) {
            std::vector<std::string> out;
            for (const Room& room : rooms.list)
                if (!room.invite) out.push_back(room.id);
            return out;
        });
        (void)unsigned_leftovers(app->data_dir, ids,
                                 [app](SweepTime cut_off, const std::filesystem::path& folder, std::string_view reason) {
                                     start_cleanup_thread(app, cut_off, folder, std::string(reason));
                                 });
        return {};
    });
    steps.plug(StartStep::watcher, [](const std::shared_ptr<App>& app) -> Status {
        watch_data_folder(app);
        return {};
    });
    steps.plug(StartStep::peer_accept, [](const std::shared_ptr<App>& app) -> Status {
        // Before open_room: its refresh of the peer table starts the members' dial loops.
        auto net = std::make_shared<net::PeerNet>(app);
        net::set_running_peer_net(net);
        net::install_join_hooks(net);
        net::install_dial_hooks();
        net::install_broadcast_hooks();
        if (app->endpoint) net::spawn_peer_task(net::peer_accept_task(net, app->endpoint));
        // Invite codes name the relay this PC is registered on.
        room_hooks().home_relay = [](App& a) -> std::optional<std::string> {
            return a.endpoint ? home_relay(*a.endpoint) : std::nullopt;
        };
        return {};
    });
    steps.plug(StartStep::clock, [](const std::shared_ptr<App>& app) -> Status {
        StateSources sources = state_sources();
        sources.clock_status = [] { return net::clock_status(); };
        set_state_sources(std::move(sources));
        return net::start_clock_step(app);
    });
    steps.plug(StartStep::local_api, [](const std::shared_ptr<App>& app) -> Status {
        // The switch stores the setting as on, so the next start without it starts the API too.
        if (setup_options().api_switch || app->api.get()) {
            (void)apply_api_setting(*app, true, SettingsSave::app);
        } else {
            start_api(*app);  // the setting is off: removes a left-over api.json, starts nothing
        }
        return {};
    });
    steps.plug(StartStep::open_room, [](const std::shared_ptr<App>& app) -> Status {
        // Choices are read through the described extensions; describing runs on first use.
        set_extension_id_provider([] {
            std::vector<std::string> ids;
            for (const auto& extension : described_extensions()) ids.push_back(extension.id);
            return ids;
        });
        refresh_open_room(*app);
        if (auto room = active_room_id(*app)) (void)check_room_logs(*app, *room);
        return {};
    });
    steps.plug(StartStep::relay_watch, [](const std::shared_ptr<App>& app) -> Status {
        start_relay_watch_task(app);
        return {};
    });
    // The Watch Party: its timer, the follow-up's sends and records, the window state's "party",
    // the room code leaving it, and every note, mark or card of this PC telling the party at once.
    steps.plug(StartStep::party_timer, [](const std::shared_ptr<App>& app) -> Status {
        net::start_party_timer(app);
        return {};
    });
    party_hooks().send_now = [](App& app) { net::party_send_now(app); };
    party_hooks().append_record = [](App& app, int64_t t_us) { net::append_party_record(app, t_us); };
    room_hooks().watch_party_off = [](App& app) { net::party_off(app); };
    room_hooks().run_speed_test = [](App& app, const std::string& member) -> Result<Json> {
        auto measured = net::run_speed_test(app, member);
        if (!measured) return error("no answer");
        return std::move(*measured);
    };
    event_hooks().written = [](App& app) { net::party_send_now(app); };
    {
        StateSources sources = state_sources();
        sources.party_window_state = [](App& app, const Heads& heads) { return net::party_window_state(app, heads); };
        set_state_sources(std::move(sources));
    }
    steps.plug(StartStep::ffmpeg, [](const std::shared_ptr<App>& app) -> Status {
        ensure_ffmpeg(app->ffmpeg_status);
        return {};
    });
    steps.plug(StartStep::disk_free, [](const std::shared_ptr<App>& app) -> Status {
        disk_free_thread(app);
        return {};
    });

    // The recorder: the capture thread (with the supervisor tick) for the life of the process, the
    // hardware probe once, the window's capture object, and this PC's part of a recording ending
    // the capture of its files before the end record is written.
    steps.plug(StartStep::capture, [](const std::shared_ptr<App>& app) -> Status {
        capture_thread(app);
        return {};
    });
    steps.plug(StartStep::hardware_query, [](const std::shared_ptr<App>& app) -> Status {
        spawn_setup_thread(app);
        return {};
    });
    recorder_hooks().forget_listing = [](const std::filesystem::path& folder) {
        if (auto& forget = watcher_services().forget_listing) forget(folder);
    };
    {
        StateSources sources = state_sources();
        sources.capture_state = [](App& app, const Json& live) { return capture_state_json(app, live); };
        set_state_sources(std::move(sources));
    }
    session_hooks().start_capture = [](App& app, const Session&) {
        app.recorder.current_recording.set(std::make_shared<CurrentRecording>());
    };
    session_hooks().stop_capture = [](App& app, const Session& session, bool) {
        if (auto current = app.recorder.current_recording.get()) current->stopped = true;
        app.recorder.current_recording.set(nullptr);
        if (is_exiting()) stop_live_part(app);
        else stop_unwanted_recording(app);
        (void)wait_for_set_files(app, session.room, session.id);
    };
    room_hooks().stop_unwanted_recording = [](App& app) { stop_unwanted_recording(app); };
    set_removal_hooks().live_set_state = [](App& app, const std::string& room, const std::string& set) {
        (void)wait_for_set_files(app, room, set);
    };
    set_removal_hooks().forget_listing = [](const std::filesystem::path& folder) {
        if (auto& forget = watcher_services().forget_listing) forget(folder);
    };

    // Recording sessions: the video tools decide whether a part may start, and the exit steps end
    // a running part as a plain end, not a stop.
    session_hooks().ffmpeg_ready = [] { return require_ffmpeg(); };
    session_hooks().append_party_record = [](App& app, int64_t t_us) {
        if (auto& append = party_hooks().append_record) append(app, t_us);
    };
    exit_hooks().end_part = [](App& app) { (void)end_part(app, false); };

    exit_hooks().stop_api = [](App& app) { stop_api(app); };

    // Recorded media to the window: the "qvn" scheme, members' live streams in the state, thumbnails.
    scheme_server() = [](App& app, const SchemeRequest& request) { return serve_scheme_request(app, request); };
    {
        StateSources sources = state_sources();
        sources.live_stream_info = [](App& app, const std::string& room, const std::string& member) {
            return live_stream_info(app, room, member);
        };
        set_state_sources(std::move(sources));
    }
    room_hooks().forget_thumbnails = [](const std::filesystem::path& path) { forget_known_thumbnails(path); };
    set_removal_hooks().forget_thumbnails = [](App&, const std::filesystem::path& path) {
        forget_known_thumbnails(path);
    };
    // A member's live picture as its last "live" answer named it (the picture track's recording).
    stream_hooks().peer_live_capture = [](App& app, const std::string& member) -> std::optional<PeerLiveCapture> {
        return app.peers.with([&](const auto& peers) -> std::optional<PeerLiveCapture> {
            for (const PeerEntry& entry : peers) {
                if (node_id_of(entry.node_id) != member) continue;
                if (!entry.sharing || entry.sharing->capture.empty()) return std::nullopt;
                return PeerLiveCapture{entry.sharing->capture, entry.sharing->start_us, entry.sharing->set[0]};
            }
            return std::nullopt;
        });
    };
    set_removal_hooks().cancel_job_of_set = [](App&, const std::string& room, const std::string& set) {
        cancel_job_of_set(room, set);
    };
    net::fetch_hooks().analysis_fetch_needs = [](App& app, const std::string& room,
                                                 const std::vector<MemberDigest>& digests,
                                                 const std::vector<RoomRecording>& recordings) {
        return analysis_fetch_needs(app, room, digests, recordings);
    };
    steps.plug(StartStep::thumbnails, [](const std::shared_ptr<App>& app) -> Status {
        thumbnail_worker(app);
        return {};
    });
    // Analysis: the job loop, its stop at exit, and what the window and the room's events read of it.
    steps.plug(StartStep::job_loop, [](const std::shared_ptr<App>& app) -> Status {
        job_loop(app);
        return {};
    });
    exit_hooks().stop_jobs = [](App& app) { stop_jobs(app); };
    exit_hooks().job_running = [] { return job_loop_room().has_value(); };
    room_hooks().running_job_room = [](App&) { return job_loop_room(); };
    // Export: its operations, and what other code asks of or does to a running export.
    export_hooks() = ExportHooks{export_check_handler, export_folder_handler, export_target_handler};
    room_hooks().running_export_room = [](App& app) { return running_export_room(app); };
    // The exit waits for the cancelled export to remove what it made.
    exit_hooks().cancel_export = [](App& app) { cancel_export_and_wait(app, std::chrono::seconds(10)); };
    set_removal_hooks().running_export = [](App& app) {
        return app.running_export.with([](const std::optional<RunningExport>& r) {
            return r ? std::optional(std::pair{r->room, r->set}) : std::nullopt;
        });
    };
    const auto exporting = [](App& app) { return app.running_export.with([](const auto& r) { return r.has_value(); }); };
    cleanup_hooks().export_running = exporting;
    shell_hooks().export_running = exporting;
    watcher_services().export_running = exporting;
    job_hooks().party_send_now = [](App& app) {
        if (auto& send = party_hooks().send_now) send(app);
    };
    set_recording_analysis_source([](App& app, std::string_view room, const std::vector<MemberDigest>& digests,
                                     const std::vector<RoomRecording>& recordings, const PieceTable& own) {
        return recording_analysis(app, room, digests, recordings, own);
    });
    set_analysis_runs_source([](const std::vector<MemberDigest>& digests) {
        std::vector<RunKey> runs;
        for (const CurrentRun& run : analysis_runs_map(digests)) runs.emplace_back(run.author, run.run);
        return runs;
    });
    {
        StateSources sources = state_sources();
        sources.tag_names = [](const std::vector<MemberDigest>& digests) { return room_tag_names(digests); };
        set_state_sources(std::move(sources));
    }
}

// --- Web view switches

std::optional<uint16_t> test_mode_port(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.size() > 5) {
        // More than five digits can only fit when they are leading zeros.
        while (value.size() > 5 && value.front() == '0') value.remove_prefix(1);
        if (value.empty() || value.size() > 5) return std::nullopt;
    }
    uint32_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::string webview_browser_args(std::optional<uint16_t> port) {
    std::string args = default_browser_args;
    if (port) args += " --mute-audio --remote-debugging-port=" + std::to_string(*port);
    return args;
}

// --- The set-up step

const SetupOptions& setup_options() { return g_options; }

Status setup_app(const std::shared_ptr<Host>& host, const SetupOptions& options) {
    g_options = options;

    // 1. Data folder.
    auto folder = choose_data_folder();
    if (!folder) return error(folder.error());
    if (Status made = create_data_folder(*folder); !made) return made;

    // 2. Lock. Only another instance holding it means "already running".
    LockOutcome lock = lock_data_folder(*folder);
    if (lock.kind == LockOutcome::Kind::held_elsewhere) {
        if (!is_test_mode()) show_already_running(*host);
        end_process(0);
    }
    if (!lock.locked()) return error(lock.error);
    note_locked_data_folder(*folder);

    // 3. The main window belongs to a host with a display; the windowless host has none.
    if (host->has_window()) {
        WindowSpec main = app_context().main_window;
        main.data_dir = *folder;
        host->open_window(std::move(main));
    }

    // 4. Boot.
    std::shared_ptr<AppHandle> handle = host->has_window() ? std::static_pointer_cast<AppHandle>(host) : nullptr;
    if (!handle && is_test_mode()) handle = test_event_file_handle();
    auto booted = boot_app(handle, *folder, lock.existed);
    if (!booted) return error(booted.error());
    std::shared_ptr<App> app = std::move(*booted);
    if (!host->has_window()) log_info("app", "no display: running without a window");

    // 5, 6.
    check_update_result(*app);
    set_managed_app(app);

    // 7-16: the subsystems' steps in their fixed order.
    return start_steps().run(app);
}

// --- The data-folder cleanup

// --- The "qvn" scheme

std::function<SchemeResponse(App&, const SchemeRequest&)>& scheme_server() {
    static std::function<SchemeResponse(App&, const SchemeRequest&)> server;
    return server;
}

void on_custom_scheme(SchemeRequest request, SchemeResponder responder) {
    auto app = managed_app();
    spawn_detached([app = std::move(app), request = std::move(request), responder = std::move(responder)] {
        if (!app) {
            responder(SchemeResponse{503, {}, {}});  // still starting: answered now, not held back
            return;
        }
        auto& server = scheme_server();
        responder(server ? server(*app, request) : SchemeResponse{404, {}, {}});
    });
}

}  // namespace qvn
