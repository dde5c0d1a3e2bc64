// The review items of a recording and the Timeline list: match labels, rows, the filter chip, the
// note overlay and moment links, in the real page with a fixed state.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage, pageState, StandIn, until } from "./harness.mjs";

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
  id: A, name: "A", room: { id: "r1", name: "Scrims" }, names: { [B]: "Bob" }, peers: [{ id: B, connected: true }], colors: {}, avatars: {}, tag_names: {},
  sets: [{ id: S, start_us: start, end_us: at(300), events: events.map((e) => e.key).concat(["gone/1"]),
    matches: [{ n: 1, from_s: 5, to_s: 100 }, { n: 2, from_s: 120, to_s: 200 }] }],
  events, party: { typing: [B] },
};

describe("the Timeline list", { skip: skip || false }, () => {
  let opened;
  let page;
  const sent = [];
  let refusal = null;

  before(async () => {
    opened = await openPage(playwright, {
      answer: (command, args) => {
        if (command !== "call") return null;
        if (args.name === "state") return new Promise(() => {});
        if (args.name === "add_event" || args.name === "event_action") {
          sent.push([args.name, args.args]);
          if (refusal) throw refusal;
        }
        return null;
      },
    });
    page = opened.page;
    await page.evaluate((s) => {
      st = s;
      idx = indexOf(st);
      selected = s.sets[0].id;
      go("player");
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
    // The index: events by key, the item lists it was asked for, the tags once each.
    const index = await page.evaluate((id) => {
      const built = indexOf({ events: [...st.events, null, { key: "x/8", tags: ["Push", "KILL", "eco"] }] });
      return { keys: built.byKey.size, tags: built.tags, lists: Array.from(idx.items.keys()), same: setItems(id) === setItems(id) };
    }, S);
    assert.deepEqual(index, { keys: 8, tags: ["push", "match", "kill", "eco"], lists: [S], same: true });
  });

  test("a tag chip filters, the same chip again clears it; a mention chip uses stored ids", async () => {
    await page.evaluate(() => $("reviewlist").querySelector('button.tag[data-kind="tag"]').click());
    assert.deepEqual((await rows()).map((r) => r[1]), ["#push ×Delete my 1", "A#push @Bob now", "Boblate #push"]);
    const on = await page.evaluate(() => Array.from($("reviewlist").querySelectorAll("button.tag.on"), (b) => b.textContent));
    assert.deepEqual(on, ["#push ×", "#push", "#push"]);
    await page.evaluate(() => pickChip("tag", "PUSH", []));
    assert.equal((await rows()).length, 8);
    await page.evaluate(() => $("reviewlist").querySelector('button.tag[data-kind="mention"]').click());
    assert.deepEqual((await rows()).map((r) => r[1]), ["@Bob ×Delete my 1", "A#push @Bob now"]);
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

  test("chapters, lanes by author with the filter, the match chip and stepping", async () => {
    const got = await page.evaluate(() => {
      timelineFilter.members = true;
      timelineFilter.extensions = false;
      setClock(false, 50);
      renderEvents();
      const strip = Array.from($("chapters").children, (b) => [b.textContent, b.title, b.style.left, b.style.width, b.classList.contains("cur")]);
      const lanes = () => [Array.from($("lanenotes").children, (b) => [b.title, b.className]), $("laneext").hidden,
        Array.from($("laneext").children, (b) => [b.title, b.className])];
      const before = lanes();
      const chipText = $("matchchip").hidden ? null : $("matchchip").textContent;
      timelineFilter.extensions = true;
      timelineFilter.members = false;
      renderEvents();
      const flipped = lanes();
      const listed = Array.from($("reviewlist").querySelectorAll(".tx"), (x) => x.textContent);
      timelineFilter.members = true;
      timelineFilter.extensions = false;
      renderEvents();
      setClock(false, 10);
      stepNote(1);
      const note = nowM();
      setClock(false, 0);
      stepMatch(1);
      const match = nowM();
      setClock(false, 250);
      stepMatch(1);
      const none = [nowM(), $("osdtext").textContent];
      return { strip, before, chipText, flipped, listed, note, match, none, at: [matchNow(99), matchNow(110), chapterAt(chapterList, 100).key] };
    });
    assert.deepEqual(got.strip, [["Match 1", "0:05–1:40 Match 1", "1.66667%", "31.6667%", true],
      ["Match 2", "2:00–3:20 Match 2", "40%", "26.6667%", false]]);
    assert.deepEqual(got.before, [[["0:10 #push @Bob now", "mk"], ["0:12 Marked", "mk flag"], ["0:15 late #push", "mk"]], true, []]);
    assert.equal(got.chipText, "· Match 1");
    assert.deepEqual(got.flipped, [[], false, [["0:30 Kill", "mk kill"]]]);
    assert.deepEqual(got.listed, ["Match 1", "Matches#kill", "MatchesMatch 1 end", "Match 2", "MatchesMatch 2 end"]);
    assert.deepEqual([got.note, got.match], [12, 140]);
    assert.deepEqual(got.none, [250, "No next one"]);
    assert.deepEqual(got.at, ["Match 1", "", "match1"]);
  });

  test("a row's menu lists what applies; Copy link gives the moment of the recording", async () => {
    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = (x) => { window.__copied.push(x); return Promise.resolve(); };
      delete sigs.review;
      renderEvents();
    });
    const menuOf = async (key) => {
      await page.locator(`#reviewlist .ev[data-key="${key}"]`).click({ button: "right" });
      const labels = await page.$$eval("#menu button[role=menuitem]", (b) => b.map((x) => x.textContent));
      return labels;
    };
    assert.deepEqual(await menuOf(`${A}/1`), ["Go to this moment", "Copy text", "Copy link to this moment", "Edit", "Delete"]);
    await page.getByRole("menuitem", { name: "Copy link to this moment" }).click();
    await page.waitForFunction(() => window.__copied.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__copied), [`qvn://moment/${encodeURIComponent(S)}/10/all`]);
    assert.deepEqual(await menuOf(`${B}/6`), ["Copy text"]);
    await page.keyboard.press("Escape");
  });

  test("moment links: an unknown recording is refused with a notice", async () => {
    const got = await page.evaluate(() => {
      openLink(parseLink("qvn://moment/nope/3/all"));
      return $("toasttext").textContent;
    });
    assert.equal(got, "That recording is not on this PC.");
    assert.deepEqual(opened.problems, []);
  });

  test("hints for tags and mentions", async () => {
    const got = await page.evaluate(() => [["#pu", 3], ["a #PUSH", 7], ["x #", 3], ["@bo", 3], ["@Bob", 4], ["mail@Bo", 7],
      ["@Bo #", 5], ["hi @b and", 5]].map(([text, caret]) => hintAt(text, caret, ["push", "kill"], ["Bob", "A"])));
    assert.deepEqual(got, [{ trigger: "#", start: 0, items: ["push"] }, null, { trigger: "#", start: 2, items: ["push", "kill"] },
      { trigger: "@", start: 0, items: ["Bob"] }, null, null, { trigger: "#", start: 4, items: ["push", "kill"] },
      { trigger: "@", start: 3, items: ["Bob"] }]);
    assert.deepEqual(await page.evaluate(() => applyHint("go #pu now", 6, { trigger: "#", start: 3 }, "push")),
      { text: "go #push  now", caret: 9 });
  });

  test("the quick note: blank adds nothing, long text is cut, a refused note keeps its text, Escape cancels", async () => {
    const field = page.locator("#quicktext");
    const open = async () => {
      await page.evaluate(() => {
        clock.pos = 30;
        openQuick();
      });
      await page.waitForFunction(() => !$("quick").hidden);
    };
    sent.length = 0;
    await open();
    await field.fill("   \u200b ");
    await field.press("Enter");
    await page.waitForFunction(() => $("quick").hidden);
    assert.deepEqual(sent, []);

    await open();
    await field.fill("x".repeat(600));
    await field.press("Tab");
    assert.equal(await page.locator("#quicktime").textContent(), "Whole recording");
    await field.press("Tab");
    assert.equal(await page.locator("#quicktime").textContent(), "0:30");
    await field.press("Enter");
    await page.waitForFunction(() => $("toasttext").textContent === "Note added at 0:30");
    assert.deepEqual(sent, [["add_event", { kind: "note", text: "x".repeat(500), target: { t_us: 1_000_030_000_000 }, values: null }]]);

    refusal = "Join a room first.";
    await open();
    await field.fill("#pu");
    await field.press("Tab");
    assert.equal(await field.inputValue(), "#push ");
    await field.pressSequentially("keep me");
    await field.press("Enter");
    await page.waitForFunction(() => $("toasttext").textContent === "Join a room first.");
    assert.equal(await field.inputValue(), "#push keep me");
    refusal = null;

    sent.length = 0;
    await open();
    await field.press("Escape");
    await page.waitForFunction(() => $("quick").hidden);
    assert.equal(await field.inputValue(), "");
    assert.deepEqual(sent, []);
  });

  test("editing with the same or an empty text sends nothing; delete then Undo restores", async () => {
    await page.evaluate(() => { delete sigs.review; renderEvents(); });
    sent.length = 0;
    const edit = async (text) => {
      await page.locator('#reviewlist .ev[data-key$="/1"] button[aria-label="Edit"]').click();
      const input = page.locator("#reviewlist input.edit");
      await input.fill(text);
      await input.press("Enter");
      await page.waitForFunction(() => !$("reviewlist").querySelector("input"));
    };
    await edit("#push @Bob now");
    await edit("   ");
    assert.deepEqual(sent, []);
    await edit("#push @Bob later");
    assert.deepEqual(sent, [["event_action", { kind: "edit", id: 1, text: "#push @Bob later" }]]);
    sent.length = 0;
    await page.locator('#reviewlist .ev[data-key$="/1"] button[aria-label="Delete"]').click();
    await page.waitForFunction(() => $("toasttext").textContent === "Deleted" && !$("toastaction").hidden);
    await page.locator("#toastaction").click();
    await page.waitForFunction(() => window.__calls.some(([c, a]) => c === "call" && a.args && a.args.kind === "restore"));
    assert.deepEqual(sent, [["event_action", { kind: "delete", id: 1, text: "" }], ["event_action", { kind: "restore", id: 1, text: "" }]]);
    assert.deepEqual(opened.problems, []);
  });
});

// A link naming a member opens its recording with that member's tile alone: the tiles of a newly
// opened recording come with a later refresh, which must not take the focus back.
describe("moment links with a member's view", { skip: skip || false }, () => {
  let opened;
  let page;
  const me = "c".repeat(64);
  const player = (owner) => ({ owner, start_us: start, end_us: at(60), offset_us: 0, recording: false, have: 1, total: 1, parts: [] });
  const set = (id, owners) => ({ id, room: "1234abcd", start_us: start, end_us: at(60), players: owners.map(player), events: [] });
  const native = new StandIn(pageState(me, { names: { [B]: "Bob" }, colors: { [me]: 1, [B]: 2 },
    sets: [set("one", [me, B]), set("two", [me, B])] }), { direct: false });

  before(async () => {
    opened = await openPage(playwright, { answer: (c, a) => native.answer(c, a) });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
  });
  after(async () => { if (opened) await opened.close(); });

  // Opens `from` in the player, then the link; gives what the player shows after a later refresh.
  const follow = (from, link) => page.evaluate(async ([f, l]) => {
    await openSession(f);
    await openLink(parseLink(l));
    const now = [selected, playGrid.focus, Math.round(nowM() * 10) / 10];
    await refresh();
    return { now, later: [selected, playGrid.focus], tiles: playGrid.keys.length };
  }, [from, link]);

  test("from another recording, in the same one, and to a member without a tile", async () => {
    for (const [from, link, want] of [
      ["two", `qvn://moment/one/12.5/${B}`, ["one", B, 12.5]],
      ["one", `qvn://moment/one/3/${me}`, ["one", me, 3]],
      ["two", `qvn://moment/one/4/${"d".repeat(64)}`, ["one", null, 4]],
      ["one", "qvn://moment/two/7/all", ["two", null, 7]],
    ]) {
      const got = await follow(from, link);
      assert.deepEqual(got, { now: want, later: want.slice(0, 2), tiles: 2 }, link);
    }
    assert.deepEqual(opened.problems, []);
  });
});
