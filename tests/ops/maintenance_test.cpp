/*
 * Tests the maintenance operations run through the dispatcher and the helpers behind updates. The
 * operation tests check app state after each call: the startup notice and crash flag are cleared,
 * and a reset with a bad keep_rooms argument is refused without starting an exit. The update tests
 * cover manifest parsing and version comparison, which addresses an update may come from, and
 * checking a downloaded file against the manifest's size, SHA-256 digest and a libsodium detached
 * signature.
 */
#include "ops/maintenance.hpp"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/exit_phase.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "ops/support.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

using testing::is_value;
using testing::refusal_of;

class MaintenanceOps : public testing::OpsFixture {};

// crash.txt is written first so crash_seen has a crash report to act on; the call leaves
// crash-seen.txt in the data folder.
TEST_F(MaintenanceOps, RecoveryNoticeAndCrashFlagAreCleared) {
    app_->startup_notice.set(std::string("rooms.json was damaged"));
    app_->crashed = true;
    EXPECT_TRUE(is_value(run("dismiss_recovery", Json::object()), nullptr));
    EXPECT_FALSE(app_->startup_notice.get().has_value());
    std::ofstream(dir_ / "crash.txt") << "a crash\n";
    EXPECT_TRUE(is_value(run("crash_seen", Json::object()), nullptr));
    EXPECT_FALSE(app_->crashed.load());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "crash-seen.txt"));
    // retry_ffmpeg only has to answer with null here.
    EXPECT_TRUE(is_value(run("retry_ffmpeg", Json::object()), nullptr));
}

TEST_F(MaintenanceOps, AResetNeedsItsArgumentAndChangesNothingWithoutIt) {
    // keep_rooms must be a boolean: absent, null, a string and a number are all refused.
    for (const Json& args : {Json::object(), Json{{"keep_rooms", nullptr}}, Json{{"keep_rooms", "yes"}}, Json{{"keep_rooms", 1}}})
        EXPECT_EQ(refusal_of(run("reset", args)), "keep_rooms is missing or not valid.") << args.dump();
    // A refused reset must not begin shutting the app down.
    EXPECT_FALSE(is_exiting());
}

TEST(UpdateManifest, FieldsAndVersions) {
    const std::string sha(64, 'a'), sig(128, 'b');
    // The baseline manifest that parses; each case below spoils one field of a copy.
    Json good{{"version", "0.66.0"}, {"url", "https://x/y"}, {"size", 10}, {"sha256", sha}, {"sig", sig}};
    auto parsed = parse_update_manifest(good.dump());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->size, 10u);
    // Versions need three numeric parts and no suffix, url must be a string, size must be above
    // zero, sha256 is 64 lowercase hex characters and sig must be 128 characters long.
    for (auto [key, bad] : std::vector<std::pair<std::string, Json>>{{"version", "0.66"},
                                                                     {"version", "0.66.0-beta"},
                                                                     {"url", 5},
                                                                     {"size", 0},
                                                                     {"size", -3},
                                                                     {"sha256", std::string(64, 'A')},
                                                                     {"sig", std::string(127, 'b')}}) {
        Json m = good;
        m[key] = bad;
        EXPECT_FALSE(parse_update_manifest(m.dump())) << key << " " << bad.dump();
    }
    // A top-level array is not a manifest.
    EXPECT_FALSE(parse_update_manifest("[1]"));
    EXPECT_TRUE(is_newer_version("0.66.0", "0.65.0"));
    // Parts compare as numbers, so 10 beats 9.
    EXPECT_TRUE(is_newer_version("0.65.10", "0.65.9"));
    EXPECT_TRUE(is_newer_version("1.0.0", "0.65.0"));
    EXPECT_FALSE(is_newer_version("0.65.0", "0.65.0"));
    EXPECT_FALSE(is_newer_version("0.64.99", "0.65.0"));
    EXPECT_FALSE(is_newer_version("x", "0.65.0"));
}

TEST(UpdateAddress, HttpsOnlyExceptToThisPcInTestMode) {
    // Outside the loopback case below, only https is accepted.
    EXPECT_TRUE(check_update_address("https://updates.example/update/latest.json"));
    EXPECT_FALSE(check_update_address("ftp://updates.example/x"));
    EXPECT_FALSE(check_update_address("http://updates.example/x"));
    EXPECT_FALSE(check_update_address("not a url"));
    // The test programs run in test mode: plain http reaches this PC only.
    EXPECT_EQ(bool(check_update_address("http://127.0.0.1:8080/x")), is_test_mode());
    EXPECT_FALSE(check_update_address("http://127.0.0.2:8080/x"));
}

// Signs and hashes a real file body, then changes one thing at a time so each error message shows
// which check failed.
TEST(UpdateFile, SizeChecksumAndSignatureMustAllMatch) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    test::TempDir dir("qvn-update-file");
    const std::string body = "the release";
    std::ofstream(dir.path / "f") << body;
    unsigned char sig[crypto_sign_BYTES], digest[crypto_hash_sha256_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(), sk);
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    UpdateManifest m{"0.66.0", "https://x/f", body.size(), hex_encode(std::span<const uint8_t>(digest, sizeof digest)),
                     hex_encode(std::span<const uint8_t>(sig, sizeof sig))};
    // The public key is passed as its raw bytes in a string.
    const std::string key(reinterpret_cast<const char*>(pk), sizeof pk);
    EXPECT_TRUE(verify_update_file(dir.path / "f", m, key));
    UpdateManifest wrong_size = m;
    wrong_size.size += 1;
    EXPECT_EQ(verify_update_file(dir.path / "f", wrong_size, key).error(), "The download has the wrong size.");
    UpdateManifest wrong_hash = m;
    wrong_hash.sha256 = std::string(64, '0');
    EXPECT_EQ(verify_update_file(dir.path / "f", wrong_hash, key).error(), "The download does not match its checksum.");
    unsigned char other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(other_pk, other_sk);
    EXPECT_EQ(verify_update_file(dir.path / "f", m, std::string(reinterpret_cast<const char*>(other_pk), sizeof other_pk)).error(),
              "The download's signature is not valid.");
}

}  // namespace
}  // namespace qvn
