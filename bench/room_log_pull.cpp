// A new member pulls a room log of 100,000 records from scratch over loopback QUIC, as its sync
// loop would: pull_room_log in parts, every frame verified before it is appended. Prints records/s
// and MB/s of the pull and the time until the joiner's digest of that log equals the author's.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app/app.hpp"
#include "base/files.hpp"
#include "net/peer_handler.hpp"
#include "net/peer_table.hpp"
#include "net/pull.hpp"
#include "quic/endpoint.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Notes and recording pieces, the bulk of a real member log.
qvn::Json typical_record(uint64_t i) {
    const int64_t t = 1'790'000'000'000'000 + static_cast<int64_t>(i) * 2'000'000;
    if (i % 10 == 0)
        return qvn::make_event_record(t, "note", "push b after the second rotate #macro", qvn::Json{{"t_us", t}},
                                      nullptr, qvn::Json::array({"macro"}));
    return qvn::make_seg_record("1790000000000000", i % 2 ? "v" : "m", i, "2026-10-19 21-30-00", t, 2'000'000,
                                1'048'576 + i, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
}

struct Pc {
    std::shared_ptr<qvn::App> app;
    std::shared_ptr<qvn::net::PeerNet> net;
    std::shared_ptr<qvn::quic::Endpoint> ep;
};

qvn::Result<Pc> make_pc(const std::filesystem::path& dir, uint8_t n) {
    std::array<uint8_t, 32> seed{};
    seed.fill(n);
    Pc pc;
    pc.app = std::make_shared<qvn::App>(qvn::SigningKey::from_seed(seed));
    pc.app->data_dir = dir / ("pc" + std::to_string(n));
    std::filesystem::create_directories(pc.app->data_dir);
    pc.net = std::make_shared<qvn::net::PeerNet>(pc.app);
    qvn::quic::EndpointConfig config;
    config.secret_seed = seed;
    config.alpn = {"qo-mirrowen/0"};
    config.bind_host = "127.0.0.1";
    auto ep = qvn::quic::bind_endpoint(config);
    if (!ep) return qvn::error(ep.error());
    pc.ep = *ep;
    return pc;
}

int run(const std::filesystem::path& dir, uint64_t count) {
    auto a = make_pc(dir, 1);
    auto b = make_pc(dir, 2);
    if (!a || !b) {
        std::fprintf(stderr, "endpoint: %s\n", (!a ? a.error() : b.error()).c_str());
        return 1;
    }
    const std::string a_id = qvn::own_id_text(*a->app);
    const std::string room = qvn::make_room(*a->app, "Bench");
    qvn::add_room_member(*a->app, room, qvn::own_id_text(*b->app));
    qvn::add_room(*b->app, *qvn::room_by_id(*a->app, room));

    // The author's log, written without a flush per record (set-up, not measured).
    const auto author_log = *qvn::room_log_path(*a->app, room, a_id);
    for (uint64_t i = 0; i < count; ++i) {
        auto done = qvn::append_room_log_record(author_log, a->app->identity, room, typical_record(i), qvn::LogSync::none);
        if (!done) {
            std::fprintf(stderr, "append failed: %s\n", done.error().c_str());
            return 1;
        }
    }
    const uint64_t log_bytes = std::filesystem::file_size(author_log);
    const std::string author_digest = qvn::digest_json_text(*qvn::room_digest(*a->app, author_log));

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    auto stop = [&] {
        a->ep->close();
        b->ep->close();
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    };

    qvn::quic::DialTarget target{a->ep->node_id(),
                                 {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), a->ep->port())},
                                 {}};
    auto ba = qvn::quic::run_blocking(io, b->ep->connect(target, qvn::quic::deadline_in(5s)));
    auto ab = ba ? qvn::quic::run_blocking(io, a->ep->accept(qvn::quic::deadline_in(5s)))
                 : qvn::Result<std::shared_ptr<qvn::quic::PeerConn>>(qvn::error(ba.error()));
    if (!ab) {
        std::fprintf(stderr, "connect: %s\n", ab.error().c_str());
        stop();
        return 1;
    }
    (*ab)->admit();
    asio::co_spawn(io, qvn::net::serve_peer_streams(a->net, *ab), asio::detached);

    const auto joiner_log = *qvn::room_log_path(*b->app, room, a_id);
    const auto t0 = Clock::now();
    auto pulled = qvn::quic::run_blocking(io, qvn::net::pull_room_log(b->net, room, a_id, *ba));
    const double pull_s = seconds_since(t0);
    const std::string joiner_digest = qvn::digest_json_text(*qvn::room_digest(*b->app, joiner_log));
    const double digest_s = seconds_since(t0);
    stop();

    std::error_code ec;
    const uint64_t got = std::filesystem::file_size(joiner_log, ec);
    if (!pulled.status || got != log_bytes || joiner_digest != author_digest) {
        std::fprintf(stderr, "pull incomplete: %s, %llu of %llu bytes, digests %s\n",
                     pulled.status ? "ok" : pulled.status.error().c_str(), static_cast<unsigned long long>(got),
                     static_cast<unsigned long long>(log_bytes), joiner_digest == author_digest ? "equal" : "differ");
        return 1;
    }
    std::printf("records                      %llu (%.1f MB)\n", static_cast<unsigned long long>(count),
                double(log_bytes) / 1e6);
    std::printf("pull over loopback QUIC      %.3f s  %.0f records/s  %.1f MB/s\n", pull_s, double(count) / pull_s,
                double(log_bytes) / 1e6 / pull_s);
    std::printf("until digests equal          %.3f s\n", digest_s);

    // The same bytes verified in one pass on one core, and split over every core as the pull does.
    auto read = qvn::read_file_bytes(author_log);
    const std::string bytes = read ? *read : std::string();
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const auto pk = a->app->identity.public_key();
    auto t1 = Clock::now();
    const uint64_t one = qvn::verify_log_frames(span, 0, room, pk);
    const double one_s = seconds_since(t1);
    t1 = Clock::now();
    const uint64_t all = qvn::net::verify_log_frames_on_all_cores(span, 0, room, pk);
    const double all_s = seconds_since(t1);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (one != bytes.size() || all != bytes.size()) {
        std::fprintf(stderr, "verification stopped early\n");
        return 1;
    }
    std::printf("verify, one core             %.0f records/s\n", double(count) / one_s);
    std::printf("verify, %2u cores             %.0f records/s (%.2f x cores x one core)\n", cores,
                double(count) / all_s, one_s / all_s / cores);
    std::printf("pull / (cores x one core)    %.2f (target at least 0.6)\n", (double(count) / pull_s) /
                                                                                 (cores * double(count) / one_s));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvn-bench-pull-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    const int rc = run(dir, count);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
