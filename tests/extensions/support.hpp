#pragma once
// Helpers for the extension tests: a scratch folder, small scripts, and running a program with
// given input while capturing what it writes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/fd_io.hpp"
#include "platform/process.hpp"

namespace qvn::ext::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvn-ext-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A /bin/sh script made executable.
inline std::string write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// Makes a recording's pieces (init.mp4 and 0.m4s, 1.m4s, ... of about 10 s each) in `dir` from a
// lavfi source, encoded with `codec_args`. False when ffmpeg failed.
inline bool make_lavfi_pieces(const std::string& ffmpeg, const std::filesystem::path& dir, const std::string& source,
                              const std::string& codec_args) {
    std::string cmd = ffmpeg + " -hide_banner -v error -f lavfi -i \"" + source + "\" " + codec_args +
                      " -f hls -hls_segment_type fmp4 -hls_time 10 -hls_playlist_type vod"
                      " -hls_fmp4_init_filename init.mp4 -hls_segment_filename '" +
                      (dir / "%d.m4s").string() + "' '" + (dir / "list.m3u8").string() + "'";
    return std::system(cmd.c_str()) == 0;
}

struct RunResult {
    std::string out;
    ExitStatus status;
};

// Runs the program with `input` on its standard input (closed after it) and its output captured.
inline RunResult run_with_input(const std::string& program, std::vector<std::string> args, const std::string& input) {
    Command c(program, std::move(args));
    c.in = Stdio::piped;
    c.out = Stdio::piped;
    c.err = Stdio::null;
    auto child = spawn_in_job(std::move(c), 0);
    if (!child) return {"spawn failed: " + child.error(), {127, 0}};
    {
        UniqueFd in = child->take_stdin();
        (void)write_all(in.get(), input);
    }
    UniqueFd out = child->take_stdout();
    RunResult r;
    r.out = read_to_end(out.get());
    r.status = child->wait();
    return r;
}

}  // namespace qvn::ext::testing
