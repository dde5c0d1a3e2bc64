// The main of every test program: GoogleTest's, plus the helper children of
// support/helper_child.hpp.

#include <cstdlib>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/helper_child.hpp"

namespace qvn::testing {

namespace {

std::map<std::string, HelperBody>& helpers() {
    static std::map<std::string, HelperBody> table;
    return table;
}

class HelperTest : public ::testing::Test {
public:
    explicit HelperTest(HelperBody body) : body_(body) {}
    void TestBody() override {
        if (body_) {
            body_();
        } else {
            FAIL() << "no helper of that name in this test program";
        }
    }

private:
    HelperBody body_;
};

}  // namespace

bool add_helper(const char* name, HelperBody body) { return helpers().emplace(name, body).second; }

bool select_requested_helper() {
    const char* name = std::getenv(helper_variable);
    if (!name) return false;
    auto it = helpers().find(name);
    HelperBody body = it == helpers().end() ? nullptr : it->second;
    ::testing::RegisterTest("Helper", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> HelperTest* { return new HelperTest(body); });
    GTEST_FLAG_SET(filter, std::string("Helper.") + name);
    return true;
}

}  // namespace qvn::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    qvn::testing::select_requested_helper();
    return RUN_ALL_TESTS();
}
