#pragma once
// Two PCs in one room over the in-memory network: A made the room, B was added and lists it too.
// Both serve the other's requests, so either side can pull, ping or sync with the other.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "net/peer_handler.hpp"
#include "net/peer_table.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn::net::testing {

using namespace std::chrono_literals;

struct Pc {
    std::shared_ptr<App> app;
    std::shared_ptr<PeerNet> net;
    std::shared_ptr<quic::Endpoint> ep;
    std::string id;
};

// A PC with its own data folder under `dir` and an endpoint on the in-memory network.
inline Pc make_fake_pc(quic::FakeNetwork& network, const std::filesystem::path& dir, uint8_t n) {
    auto seed = quic::testing::seed_of(n);
    Pc pc;
    pc.app = std::make_shared<App>(SigningKey::from_seed(seed));
    pc.app->data_dir = dir / ("pc" + std::to_string(n));
    std::filesystem::create_directories(pc.app->data_dir);
    pc.net = std::make_shared<PeerNet>(pc.app);
    pc.ep = network.add(seed);
    pc.id = own_id_text(*pc.app);
    return pc;
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TwoPcs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvn-sync-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        a_ = make_pc(1);
        b_ = make_pc(2);
        room_ = make_room(*a_.app, "R");
        add_room_member(*a_.app, room_, b_.id);
        add_room(*b_.app, *room_by_id(*a_.app, room_));
        connect();
    }
    void TearDown() override {
        a_.ep->close();
        b_.ep->close();
        room_hooks() = {};
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Pc make_pc(uint8_t n) { return make_fake_pc(*fake_, dir_, n); }
    // A new connection B -> A, served on both sides.
    void connect() {
        ba_ = rt_.run(b_.ep->connect(quic::DialTarget{a_.ep->node_id(), {}, {}}, quic::deadline_in(1s))).value();
        ab_ = rt_.run(a_.ep->accept(quic::deadline_in(1s))).value();
        rt_.spawn(serve_peer_streams(a_.net, ab_));
        rt_.spawn(serve_peer_streams(b_.net, ba_));
    }
    std::filesystem::path log_of(const Pc& holder, const std::string& author) const {
        return *room_log_path(*holder.app, room_, author);
    }
    void write_records(Pc& pc, int n, size_t text_bytes = 16) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(append_room_record(*pc.app, room_,
                                           Json{{"k", "note"}, {"t_us", i}, {"text", std::string(text_bytes, 'x')}}));
    }

    quic::testing::Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::filesystem::path dir_;
    Pc a_, b_;
    std::string room_;
    std::shared_ptr<quic::PeerConn> ab_, ba_;
};

}  // namespace qvn::net::testing
