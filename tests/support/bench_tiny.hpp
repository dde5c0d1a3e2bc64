#pragma once
// scripts/test runs every benchmark once at a tiny size so that they keep building and running.
// Benchmarks that take no size argument read QVN_BENCH_TINY=1 instead; a tiny run's figures say
// nothing, so it judges no target.

#include <cstdlib>
#include <string_view>

namespace qvn::test {

inline bool bench_tiny() {
    const char* v = std::getenv("QVN_BENCH_TINY");
    return v && std::string_view(v) == "1";
}

// `full` normally, `tiny` in a tiny run.
template <class T>
T bench_size(T full, T tiny) {
    return bench_tiny() ? tiny : full;
}

}  // namespace qvn::test
