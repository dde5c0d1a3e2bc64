#include "extensions/ffmpeg_path.hpp"

#include "record/ffmpeg.hpp"

namespace qvn::ext {

// The worker finds ffmpeg the way the application does.
std::string find_ffmpeg() { return ffmpeg_exe_path(); }

}  // namespace qvn::ext
