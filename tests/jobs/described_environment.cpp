// Every analysis test decides with the built-in extension table.

#include <gtest/gtest.h>

#include "support/built_in_extensions.hpp"

namespace qvn {
namespace {

class BuiltInExtensions : public ::testing::Environment {
public:
    void SetUp() override { test::use_built_in_extensions(); }
};

[[maybe_unused]] ::testing::Environment* const built_in = ::testing::AddGlobalTestEnvironment(new BuiltInExtensions);

}  // namespace
}  // namespace qvn
