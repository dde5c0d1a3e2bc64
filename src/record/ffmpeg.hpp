#pragma once
// Where the ffmpeg program is, and the worker that downloads it when it is missing.
//
// On Linux the program is "ffmpeg": the one beside our executable, else the data folder's copy,
// else the one on PATH (Debian's /usr/bin/ffmpeg), answered as an absolute path. A download
// fetches one zip with libcurl, checks its size and SHA-256, extracts only the executable into a
// ".part" file and renames it into place, so a failed attempt never leaves a damaged program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn {

template <class T>
class Locked;
struct App;

// The file name of the program everywhere (beside the binary, in the data folder, inside the zip).
inline constexpr std::string_view ffmpeg_file_name = "ffmpeg";

// One release file: these three always change together.
struct FfmpegDownloadSource {
    std::string url;     // https://host/.../name.zip; its last "/"-piece names the partial file
    std::string sha256;  // 64 lowercase hex digits
    uint64_t size = 0;   // bytes
};

// The build's download source. Empty url when the build names none (then an attempt fails with
// a reason that says so and the retries go on, in case ffmpeg is installed meanwhile).
const FfmpegDownloadSource& ffmpeg_download_source();

// The path of the ffmpeg to run; the bare name "ffmpeg" when none is found anywhere.
std::string ffmpeg_exe_path();
// The same lookup with the places given (tests): the executable's folder, the data folder (empty
// for unknown) and the PATH text.
std::string ffmpeg_exe_path_in(const std::filesystem::path& exe_dir, const std::filesystem::path& data_folder,
                               std::string_view path_variable);

// Succeeds when the file named by ffmpeg_exe_path exists; otherwise the refusal for the user.
Status require_ffmpeg();
// The same for a given answer of ffmpeg_exe_path.
Status require_ffmpeg_at(const std::string& exe_path);

// The reason of the last failed download attempt; none after a success or before any failure.
std::optional<std::string> ffmpeg_last_error();

// Window state "ffmpeg_progress": null while no attempt runs, else {"done","total","speed","left_s"}.
Json ffmpeg_download_state();
// The download host while an attempt runs.
std::optional<std::string> ffmpeg_download_host();

// Asks the worker's pause to end now (the operation retry_ffmpeg).
void request_ffmpeg_retry();

// The pause after a failure when `failures_before` attempts had failed before it: 10, 20, 40, 80,
// 160 s, then 300 s.
uint32_t ffmpeg_retry_pause_s(uint32_t failures_before);

// How long one download attempt may take in all.
inline constexpr std::chrono::seconds kFfmpegDownloadTimeLimit{21600};

// Fetches the zip into data_folder/<zip name>.part, checks it and puts the executable in place as
// data_folder/ffmpeg. The partial zip and the partial executable are gone afterwards, whatever
// happened. The error is the reason shown to the user and logged. The body is cut off at the
// source's size (more is "The download has the wrong size."), and the attempt ends after
// `time_limit` however slowly the bytes still come.
Status download_ffmpeg(const FfmpegDownloadSource& source, const std::filesystem::path& data_folder,
                       std::chrono::seconds time_limit = kFfmpegDownloadTimeLimit);

// One attempt of the worker (its steps from "downloading" to the failure bookkeeping): sets the
// status, runs the download with progress, and on failure logs, sets "failed" and the last error.
// Answers true on success.
bool ffmpeg_download_attempt(Locked<std::string>& ffmpeg_status, const FfmpegDownloadSource& source,
                             const std::filesystem::path& data_folder, uint32_t& failures);

// The worker body, run on its own thread once the data folder is known: looks for ffmpeg,
// downloads it with growing pauses until it is there, then runs the encoder probe.
void ensure_ffmpeg(Locked<std::string>& ffmpeg_status);

}  // namespace qvn
