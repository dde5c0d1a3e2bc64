// The release notes shown by Help › Release notes: newest version first, the same notes in
// Japanese and English.

#include "shell/menu_commands.hpp"

namespace qvn {

// The raw-string delimiter NOTES lets quotes and parentheses appear in the notes without ending
// the literal. The text must stay a JSON array with the newest version first: release_notes_for
// prints entries in array order and gives an empty text if the JSON does not parse. Each entry
// needs "version" plus matching "ja" and "en" arrays of strings. Only "ja" interfaces read the
// Japanese list; every other language reads "en".
const std::string_view embedded_release_notes = R"NOTES([
  {
    "version": "0.65.0",
    "ja": [
      "Linux版で専用のウィンドウ、メニュー、デスクトップ通知に対応",
      "マークのショートカットでSuperキーが使えるように",
      "二重に起動すると、起動中のウィンドウを前面に表示",
      "Ctrl+Alt+KとCtrl+Alt+Mはマークのショートカットに設定できないように（次の起動で消えていた問題を修正）",
      "参加通知のメンバー名がそのまま表示されるように",
      "細かな修正と改善"
    ],
    "en": [
      "Linux build with its own window, menus and desktop notices",
      "The mark shortcut can use the Super key",
      "A second start brings the running window to the front",
      "Ctrl+Alt+K and Ctrl+Alt+M are refused as the mark shortcut instead of being lost at the next start",
      "Member names in join notices show exactly as written",
      "Small fixes and improvements"
    ]
  },
  {
    "version": "0.64.0",
    "ja": [
      "作戦ボードを別ウィンドウで開けるように",
      "作戦ボードのウィンドウを全画面表示に",
      "録画全体へのメモを書けるように",
      "ショートカットでマークすると、アプリが背面のときに通知を表示",
      "タイムラインでメンバーごとにメモを絞り込めるように",
      "書き出しで前回のフォルダを覚えるように",
      "振り返りの動画からメモを外せるように",
      "録画が多いときの起動を高速化",
      "ライブ表示の遅れが安定するように",
      "サウンドの設定に各メンバーの音量を表示",
      "参加リクエストで待っている人を表示",
      "録画一覧に受信済みの量を表示",
      "ルームメニューから招待コードをコピーできるように",
      "マイクを抜いても録画が止まらないように",
      "書き出し中に終了するとまれに固まる問題を修正",
      "シークバーをドラッグした後に戻る問題を修正"
    ],
    "en": [
      "Game plan cards can be opened in a window of their own",
      "Full screen for the game plan window",
      "Notes can be written about a whole recording",
      "Marks set with the shortcut show a desktop notice when the app is in the background",
      "New Timeline filter for notes by one member",
      "The export dialog remembers the last folder",
      "Debrief videos can leave out the notes",
      "Faster start when many recordings are kept",
      "Live view keeps a steadier delay",
      "The sound pop-up shows each member's level",
      "Join requests show who is waiting",
      "The recording list shows how much has arrived",
      "Invite codes can be copied from the Room menu",
      "A recording no longer stops when the microphone is unplugged",
      "Fixed a rare freeze when closing the app during an export",
      "Fixed the seek bar jumping back after a drag"
    ]
  },
  {
    "version": "0.63.3",
    "ja": [
      "アップデート後に録画が開けない問題を修正"
    ],
    "en": [
      "Fixed recordings that would not open after an update"
    ]
  },
  {
    "version": "0.63.2",
    "ja": [
      "一部のゲームでマークのショートカットが効かない問題を修正",
      "書き出したファイルで声が抜ける問題を修正",
      "細かな修正"
    ],
    "en": [
      "Fixed the mark shortcut not working in some games",
      "Fixed missing voices in exported files",
      "Small fixes"
    ]
  },
  {
    "version": "0.63.1",
    "ja": [
      "中継サーバーが応答しないとき、順に別のサーバーを試すように",
      "ウォッチパーティー中にメンバーが抜けると落ちる問題を修正",
      "サイドバーで日本語が切れる問題を修正",
      "細かな修正"
    ],
    "en": [
      "Relays are tried in turn when one does not answer",
      "Fixed a crash when a member left during a Watch Party",
      "Fixed Japanese text cut off in the sidebar",
      "Small fixes"
    ]
  },
  {
    "version": "0.63.0",
    "ja": [
      "ウォッチパーティー：ルームのみんなで録画を一緒に見られるように",
      "ウォッチパーティー中に画面へ書き込めるように",
      "一緒に見ながら振り返りを録音できるように",
      "Apex Legendsの録画から試合を見つけるように",
      "戦闘をタイムラインに表示",
      "シークバーにチャプターを表示",
      "Nキーで次のメモへ移動",
      "<と>で再生速度を変更",
      "ルームのアイコン",
      "新しいスタート画面",
      "長い録画で音がずれる問題を修正"
    ],
    "en": [
      "Watch Party: watch a recording together with the whole room",
      "Draw on the picture during a Watch Party",
      "Record a debrief while watching together",
      "Matches are found in Apex Legends recordings",
      "Fights are marked on the timeline",
      "Chapters on the seek bar",
      "Jump to the next note with N",
      "Speed up and slow down with < and >",
      "Room icons",
      "A new start page",
      "Fixed sound drifting out of step in long recordings"
    ]
  },
  {
    "version": "0.62.0",
    "ja": [
      "ほかのプログラムやAIエージェント向けのローカルAPI",
      "接続コードをQRコードで表示",
      "録画の情報を入れたAIプロンプト",
      "録画を個別のファイルとして書き出せるように",
      "録画の画質を選べるように",
      "設定にアップロードの上限",
      "このPCと接続の診断",
      "アプリからフィードバックを送れるように",
      "ウィンドウが画面外に開く問題を修正",
      "細かな修正と改善"
    ],
    "en": [
      "Local API for other programs and AI agents",
      "Connection code as a QR code",
      "AI prompt with the facts of a recording",
      "Export a recording as separate files",
      "Choose the recording quality",
      "Upload limit in the settings",
      "Diagnostics of this PC and the connection",
      "Send feedback from the app",
      "Fixed the window opening off screen",
      "Small fixes and improvements"
    ]
  },
  {
    "version": "0.61.1",
    "ja": [
      "中継サーバー付きの招待コードの問題を修正",
      "細かな修正"
    ],
    "en": [
      "Fixed invite codes with a relay part",
      "Small fixes"
    ]
  },
  {
    "version": "0.61.0",
    "ja": [
      "複数メンバーのルーム",
      "招待コード",
      "メンバー間で録画をコピー",
      "録画の場面にメモ",
      "録画中にショートカットでマーク",
      "メンバーの色とアバター",
      "日本語表示"
    ],
    "en": [
      "Rooms with several members",
      "Invite codes",
      "Recordings are copied between members",
      "Notes at a moment of a recording",
      "Marks with a shortcut while recording",
      "Member colours and avatars",
      "Japanese texts"
    ]
  },
  {
    "version": "0.60.0",
    "ja": [
      "最初のリリース",
      "画面、ゲームの音、マイクを録画",
      "録画を再生",
      "作戦ボード",
      "設定"
    ],
    "en": [
      "First release",
      "Record the screen, game sound and microphone",
      "Play recordings back",
      "Game plan board",
      "Settings"
    ]
  }
])NOTES";

}  // namespace qvn
