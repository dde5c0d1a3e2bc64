/*
 * Tests how settings are read, cleaned and saved, each case in a new mkdtemp folder. round_trip
 * feeds a file through the boot path into a fresh App (read_text_file, then sanitize_settings,
 * then apply_settings) and returns what save_settings writes, so each key's cleaning shows in its
 * written text. Other cases check that read_start_settings moves a damaged file aside and returns
 * a notice, and that while settings_held is set, saves made by the app write nothing until a user
 * change. They also check relay URL lists through collect_results, a failed save, and two threads
 * saving at once without losing either change.
 */
#include "app/settings.hpp"

#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "base/files.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

struct SettingsFixture : ::testing::Test {
    fs::path dir;
    SettingsFixture() {
        std::string tmpl = (fs::temp_directory_path() / "qvn-settings-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the template's own buffer, so the string must stay
        // writable until the result is copied into dir.
        dir = ::mkdtemp(tmpl.data());
    }
    ~SettingsFixture() override {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing if the folder is already gone.
        fs::remove_all(dir, ec);
    }

    // The file as boot reads it, then as the next save writes it.
    std::string round_trip(std::string_view file_text) {
        // A new App on each call, so no value set by an earlier case can leak into the next save.
        App app{SigningKey::generate()};
        app.data_dir = dir;
        {
            std::ofstream(dir / "settings.json", std::ios::binary) << file_text;
        }
        // The same order as a start: raw file text, then cleaned JSON, then applied to the App's
        // fields; the save then writes from those fields.
        apply_settings(app, sanitize_settings(read_text_file(dir / "settings.json")));
        EXPECT_TRUE(save_settings(app));
        std::ifstream in(dir / "settings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The exact bytes a save writes when nothing valid was read: keys in sorted order, no spaces, and
// doubles written with ".0". It has 16 keys, which is the count checked after each round trip
// below.
const std::string defaults =
    R"({"api":false,"api_reach":"pc","api_token":"","avatar":"","color":null,"export_base":null,)"
    R"("hotkeys":{"mark":"Ctrl+Alt+F8"},"language":"","layout":null,"limit_mbps":20.0,"mic":"",)"
    R"("mix":{"app":{"muted":false,"volume":1.0},"mic":{"muted":true,"volume":1.0}},"name":"",)"
    R"("notify_joins":true,"quality":"high","relay_servers":[]})";

TEST_F(SettingsFixture, BrokenFilesGiveEveryDefaultWrittenByteExact) {
    // The inputs are an empty file, an array, a bare number, a broken object, an object with
    // trailing text, and a byte-order mark before an array; none of them is a usable object.
    for (const char* text : {"", "[1,2]", "42", "{broken", "{\"name\":1} trailing", "\xEF\xBB\xBF[]"}) {
        EXPECT_EQ(round_trip(text), defaults) << text;
    }
    struct stat st{};
    ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A save leaves no ".part" file behind.
    EXPECT_FALSE(fs::exists(dir / "settings.json.part"));
}

TEST_F(SettingsFixture, DamagedFileIsKeptAsideAndOnlyAUserChangeWritesAgain) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    // Four cases damage the content; a folder and a self-pointing link damage the path itself.
    const std::vector<Case> cases = {
        {"truncated", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << R"({"name":"Ann","api_tok)"; }},
        {"not UTF-8", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "{\"name\":\"\xff\xfe\"}"; }},
        {"an array", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "[1,2]"; }},
        {"empty", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << ""; }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is rebuilt on each pass, so after the read the kept copy is the only entry to
        // count.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "settings.json";
        c.make(file);
        const bool folder = fs::is_directory(fs::symlink_status(file));
        // The original bytes are captured only for regular files; a folder or a link gives "",
        // which skips the content check below.
        const std::string before = folder || fs::is_symlink(fs::symlink_status(file)) ? "" : [&] {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();

        StartSettings start = read_start_settings(dir);
        ASSERT_TRUE(start.notice);
        EXPECT_NE(start.notice->find("default settings"), std::string::npos);
        // symlink_status checks the name itself, so a link that is still in place is counted even
        // if it does not resolve.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        std::vector<fs::path> kept;
        for (auto& e : fs::directory_iterator(dir)) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        // An rfind at position 0 returning 0 is a starts-with check on the name.
        EXPECT_EQ(kept[0].filename().string().rfind("settings.json.damaged-", 0), 0u) << kept[0];
        EXPECT_NE(start.notice->find(kept[0].filename().string()), std::string::npos);
        // An empty original also gives "", so the empty-file case skips this comparison.
        if (!before.empty()) {
            std::ifstream in(kept[0], std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
        }

        App app{SigningKey::generate()};
        app.data_dir = dir;
        apply_settings(app, start.settings);
        // With the hold set, the defaults in memory must not replace the damaged file until the
        // user changes something.
        app.settings_held = true;
        EXPECT_EQ(app.name.get(), "");
        // The app's own saves (start-up switch, watcher) leave the defaults in memory only.
        EXPECT_TRUE(save_settings(app, SettingsSave::app));
        EXPECT_FALSE(fs::exists(file));
        // A user change is saved with the default save kind, which writes the file and clears the
        // hold; the damaged copy stays where it is.
        app.name.set("Bo");
        EXPECT_TRUE(save_settings(app));
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(app.settings_held.load());
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept[0])));
    }
}

TEST_F(SettingsFixture, MissingOrGoodFileGivesNoNotice) {
    EXPECT_FALSE(read_start_settings(dir).notice);
    {
        // A byte-order mark before a valid object is accepted, with no notice, and the file stays
        // in place.
        std::ofstream(dir / "settings.json", std::ios::binary) << "\xEF\xBB\xBF{\"name\":\"Kai\"}";
    }
    StartSettings start = read_start_settings(dir);
    EXPECT_FALSE(start.notice);
    EXPECT_EQ(string_field(start.settings, "name"), "Kai");
    EXPECT_TRUE(fs::exists(dir / "settings.json"));
}

TEST_F(SettingsFixture, EachKeyKeepsGoodValuesAndReplacesBadOnes) {
    // A 48-character token; the cases below reject 47 characters, 49 characters, and a 'g' in
    // place of the last character.
    const std::string token48 = std::string(24, 'A') + std::string(24, 'f');
    const std::string image = "data:image/png;base64,iVBORw0KGgo=";
    struct Case {
        const char* key;
        std::string stored;   // JSON text in the file
        std::string written;  // JSON text of the key in the next save
    } cases[] = {
        {"name", R"("  Ann\tLee ")", R"("Ann Lee")"},
        {"name", R"("123456789012345678901234567890")", R"("123456789012345678901234")"},
        {"name", "7", R"("")"},
        {"color", "3", "3"},
        {"color", "0", "0"},
        {"color", "7", "7"},
        {"color", "3.0", "null"},
        {"color", "8", "null"},
        {"color", "-1", "null"},
        {"color", R"("3")", "null"},
        {"avatar", R"("fox-red")", R"("fox-red")"},
        {"avatar", R"("Fox")", R"("")"},
        {"avatar", R"("-fox")", R"("")"},
        {"avatar", R"("fox-")", R"("")"},
        {"avatar", R"("fox--red")", R"("")"},
        {"avatar", R"("abcdefghijklmnopqrstuvwxy")", R"("")"},
        {"avatar", "\"" + image + "\"", "\"" + image + "\""},
        {"avatar", R"("data:image/gif;base64,AAAA")", R"("")"},
        {"avatar", "1", R"("")"},
        {"limit_mbps", "250000", "250000.0"},
        {"limit_mbps", "7.5", "7.5"},
        {"limit_mbps", "1e-310", "1e-310"},
        {"limit_mbps", "0", "20.0"},
        {"limit_mbps", "-5", "20.0"},
        {"limit_mbps", R"("20")", "20.0"},
        {"limit_mbps", "null", "20.0"},
        {"mic", R"("dev-1")", R"("dev-1")"},
        {"mic", "[]", R"("")"},
        {"mix", R"({"app":{"muted":true,"volume":0.5},"mic":{"muted":false,"volume":0.25}})",
         R"({"app":{"muted":true,"volume":0.5},"mic":{"muted":true,"volume":0.25}})"},
        {"mix", R"({"app":{"muted":1,"volume":2},"mic":{"volume":-1}})",
         R"({"app":{"muted":false,"volume":1.0},"mic":{"muted":true,"volume":1.0}})"},
        {"quality", R"("light")", R"("light")"},
        {"quality", R"("standard")", R"("standard")"},
        {"quality", R"("ultra")", R"("high")"},
        {"language", R"("ja")", R"("ja")"},
        {"language", R"("en")", R"("en")"},
        {"language", R"("fr")", R"("")"},
        {"language", "1", R"("")"},
        {"layout", R"({"b":[1,2.5,"x"],"a":null})", R"({"a":null,"b":[1,2.5,"x"]})"},
        {"hotkeys", R"({"mark":"Ctrl+Shift+F9"})", R"({"mark":"Ctrl+Shift+F9"})"},
        {"hotkeys", R"({"mark":"Alt+K+Ctrl"})", R"({"mark":"Ctrl+Alt+F8"})"},
        {"hotkeys", R"({"mark":"Shift+F9"})", R"({"mark":"Ctrl+Alt+F8"})"},
        {"hotkeys", R"({"mark":"ctrl+alt+m"})", R"({"mark":"Ctrl+Alt+F8"})"},
        {"hotkeys", R"({"mark":5})", R"({"mark":"Ctrl+Alt+F8"})"},
        {"api", "true", "true"},
        {"api", R"("true")", "false"},
        {"api", "1", "false"},
        {"api_reach", R"("lan")", R"("lan")"},
        {"api_reach", R"("LAN")", R"("pc")"},
        {"notify_joins", "false", "false"},
        {"notify_joins", "null", "true"},
        {"notify_joins", R"("no")", "true"},
        {"export_base", R"("")", R"("")"},
        {"export_base", R"("/media/x")", R"("/media/x")"},
        {"export_base", "3", "null"},
        {"api_token", "\"" + token48 + "\"", "\"" + token48 + "\""},
        {"api_token", "\"" + token48.substr(1) + "\"", R"("")"},
        {"api_token", "\"" + token48 + "a\"", R"("")"},
        {"api_token", "\"" + token48.substr(1) + "g\"", R"("")"},
        {"relay_servers", R"(["https://Relay.Example.com", 5, "http://x.example/", " https://a.example:443/p "])",
         R"(["https://relay.example.com/","https://a.example/p"])"},
        {"relay_servers", R"("https://a.example/")", "[]"},
    };
    for (const auto& c : cases) {
        // Each file holds one key under test plus an unknown key, which the save must drop.
        std::string file = std::string("{\"") + c.key + "\":" + c.stored + ",\"unknown\":1}";
        Json saved = *parse_json(round_trip(file));
        EXPECT_EQ(to_json_text(saved[c.key]), c.written) << c.key << " " << c.stored;
        EXPECT_FALSE(saved.contains("unknown"));
        // 16 is the full key count of the defaults, so every other key is still written at its
        // default.
        EXPECT_EQ(saved.size(), 16u);
    }
}

// sanitize_settings on its own sets bad entries to null instead of their defaults (limit_mbps 0
// becomes null, not 20.0). It also adds avatar and language as empty strings even when the input
// does not have them.
TEST(Settings, SanitizeLeavesOnlyValidEntries) {
    Json s = sanitize_settings(*parse_json(R"({"color":9,"quality":"x","limit_mbps":0,"relay_servers":3})"));
    EXPECT_EQ(to_json_text(s),
              R"({"avatar":"","color":null,"language":"","limit_mbps":null,"quality":null,"relay_servers":[]})");
    // limit_mbps is only touched when present.
    EXPECT_FALSE(sanitize_settings(Json()).contains("limit_mbps"));
}

TEST(Settings, RelayListOfTheSetOperation) {
    // Entries are trimmed and blank ones dropped, and a bare host gets a trailing slash.
    auto ok = collect_results({" https://a.example ", "", "  ", "https://b.example/x"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::string>{"https://a.example/", "https://b.example/x"}));
    auto bad = collect_results({"https://a.example", "  http://" + std::string(60, 'z') + "  "});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Not a relay URL: http://" + std::string(33, 'z'));
    // Also rejected: a host of 250 letters, a URL with no host, and a host with a space in it.
    EXPECT_FALSE(collect_results({"https://" + std::string(250, 'a') + ".example/"}));
    EXPECT_FALSE(collect_results({"https://"}));
    EXPECT_FALSE(collect_results({"https://a b.example/"}));
}

// A save into a missing folder reports failure. The two threads then each change a different field
// and save. The final file must hold both changes, so neither save can write over the other's
// field with an older value.
TEST_F(SettingsFixture, FailedSaveIsReportedAndConcurrentSavesKeepBothChanges) {
    App app{SigningKey::generate()};
    app.data_dir = dir / "missing-folder";
    EXPECT_FALSE(save_settings(app));

    app.data_dir = dir;
    std::thread a([&] {
        app.name.set("Ann");
        EXPECT_TRUE(save_settings(app));
    });
    std::thread b([&] {
        app.language.set("ja");
        EXPECT_TRUE(save_settings(app));
    });
    a.join();
    b.join();
    Json saved = read_text_file(dir / "settings.json");
    EXPECT_EQ(saved["name"], "Ann");
    EXPECT_EQ(saved["language"], "ja");
}

}  // namespace
}  // namespace qvn
