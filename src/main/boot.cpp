#include "main/boot.hpp"

#include <cstdlib>

#include <unistd.h>

#include "app/app.hpp"
#include "app/data.hpp"
#include "app/identity.hpp"
#include "app/settings.hpp"
#include "base/files.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "net/relays.hpp"
#include "quic/endpoint.hpp"
#include "rooms/room.hpp"

namespace qvn {

Result<std::shared_ptr<App>> boot_app(std::shared_ptr<AppHandle> handle, const std::filesystem::path& data_dir,
                                      bool unclean, const BootOptions& options) {
    init_logging(data_dir);
    log_info("app", "qo-mirrowen {} started, process {}, data folder {}", app_version, ::getpid(), data_dir.string());
    set_data_dir(data_dir);

    bool crashed = note_unclean_exit(unclean, data_dir);
    std::string previous_version = stamp_version_file(data_dir);
    auto identity = load_identity_key(data_dir);
    if (!identity) return error(identity.error());

    Json settings = sanitize_settings(read_text_file(data_dir / "settings.json"));
    std::vector<std::string> relays = canonical_relay_texts(collect_text_list(field(settings, "relay_servers")));

    quic::EndpointConfig config;
    config.secret_seed = identity->key.seed();
    config.alpn = {peer_alpn};
    config.relay_urls = startup_relay_set(relays);  // the watcher widens the set later
    config.test_ca_file = (data_dir / "relay-ca.pem").string();  // trusted only in test mode
    config.relay_only = std::getenv("QVN_RELAY_ONLY") != nullptr;
    config.port = options.port;
    config.bind_host = options.bind_host;
    auto endpoint = quic::bind_endpoint(config);
    if (!endpoint) return error(endpoint.error());

    RoomList rooms = read_rooms_file(read_text_file(data_dir / "rooms.json"));
    repair_room_logs(data_dir);

    auto app = std::make_shared<App>(std::move(identity->key));
    app->data_dir = data_dir;
    app->handle = std::move(handle);
    app->endpoint = std::move(*endpoint);
    app->previous_version = std::move(previous_version);
    app->crashed = crashed;
    app->startup_notice.set(std::move(identity->notice));
    app->rooms.set(std::move(rooms));
    apply_settings(*app, settings);
    app->tz_offset_s = local_offset_s();
    app->started = MonoClock::now();
    app->limit_clock.set(LimitClock{app->started, app->started});
    return app;
}

}  // namespace qvn
