#pragma once
// A hostile relay client: registered on a relay under a fresh key, it sends a PC "candidates" frames that
// name UDP sinks of the test, as if they were its own addresses for a direct path. The sinks count what the
// PC sends there; the frames the PC sends back are read and counted too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "quic/relay_proto.hpp"
#include "support/half_open.hpp"
#include "support/relay_testing.hpp"

namespace qvn::test {

class RelayStranger {
public:
    RelayStranger(const std::array<uint8_t, 32>& seed, size_t sinks) : id(quic::node_id_from_seed(seed)), seed_(seed) {
        for (size_t i = 0; i < sinks; ++i) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
            socklen_t len = sizeof sa;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            sinks_.push_back(fd);
            named_ += quic::relay::put_addr({asio::ip::make_address("127.0.0.1"), ntohs(sa.sin_port)});
        }
    }
    ~RelayStranger() {
        for (int fd : sinks_) ::close(fd);
    }
    RelayStranger(const RelayStranger&) = delete;
    RelayStranger& operator=(const RelayStranger&) = delete;

    // "welcome" once registered, else what the relay said.
    Result<std::string> join(const std::string& host, uint16_t port, const std::string& ca_file) {
        return quic::testing::raw_hello(link_, host, port, ca_file, seed_, id);
    }

    // `frames` candidates frames for `to`, each naming every sink.
    bool send_candidates(const quic::NodeId& to, int frames) {
        std::string burst;
        for (int i = 0; i < frames; ++i) burst += frame_to(to, quic::relay::Kind::candidates, named_);
        return quic::testing::raw_send(link_, burst);
    }

    // Sends a QUIC Initial after everything else and reads what `from` sends until its answer to that Initial
    // comes: the PC handles a link's frames in order, so by then it has handled all sent before. Counts its
    // candidates frames on the way. False when no answer came within `wait`.
    bool until_answered(const quic::NodeId& from, std::chrono::milliseconds wait) {
        if (!quic::testing::raw_send(link_, frame_to(from, quic::relay::Kind::quic, make_client_initial())))
            return false;
        std::string src(reinterpret_cast<const char*>(from.data()), 32);
        auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            auto f = quic::testing::raw_next_frame(link_, std::chrono::milliseconds(200));
            if (!f || f->first != uint8_t(quic::relay::Frame::recv) || f->second.size() < 33) continue;
            if (f->second.compare(0, 32, src) != 0) continue;
            auto kind = quic::relay::Kind(uint8_t(f->second[32]));
            if (kind == quic::relay::Kind::candidates) ++candidates_heard;
            if (kind == quic::relay::Kind::quic) return true;
        }
        return false;
    }

    // Datagrams that reached the sinks since the last call.
    size_t sink_datagrams() {
        size_t n = 0;
        char buf[512];
        for (int fd : sinks_)
            while (::recv(fd, buf, sizeof buf, 0) > 0) ++n;
        return n;
    }

    const quic::NodeId id;
    int candidates_heard = 0;  // candidates frames the PC sent back

private:
    static std::string frame_to(const quic::NodeId& to, quic::relay::Kind kind, const std::string& data) {
        return quic::relay::frame(quic::relay::Frame::send,
                                  std::string(reinterpret_cast<const char*>(to.data()), 32) + char(kind) + data);
    }

    const std::array<uint8_t, 32> seed_;
    quic::testing::RawRelayClient link_;
    std::vector<int> sinks_;
    std::string named_;
};

}  // namespace qvn::test
