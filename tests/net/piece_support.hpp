#pragma once
// Reading a piece stream as a requester sees it, and writing track folders for the tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/piece_stream.hpp"
#include "quic/endpoint.hpp"
#include "roomlog/records.hpp"

namespace qvn::net::testing {

struct Frame {
    uint32_t n = 0;
    std::string data;  // empty: the end frame of piece n
};

// "0:100 0:end 1:65536 ..." for a list of frames.
inline std::string describe_frames(const std::vector<Frame>& frames) {
    std::string out;
    for (const Frame& f : frames) {
        if (!out.empty()) out += ' ';
        out += std::to_string(f.n) + ":" + (f.data.empty() ? std::string("end") : std::to_string(f.data.size()));
    }
    return out;
}

inline std::vector<Frame> parse_frames(const std::string& bytes) {
    std::vector<Frame> out;
    size_t at = 0;
    while (bytes.size() - at >= piece_header_size) {
        auto h = read_piece_frame_header(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
        at += piece_header_size;
        if (bytes.size() - at < h.length) break;
        out.push_back(Frame{h.n, bytes.substr(at, h.length)});
        at += h.length;
    }
    return out;
}

// Frames as they arrive on an open stream.
class FrameStream {
public:
    explicit FrameStream(std::shared_ptr<quic::BiStream> s) : stream(std::move(s)) {}
    // The next frame, or none when the stream ended (or the deadline passed).
    asio::awaitable<std::optional<Frame>> next(std::chrono::milliseconds limit) {
        const auto deadline = quic::deadline_in(limit);
        for (;;) {
            auto frames = parse_frames(buf_);
            if (!frames.empty()) {
                Frame f = frames.front();
                buf_.erase(0, piece_header_size + f.data.size());
                co_return f;
            }
            auto got = co_await stream->read_some(1 << 20, deadline);
            if (!got || got->empty()) co_return std::nullopt;
            buf_ += *got;
        }
    }
    std::shared_ptr<quic::BiStream> stream;

private:
    std::string buf_;
};

inline asio::awaitable<Result<std::shared_ptr<quic::BiStream>>> send_follow(std::shared_ptr<quic::PeerConn> conn,
                                                                            Json request) {
    auto s = co_await conn->open_bi(quic::deadline_in(std::chrono::seconds(5)));
    if (!s) co_return error(s.error());
    auto written = co_await (*s)->write(request.dump(), true, quic::deadline_in(std::chrono::seconds(5)));
    if (!written) co_return error(written.error());
    co_return *s;
}

// The whole answer to one request.
inline asio::awaitable<std::vector<Frame>> follow_all(std::shared_ptr<quic::PeerConn> conn, Json request) {
    auto s = co_await send_follow(conn, std::move(request));
    if (!s) co_return std::vector<Frame>{};
    auto bytes = co_await (*s)->read_to_end(64 << 20, quic::deadline_in(std::chrono::seconds(20)));
    co_return bytes ? parse_frames(*bytes) : std::vector<Frame>{};
}

inline std::string pattern_bytes(size_t size, uint8_t seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = char(uint8_t(seed + i * 31 + (i >> 8)));
    return out;
}

inline void put_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace qvn::net::testing
