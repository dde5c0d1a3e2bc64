/*
 * Converts picture bytes to a square PNG by writing them into a fresh private folder and running
 * ffmpeg on them up to twice. The first run applies a plain video filter; the second takes the
 * input's first stream group through a filter graph. The first run whose output file can be read
 * wins. The WorkFolder destructor removes the folder on every return.
 */
#include "record/picture.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/files.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "record/ffmpeg.hpp"

namespace qvn {
namespace fs = std::filesystem;

namespace {

// Removes the work folder whatever way the conversion ends.
struct WorkFolder {
    fs::path path;
    ~WorkFolder() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing when removal fails.
        fs::remove_all(path, ec);
    }
};

}  // namespace

Result<std::string> convert_picture_file(std::string_view bytes) {
    if (auto ready = require_ffmpeg(); !ready) return error(ready.error());
    // A fresh private folder per conversion: another user cannot swap the files ffmpeg reads and writes.
    auto made = make_private_temp_folder("qvn-picture-");
    if (!made) return error(made.error());
    WorkFolder folder{std::move(*made)};
    fs::path in = folder.path / "in";
    fs::path out = folder.path / "out.png";
    {
        std::ofstream file(in, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.close();
        // A stream write need not set errno, so EIO is used when errno is 0.
        if (!file) return error(os_error_text(errno ? errno : EIO));
    }
    // Crops the centred square of side min(width, height), then scales it; a 1200x800 picture
    // becomes an 800x800 crop, then 256x256.
    std::string filter = fmt::format("crop='min(iw,ih)':'min(iw,ih)',scale={}:{}", picture_side, picture_side);
    for (bool grid : {false, true}) {
        Command command(ffmpeg_exe_path(), {"-hide_banner", "-loglevel", "error", "-y", "-i", in.string()});
        if (grid) {
            command.args.insert(command.args.end(), {"-filter_complex", "[0:g:0]" + filter + "[out]", "-map", "[out]"});
        } else {
            command.args.insert(command.args.end(), {"-vf", filter});
        }
        command.args.insert(command.args.end(), {"-frames:v", "1", "-c:v", "png", out.string()});
        auto run = run_captured(std::move(command), below_normal_priority, std::chrono::seconds(30));
        if (!run) {
            log_debug("ffmpeg", "ffmpeg could not open the picture (grid {}): {}", grid, run.error());
            continue;
        }
        // A run can end without error yet write no out.png; a failed read sends the loop on to the
        // next attempt.
        auto png = read_file_bytes(out);
        if (png) return std::move(*png);
    }
    return error("This file is not a picture the app can open.");
}

}  // namespace qvn
