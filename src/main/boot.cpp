/*
 * Builds the App for one process. Logging starts first so that every later step is recorded. The
 * identity key, settings and relay list feed the QUIC endpoint's config, and the room list is read
 * and its logs repaired and migrated before the App takes over the key, endpoint and rooms.
 * Damaged settings or rooms become recovery notices rather than errors. Once the App exists, this
 * PC's cut logs are marked so nothing is appended to them before a member's copy is checked, and
 * the start clocks are set.
 */
#include "main/boot.hpp"

#include <cstdlib>
#include <set>

#include <unistd.h>

#include "app/app.hpp"
#include "app/data.hpp"
#include "app/identity.hpp"
#include "app/settings.hpp"
#include "base/files.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "jobs/descriptions.hpp"
#include "net/relays.hpp"
#include "notes/board.hpp"
#include "notes/room_events.hpp"
#include "quic/endpoint.hpp"
#include "roomlog/unsigned.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

// Start-up notices share the window's one recovery text.
void add_recovery_notice(App& app, const std::string& text) {
    // A later notice is joined after a space instead of replacing the earlier one: "A." then "B."
    // gives "A. B.".
    app.startup_notice.with([&](std::optional<std::string>& notice) { notice = notice ? *notice + " " + text : text; });
}

// Older versions' unsigned logs become records of this PC's signed logs, before anything else
// writes a room log.
void migrate_unsigned_rooms(const std::filesystem::path& data_dir, const SigningKey& key, const RoomList& list) {
    std::vector<UnsignedRoom> rooms;
    // Only whether an invite exists is passed on, as a bool.
    for (const Room& room : list.list) rooms.push_back(UnsignedRoom{room.id, room.members, room.removed, room.invite.has_value()});
    start_unsigned_migration(data_dir, key, rooms, unsigned_services());
}

}  // namespace

UnsignedServices unsigned_services() {
    UnsignedServices services;
    // The board is built from the events of the given digests for the given members.
    services.board = [](const std::vector<MemberDigest>& digests, const std::vector<std::string>& members) {
        return build_board(room_events(digests), members);
    };
    services.extensions = [] {
        std::vector<DescribedExtension> described;
        for (const auto& extension : described_extensions())
            described.push_back(DescribedExtension{extension.id, extension.version, extension.runs});
        return described;
    };
    return services;
}

Result<std::shared_ptr<App>> boot_app(std::shared_ptr<AppHandle> handle, const std::filesystem::path& data_dir,
                                      bool unclean, const BootOptions& options) {
    init_logging(data_dir);
    log_info("app", "qo-mirrowen {} started, process {}, data folder {}", app_version, ::getpid(), data_dir.string());
    set_data_dir(data_dir);

    bool crashed = note_unclean_exit(unclean, data_dir);
    std::string previous_version = stamp_version_file(data_dir);
    auto identity = load_identity_key(data_dir);
    // A missing identity ends the boot before any endpoint is bound.
    if (!identity) return error(identity.error());

    StartSettings start_settings = read_start_settings(data_dir);
    const Json& settings = start_settings.settings;
    std::vector<std::string> relays = canonical_relay_texts(collect_text_list(field(settings, "relay_servers")));

    quic::EndpointConfig config;
    config.secret_seed = identity->key.seed();
    config.alpn = {peer_alpn};
    config.relay_urls = startup_relay_set(relays);  // the watcher widens the set later
    config.test_ca_file = (data_dir / "relay-ca.pem").string();  // trusted only in test mode
    // Merely setting the variable, to any value including an empty one, turns relay-only on.
    config.relay_only = std::getenv("QVN_RELAY_ONLY") != nullptr;
    config.port = options.port;
    config.bind_host = options.bind_host;
    auto endpoint = quic::bind_endpoint(config);
    // A bind failure returns before any App exists.
    if (!endpoint) return error(endpoint.error());

    StartRooms rooms = read_start_rooms(data_dir);
    // The returned cuts are kept so this PC's own cut logs can be marked once the App exists.
    const std::vector<LogCut> cuts = repair_room_logs(data_dir);
    migrate_unsigned_rooms(data_dir, identity->key, rooms.rooms);

    auto app = std::make_shared<App>(std::move(identity->key));
    app->data_dir = data_dir;
    app->handle = std::move(handle);
    app->endpoint = std::move(*endpoint);
    app->previous_version = std::move(previous_version);
    app->crashed = crashed;
    // The identity notice is set first, so settings and room notices are appended after it.
    app->startup_notice.set(std::move(identity->notice));
    app->rooms.set(std::move(rooms.rooms));
    apply_settings(*app, settings);
    if (start_settings.notice) {
        app->settings_held = true;
        add_recovery_notice(*app, *start_settings.notice);
    }
    // A cut own log lost frames the members may still hold at those offsets: nothing is appended
    // to it until a member's copy was checked (the sync rounds take the longer copy back first).
    const std::string own = own_id_text(*app);
    for (const LogCut& cut : cuts) {
        // Only this PC's own cut logs are marked here; cuts in members' logs are not acted on.
        if (cut.member != own) continue;
        log_warn("app", "room {}: this PC's own log was cut; it is taken back from a member before anything is written to it",
                 cut.room);
        app->own_log_unchecked.with([&](std::set<std::string>& unchecked) { unchecked.insert(cut.room); });
        app->own_log_cut.with([&](std::set<std::string>& rooms) { rooms.insert(cut.room); });
    }
    app->tz_offset_s = local_offset_s();
    app->started = MonoClock::now();
    // The limit clock starts with both of its fields at the start time.
    app->limit_clock.set(LimitClock{app->started, app->started});
    if (rooms.damaged) {
        // The file counts as held when the damaged file was not kept under another name.
        app->rooms_file_held = !rooms.kept_as;
        const size_t relisted = relist_room_folders(*app);
        add_recovery_notice(*app, rooms_damaged_notice(rooms.kept_as, relisted));
        (void)save_rooms(*app);
    }
    return app;
}

}  // namespace qvn
