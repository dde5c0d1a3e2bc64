/*
 * Holds the table of English and Japanese shell texts, the lookup that picks between them, and a
 * clock formatter. tr scans the table in order and matches the English text exactly. Any language
 * other than "ja", or any text missing from the table, comes back unchanged, so an untranslated
 * string still shows in English.
 */
#include "base/ui_text.hpp"

#include <fmt/format.h>

namespace qvn {

const std::array<std::pair<std::string_view, std::string_view>, 50> ui_texts{{
    {"The app is already running.", "アプリはすでに起動しています。"},
    {"The app could not start.", "アプリを起動できませんでした。"},
    {"Qo Mirrowen", "Qoミロウェン"},
    {"File", "ファイル"},
    {"Room", "ルーム"},
    {"Recording", "録画"},
    {"View", "表示"},
    {"Help", "ヘルプ"},
    {"Open data folder", "データフォルダを開く"},
    {"Settings…", "設定…"},
    {"Exit", "終了"},
    {"Copy invite code", "招待コードをコピー"},
    {"Cancel invite", "招待を取り消す"},
    {"Room settings…", "ルームの設定…"},
    {"Close room", "ルームを閉じる"},
    {"Members", "メンバー"},
    {"Extensions", "拡張機能"},
    {"Start recording", "録画開始"},
    {"Stop recording", "録画終了"},
    {"Stop debrief", "ミロウェンの録音を終了"},
    {"Mark this moment", "この場面をマーク"},
    {"Add note", "メモを追加"},
    {"Export…", "書き出す…"},
    {"Delete…", "削除…"},
    {"Live", "ライブ"},
    {"Game plan", "作戦ボード"},
    {"Sidebar", "サイドバー"},
    {"Full screen", "全画面"},
    {"Shortcuts", "ショートカット"},
    {"Diagnostics", "診断"},
    {"Check for updates", "アップデートを確認"},
    {"Reset app…", "アプリをリセット…"},
    {"Send feedback…", "フィードバックを送る…"},
    {"Release notes", "リリースノート"},
    {"Third-party licenses", "使っているライブラリのライセンス"},
    {"About", "バージョン情報"},
    {"Cancel the export and exit?", "書き出しを中止して終了しますか？"},
    {"Files are still arriving. Exit anyway?", "まだファイルを受け取っています。それでも終了しますか？"},
    {"Cancel", "キャンセル"},
    {"Version", "バージョン"},
    {"Icons", "アイコン"},
    {"Moment marked", "マークしました"},
    {"Screen off", "画面オフ"},
    {"Microphone muted", "マイクをミュート中"},
    {"No microphone", "マイクなし"},
    {"No sound from the microphone", "マイクの音なし"},
    {"{name} wants to join", "{name} が参加を希望しています"},
    {"{name} joined {room}", "{name} が {room} に参加しました"},
    {"{a} and {b} joined {room}", "{a} と {b} が {room} に参加しました"},
    {"{a}, {b} and {n} more joined {room}", "{a}、{b} ほか{n}人が {room} に参加しました"},
}};

std::string_view tr(std::string_view language, std::string_view english) {
    // Checked before the table scan, so English costs one comparison. "ja-JP" and "JA" are not
    // "ja" and get English.
    if (language != "ja") return english;
    for (const auto& [en, ja] : ui_texts)
        if (en == english) return ja;
    return english;
}

// Copies into a std::string the view that tr returns, which points into static data in either
// language.
std::string product_name_text(std::string_view language) { return std::string(tr(language, product_name)); }

std::string seconds_text(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // Below an hour the minutes are not padded: 75 gives "1:15". From an hour on, 3725 gives
    // "1:02:05".
    if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

}  // namespace qvn
