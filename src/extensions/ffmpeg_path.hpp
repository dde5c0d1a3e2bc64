#pragma once
// Where the ffmpeg program is, for the jobs the application hands to its workers. A stand-in until
// the recorder's own lookup (which also knows the downloaded copy in the data folder) takes over.

#include <string>

namespace qvn::ext {

// "ffmpeg" beside the running executable, else the first "ffmpeg" on PATH, as an absolute path;
// the bare name "ffmpeg" when there is none (callers treat a relative answer as ffmpeg missing).
std::string find_ffmpeg();

}  // namespace qvn::ext
