#pragma once
// Room folders as older versions left them: unsigned logs, each a run of frames made of a u32 LE
// payload length, a u32 LE CRC-32 of the payload and the record's JSON text.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/json.hpp"

namespace qvn::test {

inline std::string unsigned_frame_text(std::string_view payload) {
    std::string frame(8, '\0');
    const auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) frame[at + i] = char(uint8_t(v >> (8 * i)));
    };
    put(0, uint32_t(payload.size()));
    put(4, uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size())));
    frame.append(payload);
    return frame;
}

inline std::string unsigned_frames(const std::vector<Json>& records) {
    std::string bytes;
    for (const Json& record : records) bytes += unsigned_frame_text(to_json_text(record));
    return bytes;
}

// Writes `bytes` as the file, creating its folders.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// <room folder>/logs/<member>.bin
inline void write_unsigned_log(const std::filesystem::path& room_folder, const std::string& member,
                               const std::vector<Json>& records) {
    write_bytes(room_folder / "logs" / (member + ".bin"), unsigned_frames(records));
}

// <room folder>/pending.bin
inline void write_pending_log(const std::filesystem::path& room_folder, const std::vector<Json>& records) {
    write_bytes(room_folder / "pending.bin", unsigned_frames(records));
}

}  // namespace qvn::test
