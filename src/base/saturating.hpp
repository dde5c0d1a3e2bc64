#pragma once
// Integer arithmetic that stops at the type's limits instead of wrapping. Times and counters that
// another PC, a file or the network can push anywhere (a broken clock, a hostile peer, a damaged
// piece) go through these, so no sum, difference or product wraps (which for signed types would
// also be undefined behaviour). Async-signal-safe.

#include <concepts>
#include <limits>
#include <type_traits>

namespace qvn {

template <std::integral T>
constexpr T add_saturating(T a, std::type_identity_t<T> b) {
    T sum{};
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    if constexpr (std::is_signed_v<T>) {
        if (b < 0) return std::numeric_limits<T>::min();
    }
    return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T sub_saturating(T a, std::type_identity_t<T> b) {
    T diff{};
    if (!__builtin_sub_overflow(a, b, &diff)) return diff;
    if constexpr (std::is_signed_v<T>) {
        if (b < 0) return std::numeric_limits<T>::max();
    }
    return std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T mul_saturating(T a, std::type_identity_t<T> b) {
    T product{};
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    if constexpr (std::is_signed_v<T>) {
        if ((a < 0) != (b < 0)) return std::numeric_limits<T>::min();
    }
    return std::numeric_limits<T>::max();
}

}  // namespace qvn
