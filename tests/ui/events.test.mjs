// The review items of a recording and the Timeline list: match labels, rows, the filter chip, the
// note overlay and moment links, in the real page with a fixed state.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const A = "a".repeat(64);
const B = "b".repeat(64);
const S = "2026-03-02 09-05-07";
const start = 1_000_000_000_000;
const at = (s) => start + s * 1e6;
const ext = { id: "matches", name: "Matches", version: "1" };
const events = [
  { key: `${A}/1`, author: A, id: 1, kind: "note", text: "#push @Bob now", tags: ["push"], mentions: [{ id: B, name: "Bob" }],
    local_us: at(10), mine: true, seekable: true },
  { key: `${B}/2`, author: B, id: 2, kind: "mark", text: "", tags: [], local_us: at(12), seekable: true },
  { key: `${A}/3`, author: A, id: 3, kind: "match_end", text: "", tags: ["match"], plugin: ext, local_us: at(50), seekable: true },
  { key: `${A}/4`, author: A, id: 4, kind: "match_end", text: "", tags: ["match"], plugin: ext, local_us: at(200), seekable: true },
  { key: `${A}/5`, author: A, id: 5, kind: "kill", text: "Kill", tags: ["kill"], plugin: ext, local_us: at(30), seekable: true },
  { key: `${B}/6`, author: B, id: 6, kind: "note", text: "whole game <b>x</b>", tags: [], mentions: [], seekable: false },
  { key: `${B}/7`, author: B, id: 7, kind: "note", text: "late #push", tags: ["push"], mentions: [], local_us: at(15), seekable: true },
];
const state = {
  id: A, name: "A", names: { [B]: "Bob" }, peers: [{ id: B, connected: true }], colors: {}, avatars: {}, tag_names: {},
  sets: [{ id: S, start_us: start, end_us: at(300), events: events.map((e) => e.key).concat(["gone/1"]),
    matches: [{ n: 1, from_s: 5, to_s: 100 }, { n: 2, from_s: 120, to_s: 200 }] }],
  events, party: { typing: [B] },
};

describe("the Timeline list", { skip: skip || false }, () => {
  let opened;
  let page;

  before(async () => {
    opened = await openPage(playwright, {
      answer: (command, args) => (command === "call" && args.name === "state" ? new Promise(() => {}) : null),
    });
    page = opened.page;
    await page.evaluate((s) => {
      st = s;
      idx = indexOf(st);
      selected = s.sets[0].id;
      page = "player";
    }, state);
  });
  after(async () => { if (opened) await opened.close(); });

  const rows = () => page.evaluate(() => {
    renderEvents();
    return Array.from($("reviewlist").children, (r) => [r.querySelector(".at") ? r.querySelector(".at").textContent : "",
      r.querySelector(".tx") ? r.querySelector(".tx").textContent : r.textContent]);
  });

  test("items: match end labels, a missing key skipped, whole-recording notes first", async () => {
    const got = await page.evaluate((id) => setItems(id).map((i) => [i.key.slice(-1), i.role, i.m, i.body]), S);
    assert.deepEqual(got, [["1", "moment", 10, "#push @Bob now"], ["2", "moment", 12, "Marked"], ["3", "moment", 50, "Match 1 end"],
      ["4", "moment", 200, "Match 2 end"], ["5", "moment", 30, "Kill"], ["6", "moment", null, "whole game <b>x</b>"],
      ["7", "moment", 15, "late #push"]]);
    assert.deepEqual(await rows(), [["", "Bobwhole game <b>x</b>"], ["0:05", "Match 1"], ["0:10", "A#push @Bob now"],
      ["0:12", "BobMarked"], ["0:15", "Boblate #push"], ["0:50", "MatchesMatch 1 end"], ["2:00", "Match 2"],
      ["3:20", "MatchesMatch 2 end"]]);
    const html = await page.evaluate(() => $("reviewlist").innerHTML);
    assert.ok(!html.includes("<b>"), "note text stays text");
  });

  test("a tag chip filters, the same chip again clears it; a mention chip uses stored ids", async () => {
    await page.evaluate(() => $("reviewlist").querySelector('button.tag[data-kind="tag"]').click());
    assert.deepEqual((await rows()).map((r) => r[1]), ["#push ×", "A#push @Bob now", "Boblate #push"]);
    const on = await page.evaluate(() => Array.from($("reviewlist").querySelectorAll("button.tag.on"), (b) => b.textContent));
    assert.deepEqual(on, ["#push ×", "#push", "#push"]);
    await page.evaluate(() => pickChip("tag", "PUSH", []));
    assert.equal((await rows()).length, 8);
    await page.evaluate(() => $("reviewlist").querySelector('button.tag[data-kind="mention"]').click());
    assert.deepEqual((await rows()).map((r) => r[1]), ["@Bob ×", "A#push @Bob now"]);
    await page.evaluate(() => pickChip("mention", "Bob", []));
  });

  test("the overlay: notes from their moment to 8 s after, and who is typing", async () => {
    const got = await page.evaluate(() => {
      watchParty = true;
      const seen = [9.9, 10, 18, 18.1].map((p) => {
        renderMoment(p);
        return Array.from($("overlay").children, (e) => e.textContent);
      });
      watchParty = false;
      return seen;
    });
    assert.deepEqual(got, [["Bob is typing…"], ["#push @Bob now", "Bob is typing…"],
      ["#push @Bob now", "late #push", "Bob is typing…"], ["late #push", "Bob is typing…"]]);
  });

  test("moment links: an unknown recording is refused with a notice", async () => {
    const got = await page.evaluate(() => {
      openLink(parseLink("qvn://moment/nope/3/all"));
      return $("toasttext").textContent;
    });
    assert.equal(got, "That recording is not on this PC.");
    assert.deepEqual(opened.problems, []);
  });
});
