/*
 * Folds one rec, cap, seg and rec_end record into a digest and checks the reduced form the startup
 * scan reads from it.
 */
#include <gtest/gtest.h>

#include "record/scan.hpp"
#include "roomlog/digest.hpp"

namespace qvn {
namespace {

TEST(ScanDigest, TakesWhatTheScanReadsOfAFullDigest) {
    Digest d = new_digest();
    for (const char* r : {R"({"k":"rec","set":"s","start_us":7})", R"({"k":"cap","capture":"1","init":{}})",
                          R"({"k":"seg","set":"s","capture":"1","series":"m","n":2,"t_us":10,"d_us":5,"size":1,"sha256":"h"})",
                          R"({"k":"rec_end","set":"s","t_us":20})"}) {
        fold_record(d, *parse_json(r));
    }
    ScanDigest scan = scan_digest_of(d);
    EXPECT_EQ(scan.recs, (std::set<std::string>{"s"}));
    EXPECT_EQ(scan.caps.at("1")["k"], "cap");
    // The rec_end record closes set s.
    EXPECT_FALSE(scan.open.at("s"));
    const ScanPart& part = scan.parts.at("s");
    EXPECT_EQ(part.segs, (std::set<std::tuple<std::string, std::string, uint32_t>>{{"1", "m", 2}}));
    EXPECT_FALSE(part.end_v);
    // end_m is the seg's t_us plus d_us, 10 + 5 = 15, not the rec_end's 20. end_v stays empty
    // because no seg of series v was folded.
    EXPECT_EQ(part.end_m, 15);
    EXPECT_EQ(part.start_us, 7);
}

}  // namespace
}  // namespace qvn
