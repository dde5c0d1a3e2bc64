#pragma once
// The job that the application writes on a worker's standard input in run mode.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn::ext {

// One recorded track: its files in playing order, read as one stream.
struct Media {
    std::vector<std::string> parts;
    std::string stream;   // ffmpeg's map selector after "0:" ("v:0", "a:0")
    double start_s = 0;   // from the start of the member's picture to the start of this track
};

struct Job {
    uint32_t api = 1;
    std::string extension;
    double duration_s = 0;
    Media picture;
    Media voice;  // no parts when the job has none
    std::string ffmpeg;
};

// Reads a job from a parsed value (an object whose api has already been checked). Unknown keys are
// ignored; the errors name the first field at fault ("missing field `ffmpeg`", "invalid type: null,
// expected struct Media").
Result<Job> read_job(const Json& value);

// The job as compact JSON in declared order: api, extension, duration_s, picture, voice, ffmpeg,
// each track as parts, stream, start_s. Nothing (an empty text) when a text is not valid UTF-8.
std::string job_text(const Job& job);

}  // namespace qvn::ext
