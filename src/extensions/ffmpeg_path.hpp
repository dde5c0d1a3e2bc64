#pragma once
// Where the ffmpeg program is, for the jobs the application hands to its workers.

#include <string>

namespace qvn::ext {

// The recorder's lookup: beside the executable, the data folder, then PATH, as an absolute path;
// the bare name "ffmpeg" when there is none (callers treat a relative answer as ffmpeg missing).
std::string find_ffmpeg();

}  // namespace qvn::ext
