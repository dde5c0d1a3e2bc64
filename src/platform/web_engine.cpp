#include "platform/web_engine.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace qvn {

std::string web_engine_version() {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

}  // namespace qvn
