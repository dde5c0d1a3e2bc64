#pragma once
// Tests that need an outside program (ffmpeg, ffprobe). On a developer's machine without it they
// skip; under CI (CI=true), where scripts/setup installs every tool, a missing one fails the test.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace qvn::testing {

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

}  // namespace qvn::testing

// Ends the test unless `present`: a failure under CI, a skip elsewhere. For a test body or SetUp.
#define QVN_NEED_TOOL(present, what)                                          \
    if (present) {                                                            \
    } else if (::qvn::testing::under_ci())                                    \
        GTEST_FAIL() << (what) << " is missing, and CI=true needs every tool"; \
    else                                                                      \
        GTEST_SKIP() << (what) << " is missing on this machine"
