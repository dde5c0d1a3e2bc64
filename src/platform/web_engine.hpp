#pragma once
// The version of the web engine (WebKitGTK) that the window host draws its pages with.

#include <string>

namespace qvn {

// "2.42.5": the library's own version, as loaded into this process.
std::string web_engine_version();

}  // namespace qvn
