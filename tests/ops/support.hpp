/*
 * OpsFixture gives each test its own App with a freshly generated signing key, using a new mkdtemp
 * folder as its data directory and log folder, then reads log.txt back for assertions. TearDown
 * stops the log and then deletes the folder. run sends a named operation through run_op, by
 * default as the window source. refusal_of and is_value are free helpers for checking an OpResult.
 */
#pragma once
// A fresh App on a temporary data folder, with the log pointed at that folder.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "ops/ops.hpp"

namespace qvn::testing {

class OpsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX suffix in place, so the pattern has to be a writable array
        // and is read back from it afterwards.
        char pattern[] = "/tmp/qvn-ops-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        app_ = std::make_shared<App>(SigningKey::generate());
        app_->data_dir = dir_;
        ASSERT_TRUE(log_testing::point_log_at(dir_));
    }
    void TearDown() override {
        // The log is stopped before its folder is removed; the error_code form of remove_all puts
        // any failure into ec rather than throwing from teardown.
        log_testing::stop_log();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The messages of the "ops" lines written so far (the part after "qo_mirrowen::ops: ").
    std::vector<std::string> ops_lines() const { return log_lines("ops"); }
    // The same for the lines of another module.
    std::vector<std::string> log_lines(std::string_view module) const {
        std::ifstream in(dir_ / "log.txt");
        std::vector<std::string> lines;
        std::string line;
        // A line counts only when it contains this marker, and everything after the marker is
        // kept, so a line holding qo_mirrowen::ops: started yields started.
        const std::string marker = "qo_mirrowen::" + std::string(module) + ": ";
        while (std::getline(in, line)) {
            auto at = line.find(marker);
            if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
        }
        return lines;
    }
    std::string log_text() const {
        std::ifstream in(dir_ / "log.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    OpResult run(std::string_view name, Json args, std::string_view source = window_source) {
        return run_op(*app_, name, std::move(args), source);
    }

    std::filesystem::path dir_;
    std::shared_ptr<App> app_;
};

// Gives a placeholder text when the result is not a refusal, so a failing comparison still prints
// something readable.
inline std::string refusal_of(const OpResult& result) {
    const std::string* text = refusal_text(result);
    return text ? *text : std::string("<not a refusal>");
}
// True only when the result holds a Json value that same_value finds equal to expected.
inline bool is_value(const OpResult& result, const Json& expected) {
    auto* value = std::get_if<Json>(&result);
    return value && same_value(*value, expected);
}

}  // namespace qvn::testing
