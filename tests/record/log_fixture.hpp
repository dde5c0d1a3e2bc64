#pragma once
// A test whose process log goes to log.txt in its own temporary folder, with the text read back.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "diag/log.hpp"
#include "record/temp_dir.hpp"

namespace qvn::test {

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log_testing::point_log_at(dir_.path())); }
    void TearDown() override { log_testing::stop_log(); }
    std::string log_text() const {
        std::ifstream in(dir_.path() / "log.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

    TempDir dir_;
};

}  // namespace qvn::test
