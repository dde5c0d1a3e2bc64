/*
 * Checks that hide_private replaces URLs, IP addresses, private folders and known or unknown
 * 64-character lower-case hex ids with placeholders, and leaves alone text that only resembles
 * them. The table test passes the home folder "/home/ann", the three ids below and one extra data
 * folder. The remaining tests pin down how ids are numbered, which folders are ignored and how
 * folder names are matched.
 */
#include "diag/hide.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

// Own id comes first in the list, so the cases expect it, and its 10-character prefix, as <this
// PC>.
const std::string own(64, 'a');
// Sorts before high and also sits before it in the list, so the table expects it as member 1 and
// high as member 2.
const std::string low = std::string(63, 'b') + "1";
const std::string high = std::string(64, 'c');
const std::vector<std::string> names{own, low, high};

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(HidePrivate, Table) {
    const Case cases[] = {
        {"url with port and path", "see https://relay.example.com:8443/v1/x ok", "see <host>/v1/x ok"},
        {"ip inside a url", "http://10.0.0.1:80/a", "<host>/a"},
        {"ipv4", "from 192.168.1.20:5000", "from <ip>:5000"},
        {"five numbers", "1.2.3.4.5", "<ip>.5"},
        {"version stays", "qo-mirrowen 0.65.0 on linux", "qo-mirrowen 0.65.0 on linux"},
        {"bracketed ipv6", "at [2001:db8:0:1::5]:443", "at <ip6>:443"},
        {"ipv6 loopback stays", "at ::1 now", "at ::1 now"},
        {"home folder", "open /home/ann/videos/a.mp4 now", "open <path> now"},
        {"home folder other case", "open /HOME/Ann/x.txt", "open <path>"},
        {"home folder backslashes", "open \\home\\ann\\x.txt", "open <path>"},
        {"data folder outside home", "in /srv/qvn-data/rooms/r1.json,", "in <path>,"},
        {"drive with backslash", "run D:\\Games\\game.exe now", "run <path> now"},
        {"drive with slash", "run C:/videos/scrim now", "run <path> now"},
        {"own id and short form", "me " + own + " and " + own.substr(0, 10), "me <this PC> and <this PC>"},
        {"lowest other id is member 1", "x" + low.substr(0, 10) + "y " + high, "x<member 1>y <member 2>"},
        {"unknown id", "id " + std::string(63, 'd') + "e.", "id <id>."},
        {"upper-case id stays", "id " + std::string(64, 'D'), "id " + std::string(64, 'D')},
        {"65 hex stays", "id " + std::string(65, 'd'), "id " + std::string(65, 'd')},
    };
    // Each case's name is printed with a failure, so a broken row can be found.
    for (const Case& c : cases)
        EXPECT_EQ(hide_private(c.in, "/home/ann", names, {"/srv/qvn-data"}), c.out) << c.name;
}

TEST(HidePrivate, EmptyEntryKeepsItsNumber) {
    std::vector<std::string> list{own, low, "", high};
    // The empty entry sits between low and high, and high still comes out as member 3, so an empty
    // entry keeps its place in the numbering instead of closing the gap.
    EXPECT_EQ(hide_private(high + " " + low, "", list), "<member 3> <member 1>");
}

TEST(HidePrivate, EmptyAndSeparatorOnlyFoldersAreSkipped) {
    // The home "/" and the folders "" and "//" hold only separators, so nothing is matched and the
    // text passes unchanged.
    EXPECT_EQ(hide_private("a / b", "/", {}, {"", "//"}), "a / b");
}

TEST(HidePrivate, FolderPartsAreLiteral) {
    // "." in the folder name must not match any character.
    EXPECT_EQ(hide_private("/srv/aXb/x /srv/a.b/y", "", {}, {"/srv/a.b"}), "/srv/aXb/x <path>");
}

}  // namespace
}  // namespace qvn
