#pragma once
// Work that needs a process of its own (a crash, a parent killed, set-once globals) runs in a
// helper child: the test program started again with QVN_TEST_HELPER naming the helper. Only
// then is the helper a test (named "Helper.<name>"), so a normal run never lists it.
//
//   QVN_HELPER_CHILD(hold_a_child) { ... gtest assertions ... }
//   Command c(self_exe(), {}); c.env = {{std::string(qvn::testing::helper_variable), "hold_a_child"}};

#include <string>

namespace qvn::testing {

inline constexpr const char* helper_variable = "QVN_TEST_HELPER";

using HelperBody = void (*)();

// Called by QVN_HELPER_CHILD at static initialisation; the body runs only in the helper child.
bool add_helper(const char* name, HelperBody body);

// In the test program's main: when QVN_TEST_HELPER is set, registers that helper as the one test
// to run and answers true; false when unset. An unknown name registers a test that fails.
bool select_requested_helper();

}  // namespace qvn::testing

#define QVN_HELPER_CHILD(name)                                                                       \
    static void qvn_helper_body_##name();                                                            \
    [[maybe_unused]] static const bool qvn_helper_added_##name =                                     \
        ::qvn::testing::add_helper(#name, &qvn_helper_body_##name);                                  \
    static void qvn_helper_body_##name()
