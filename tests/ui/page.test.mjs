// The main window's controller and its start page against a fake native side that versions its
// state as the real one does: serialised refreshes, whole states then change lists, the texts
// in both languages, the room crest and the start page's rules.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage, uiDir, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);
const bob = "b".repeat(64);

function startState(extra = {}) {
  return {
    app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: Date.now() * 1000, id: me, name: "", lang: "en",
    colors: { [me]: 2 }, avatars: {}, invites: 0, rooms: [], room: null, peers: [], sets: [], events: [], names: {},
    asks: [], disk: {}, api: { on: false }, recording: false, party: { on: false }, ...extra,
  };
}

// The window state behind `state`: each versioned call takes a new version; the last four are
// kept; a known `since` gets the changed top-level keys (lists of items as upsert and order).
class FakeNative {
  constructor(state) {
    this.state = state;
    this.versions = [];
    this.counter = 0;
    this.calls = [];
    this.delayMs = 0;
    this.refusals = {};
    this.slow = {};
  }

  changedSince(old) {
    const out = {};
    for (const key of new Set([...Object.keys(old), ...Object.keys(this.state)])) {
      const before = JSON.stringify(old[key]);
      if (before === JSON.stringify(this.state[key])) continue;
      const id = key === "events" ? "key" : key === "sets" ? "id" : null;
      if (!id || !Array.isArray(old[key]) || !Array.isArray(this.state[key])) {
        out[key] = this.state[key];
        continue;
      }
      const was = new Map(old[key].map((item) => [item[id], JSON.stringify(item)]));
      const upsert = this.state[key].filter((item) => was.get(item[id]) !== JSON.stringify(item));
      const order = this.state[key].map((item) => item[id]);
      const same = order.length === old[key].length && order.every((v, i) => v === old[key][i][id]);
      out[key] = same ? { upsert } : { upsert, order };
    }
    return out;
  }

  async answer(command, args) {
    if (command !== "call") return null;
    this.calls.push(args);
    if (this.refusals[args.name]) throw this.refusals[args.name];
    if (this.slow[args.name]) await new Promise((r) => setTimeout(r, this.slow[args.name]));
    if (args.name === "set_name") this.state.name = args.args.name;
    if (args.name === "create_invite") return "qvn-test-code";
    if (args.name !== "state") return null;
    if (this.delayMs) await new Promise((r) => setTimeout(r, this.delayMs));
    const a = args.args || {};
    if (!("since" in a)) return structuredClone(this.state);
    const version = ++this.counter;
    const old = this.versions.find((v) => v.version === a.since);
    this.versions.push({ version, state: structuredClone(this.state) });
    if (this.versions.length > 4) this.versions.shift();
    if (Number.isInteger(a.since) && old) return { version, since: a.since, changed: this.changedSince(old.state) };
    return { version, full: structuredClone(this.state) };
  }

  stateCalls() {
    return this.calls.filter((c) => c.name === "state");
  }
}

describe("the main window controller", { skip: skip || false }, () => {
  let opened;
  let page;
  let native;

  before(async () => {
    native = new FakeNative(startState());
    // The page's timers stand still once the first state is in: only the refreshes a test makes run.
    opened = await openPage(playwright, { answer: (c, a) => native.answer(c, a), clock: true });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
    await page.clock.pauseAt(new Date("2026-03-02T09:00:05"));
  });
  after(async () => { if (opened) await opened.close(); });

  test("the first refresh asks for a whole state, later ones for the changes since their version", async () => {
    const first = native.stateCalls().find((c) => c.args && "since" in c.args);
    assert.equal(first.args.since, null);
    const before = native.stateCalls().length;
    native.state.name = "Alice";
    native.state.sets = [{ id: "s1", title: "Scrim" }];
    await page.evaluate(() => refresh());
    const later = native.stateCalls().slice(before);
    assert.equal(later.length, 1);
    assert.ok(Number.isInteger(later[0].args.since));
    const seen = await page.evaluate(() => ({ name: st.name, titles: { ...titles }, version: stVersion }));
    assert.deepEqual(seen.titles, { s1: "Scrim" });
    assert.equal(seen.name, "Alice");
    assert.equal(seen.version, native.counter);
    // Four other callers in between push the page's version out: it gets a whole state again.
    for (let i = 0; i < 4; i++) await native.answer("call", { name: "state", args: { since: null } });
    native.state.sets = [];
    await page.evaluate(() => refresh());
    const again = await page.evaluate(() => ({ sets: st.sets, titles: { ...titles } }));
    assert.deepEqual(again, { sets: [], titles: {} });
  });

  test("five refreshes during a slow update give exactly one more", async () => {
    native.delayMs = 300;
    const made = await page.evaluate(async () => {
      const states = () => window.__calls.filter(([c, a]) => c === "call" && a.name === "state").length;
      const before = states();
      const first = refresh();  // its state call is made at once and answers after 300 ms
      const more = [1, 2, 3, 4, 5].map(() => refresh());
      await Promise.all([first, ...more]);
      return { states: states() - before, same: more.every((p) => p === first), idle: refreshing === null };
    });
    native.delayMs = 0;
    assert.deepEqual(made, { states: 2, same: true, idle: true });
  });

  test("the start page: name first, Create and Join wait for a name, Create twice makes one room", async () => {
    assert.equal(await page.evaluate(() => document.activeElement.id), "startname");
    native.state.name = "";
    await page.evaluate(() => { askName = true; return refresh(); });
    const buttons = () => page.evaluate(() => [$("newroom").disabled, $("join").disabled]);
    assert.deepEqual(await buttons(), [true, true]);
    await page.fill("#joincode", "qvn-code");
    assert.deepEqual(await buttons(), [true, true]);
    await page.fill("#startname", "  Carol ");
    assert.deepEqual(await buttons(), [false, false]);
    // Leaving the field sends the name; a refresh before its answer keeps what was typed.
    native.slow.set_name = 3000;  // long enough that a loaded machine still reads the field first
    await page.fill("#joincode", "");
    await page.evaluate(() => refresh());
    await page.fill("#joincode", "qvn-code");
    assert.equal(await page.inputValue("#startname"), "  Carol ");
    assert.deepEqual(await buttons(), [false, false]);
    native.slow = {};
    await until(() => page.evaluate(() => refresh().then(() => st.name === "Carol")), "the stored name");
    await page.fill("#joincode", "");
    assert.deepEqual(await buttons(), [false, true]);

    native.delayMs = 200;
    const before = native.calls.length;
    await page.evaluate(() => { $("newroom").click(); $("newroom").click(); });
    await until(() => native.calls.slice(before).some((c) => c.name === "create_invite"), "the invite");
    native.delayMs = 0;
    const names = native.calls.slice(before).map((c) => c.name).filter((n) => n !== "state" && n !== "ui_report");
    assert.equal(names.filter((n) => n === "create_room").length, 1);
    assert.deepEqual(native.calls.slice(before).find((c) => c.name === "set_name").args, { name: "Carol" });
  });

  test("room names and member names from other PCs are shown as text, never as markup", async () => {
    const hostile = "<img src=x onerror=window.__pwned=1><b>Bob</b>";
    native.state = startState({
      name: "Alice",
      rooms: [{ id: "1234abcd", name: hostile, icon: "", used_us: Date.now() * 1000 }],
      room: { id: "1234abcd", name: hostile, icon: "" },
      peers: [{ id: bob, connected: true, path: "direct", rtt_ms: 3, version: "0.65.0", protocol: 3 }],
      names: { [bob]: hostile }, colors: { [me]: 2, [bob]: 1 }, asks: [{ id: "c".repeat(64), name: hostile }], invites: 1,
    });
    await page.evaluate(() => refresh());
    await page.evaluate(() => go("members"));
    await page.evaluate(() => refresh());
    const got = await page.evaluate(() => ({
      pwned: window.__pwned || 0,
      injected: document.querySelectorAll("#app img[src='x'], #app b > b").length,
      shown: document.getElementById("app").textContent.includes("<b>Bob</b>"),
      title: document.title,
      badge: document.querySelector("[data-nav='members'] .badge")?.textContent || "",
    }));
    assert.equal(got.pwned, 0);
    assert.equal(got.injected, 0);
    assert.equal(got.shown, true);
    assert.match(got.title, /<b>Bob<\/b>/);
    assert.equal(got.badge, "1");
    assert.deepEqual(opened.problems, []);
  });

  test("the language follows the state: skeleton and texts in Japanese, then back", async () => {
    native.state.lang = "ja";
    await page.evaluate(() => refresh());
    const ja = await page.evaluate(() => ({ lang: document.documentElement.lang, members: t("Members"),
      nav: document.querySelector("[data-nav='members']").textContent.trim() }));
    assert.equal(ja.lang, "ja");
    assert.equal(ja.members, "メンバー");
    assert.match(ja.nav, /メンバー/);
    native.state.lang = "en";
    await page.evaluate(() => refresh());
    assert.equal(await page.evaluate(() => t("Members")), "Members");
  });

  test("a room's crest follows from its id alone", async () => {
    const got = await page.evaluate(() => ({
      known: ["1234abcd", "ffffffff", "", "0"].map(defaultPreset),
      again: defaultPreset("1234abcd"),
      spread: new Set(Array.from({ length: 200 }, (_, i) => defaultPreset(`room${i}`))).size,
      presets: ROOM_PRESETS.length,
    }));
    assert.equal(got.again, got.known[0]);
    assert.deepEqual(got.known, FIXED_PRESETS);
    assert.ok(got.spread > got.presets / 2, `only ${got.spread} presets used`);
  });
});

// Worked out once from the crest table's order; a change here changes every room's crest.
const FIXED_PRESETS = ["claw-slashes", "checked-shield", "battle-axe", "crown"];

describe("the texts of the pages", { skip: skip || false }, () => {
  let opened;
  let ja;

  before(async () => {
    opened = await openPage(playwright, { answer: () => null });
    ja = await opened.page.evaluate(() => JA);
  });
  after(async () => { if (opened) await opened.close(); });

  const placeholders = (s) => Array.from(String(s).matchAll(/\{(\w+)\}/g), (m) => m[1]).sort();

  test("every text the scripts translate has a Japanese entry with the same placeholders", () => {
    const used = new Map();
    for (const file of fs.readdirSync(uiDir).filter((f) => f.endsWith(".js") && f !== "i18n.js")) {
      const text = fs.readFileSync(path.join(uiDir, file), "utf8");
      for (const m of text.matchAll(/\bt\(\s*"((?:[^"\\]|\\.)*)"/g)) used.set(JSON.parse(`"${m[1]}"`), file);
      for (const m of text.matchAll(/\b(?:flash|ask)\(\s*"((?:[^"\\]|\\.)*)"/g)) used.set(JSON.parse(`"${m[1]}"`), file);
    }
    const page = fs.readFileSync(path.join(uiDir, "index.html"), "utf8");
    for (const m of page.matchAll(/data-t(?:-title|-placeholder|-label)?="([^"]*)"/g)) {
      used.set(m[1].replace(/&amp;/g, "&").replace(/&quot;/g, "\"").replace(/&lt;/g, "<").replace(/&gt;/g, ">"), "index.html");
    }
    const missing = [...used].filter(([key]) => !Object.prototype.hasOwnProperty.call(ja, key)).map(([k, f]) => `${f}: ${k}`);
    assert.deepEqual(missing, []);
    const unlike = Object.entries(ja).filter(([en, jp]) => placeholders(en).join() !== placeholders(jp).join()).map(([k]) => k);
    assert.deepEqual(unlike, []);
    assert.ok(Object.keys(ja).length >= 609, `${Object.keys(ja).length} entries`);
  });

  test("values are filled after the translation and never again", async () => {
    const got = await opened.page.evaluate(() => {
      setLanguage("ja");
      const out = [t("{name} wants to join", { name: "{n} <i>" }), t("Export failed: Disk full"), t("Unknown text")];
      setLanguage("en");
      out.push(t("{name} wants to join", { name: "{name}" }));
      return out;
    });
    assert.ok(got[0].includes("{n} <i>") && !got[0].includes("wants"), got[0]);
    assert.match(got[1], /^書き出せませんでした: /);
    assert.equal(got[2], "Unknown text");
    assert.equal(got[3], "{name} wants to join");
  });
});
