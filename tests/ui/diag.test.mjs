// The diagnostics dialog, its text helpers and the feedback dialog against a fake native side.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { needBrowser, openPage, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);
const bob = "b".repeat(64);
const cat = "c".repeat(64);
const dan = "d".repeat(64);
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

function state(extra = {}) {
  return {
    app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: Date.now() * 1000, id: me, name: "Alice", lang: "en",
    colors: { [me]: 2 }, avatars: {}, invites: 0, rooms: [], room: { id: "1234abcd", name: "Team" }, sets: [], events: [],
    names: { [me]: "Alice", [bob]: "Bob", [cat]: "Cat", [dan]: "Dan" }, asks: [], disk: {}, api: { on: false }, recording: false,
    party: { on: false }, hotkeys: [], capture: { quality: { id: "standard", kbps: 6000 } }, limit_mbps: 10, qualities: {},
    peers: [
      { id: bob, connected: true, path: "direct", rtt_ms: 12, version: "0.65.0" },
      { id: cat, connected: true, path: "relay", relay: "relay.example:4433", rtt_ms: 40, version: "0.64.0" },
      { id: dan, connected: true, path: "direct", rtt_ms: 8, version: "0.65.0" },
    ],
    ...extra,
  };
}

describe("diagnostics and feedback", { skip: skip || false }, () => {
  let opened;
  let page;
  let current = state();
  let version = 0;
  let calls = [];
  let handlers = {};

  before(async () => {
    opened = await openPage(playwright, {
      answer: (c, a) => {
        const name = c === "call" ? a.name : c;
        const args = c === "call" ? a.args : a;
        calls.push({ name, args });
        if (name === "state") return { version: ++version, full: structuredClone(current) };
        return handlers[name] ? handlers[name](args || {}) : null;
      },
    });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
  });
  after(async () => { if (opened) await opened.close(); });
  beforeEach(async () => {
    current = state();
    handlers = {};
    await page.evaluate(() => { for (const d of document.querySelectorAll("dialog[open]")) d.close(); $("toast").hidden = true; return refresh(); });
    calls = [];
  });

  test("time left, progress and the upload rows", async () => {
    const got = await page.evaluate(() => ({
      left: [30, 0.2, 90, 5400, 3600].map((s) => leftText(s)),
      progress: progressText(0.426, 2e6, 30),
      need: uplinkRows(st, { state: "done", mbps: 12 }).map((r) => [r.key, r.level, r.text]),
      recording: uplinkRows(st, { state: "recording" }).find((r) => r.key === "Upload measured").text,
      rates: linkRates({ t: 0, peers: [{ id: "x", sent: 0, received: 1e6 }, { id: "y", sent: 5 }] },
        { t: 2000, peers: [{ id: "x", sent: 2.5e6, received: 0 }, { id: "y", sent: 9 }] }),
      width: [0, 1, 100].map((r) => lineWidth(r)),
    }));
    assert.deepEqual(got.left, ["30 s left", "1 s left", "2 min left", "1.5 h left", "1 h left"]);
    assert.equal(got.progress, "42% · 2.0 MB/s · 30 s left");
    assert.deepEqual(got.need, [
      ["Upload needed", "info", "18 Mbit/s · 6 Mbit/s × 3 members"],
      ["Upload limit", "warn", "10 Mbit/s"],
      ["Upload measured", "warn", "12 Mbit/s"],
      ["Upload", "warn", "Not enough: lower the quality or raise the limit"],
    ]);
    assert.equal(got.recording, "Not measured while recording");
    assert.deepEqual(got.rates, { x: { up: 10, down: 0 } });
    assert.deepEqual(got.width, [2, 4, 8]);
  });

  test("where data goes: relayed members, the relays in use once, an unreachable time server, a LAN API", async () => {
    const rows = await page.evaluate(() => {
      const answer = { relay: "relay.example:4433", report: { host: "reports.example" }, time: { ok: false, host: "time.example" },
        download: null, api: { on: true, lan: true } };
      const s = Object.assign({}, st, { relays: ["https://mine.example"], api: { on: true, lan: true } });
      return {
        full: flowRows(s, answer).map((r) => [r.key, r.level, r.text]),
        alone: flowRows(Object.assign({}, st, { peers: [] }), null).map((r) => [r.key, r.level, r.text]),
      };
    });
    assert.deepEqual(rows.full, [
      ["Members", "warn", "Through a relay server: Cat"],
      ["Relay server", "info", "Custom · relay.example:4433 · Sees only encrypted traffic"],
      ["Update check", "info", "updates.qo-mirrowen.dev · at start and every 4 h"],
      ["Feedback", "info", "reports.example · only when you send it"],
      ["Time check", "warn", "time.example · Unreachable"],
      ["Downloads", "info", "Video tools, only when needed"],
      ["Local API", "warn", "Devices on the same network"],
    ]);
    assert.deepEqual(rows.alone, [["Members", "info", "No one else is online"]]);
  });

  test("the dialog: one check within a minute, Check again at once; one of three answers the speed test", async () => {
    handlers.check = () => ({ pc: [{ item: "Disk", level: "ok", lines: [{ level: "ok", text: "{n} GB free", args: { n: 40 } }] }],
      net: [{ item: "Port", level: "warn", lines: [{ level: "ok", text: "fine" }, { level: "warn", text: "blocked" }] }] });
    handlers.measure_speed = ({ id }) => { if (id !== bob) throw "no answer"; return { up_mbps: 42.5, down_mbps: 80 }; };
    await page.evaluate(() => openDiagnostics());
    await until(() => page.evaluate(() => $("diagbody").textContent.includes("42.5 Mbit/s")), "the measured upload");
    await page.evaluate(() => { $("diagdlg").close(); openDiagnostics(); });
    await until(() => page.evaluate(() => $("diagbody").textContent.includes("Relay server · relay.example:4433 · 40 ms")), "the relay link");
    const text = await page.evaluate(() => $("diagbody").textContent);
    assert.match(text, /Disk 40 GB free/);
    assert.match(text, /Port blocked/);
    assert.match(text, /Members Through a relay server: Cat/);
    assert.match(text, /0\.64\.0/);
    assert.equal(calls.filter((c) => c.name === "check").length, 1);
    await page.click("#diagagain");
    await until(() => calls.filter((c) => c.name === "check").length === 2, "a second check");
  });

  test("feedback: Send waits for a comment or the diagnostics, then sends and thanks", async () => {
    handlers.feedback_snap = () => ({ screen: PNG });
    handlers.feedback_preview = () => ({ diagnostics: "os: Debian 12", log_bytes: 2048, to: "reports.example" });
    handlers.send_feedback = () => ({ id: "FB-7" });
    await page.evaluate(() => openFeedback("nonsense", ""));
    await until(() => page.evaluate(() => $("fbto").textContent !== ""), "the preview");
    const first = await page.evaluate(() => ({ shot: document.querySelector("#fbshot .on").dataset.v,
      app: document.querySelector("#fbshot [data-v=app]").disabled, kind: document.querySelector("#fbkind .on").dataset.v,
      text: $("fbtext").textContent, send: $("fbsend").disabled }));
    assert.deepEqual(first, { shot: "screen", app: true, kind: "bug", send: false,
      text: "Kind: Problem\n\n(no comment)\n\n+ The log, masked the same way and compressed (2.0 KB)\n\n---\nos: Debian 12" });
    await page.click("#fbdiag");
    assert.equal(await page.evaluate(() => $("fbsend").disabled), true);
    await page.fill("#fbcomment", "It froze");
    assert.equal(await page.evaluate(() => $("fbsend").disabled), false);
    await page.click("#fbsend");
    await until(() => page.evaluate(() => !$("toast").hidden && $("toasttext").textContent === "Thanks, sent as FB-7"), "the thanks");
    const sent = calls.find((c) => c.name === "send_feedback");
    assert.deepEqual(sent.args, { args: { kind: "bug", comment: "It froze", diagnostics: false, image: "screen" } });
    assert.equal(await page.evaluate(() => $("feedbackdlg").open), false);
    assert.deepEqual(opened.problems, []);
  });
});
