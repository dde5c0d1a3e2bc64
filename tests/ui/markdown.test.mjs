// The notes' Markdown dialect and moment links in the real page: the parsed trees, what the
// rendered nodes show, that no text ever becomes markup, and hostile input staying fast.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

describe("Markdown and moment links", { skip: skip || false }, () => {
  let opened;
  let page;

  before(async () => {
    opened = await openPage(playwright, {
      answer: (command, args) => (command === "call" && args.name === "state" ? new Promise(() => {}) : null),
    });
    page = opened.page;
    // Two members whose names begin alike, and a tag label from an extension.
    await page.evaluate(() => {
      st = { id: "me", name: "Ann", peers: [{ id: "b1" }, { id: "b2" }], names: { b1: "Bo", b2: "Bob" },
        tag_names: { match: "Match" }, avatars: {}, colors: {} };
    });
  });
  after(async () => { if (opened) await opened.close(); });

  // Renders inline text and describes the result: tag names with text, chips with their kind.
  const shown = (texts) => page.evaluate((list) => list.map((text) => {
    const box = document.createElement("div");
    box.append(...mdSpans(mdInline(text), mdHooks(null)));
    const walk = (n) => {
      if (n.nodeType === 3) return n.data;
      const name = n.tagName.toLowerCase();
      if (name === "svg") return "";
      const kind = n.dataset && n.dataset.kind ? `.${n.dataset.kind}` : n.className ? `.${n.className}` : "";
      return `<${name}${kind}>${Array.from(n.childNodes, walk).join("")}</${name}>`;
    };
    return Array.from(box.childNodes, walk).join("");
  }), texts);

  test("inline grammar, rendered", async () => {
    const cases = [
      ["\\*not\\* em", "*not* em"],
      ["snake_case_name and _em_", "snake_case_name and <em>em</em>"],
      ["a*b*c", "a<em>b</em>c"],
      ["**bold** __also__ ~~gone~~ ==hi==", "<strong>bold</strong> <strong>also</strong> <del>gone</del> <mark>hi</mark>"],
      ["``a `b` c`` `x`", "<code>a `b` c</code> <code>x</code>"],
      ["`open only", "`open only"],
      ["[w](https://en.wikipedia.org/wiki/A_(b))", "<a.ext>w</a>"],
      ["(see https://example.com/x).", "(see <a.ext>https://example.com/x</a>)."],
      ["<https://example.com>", "<a.ext>https://example.com</a>"],
      ["![x](https://example.com/p.png)", "![x](https://example.com/p.png)"],
      ["[x](javascript:alert(1))", "[x](javascript:alert(1))"],
      ["[Fight](qvn://moment/s1/95.5/all)", "<button.link>Fight 1:35</button>"],
      ["qvn://moment/s1/12", "<button.link>Moment 0:12</button>"],
      ["[bad](qvn://moment/s1/-3/all) qvn://moment/s1/abc", "[bad](qvn://moment/s1/-3/all) qvn://moment/s1/abc"],
      ["&#39; and #push-2 x#no", "&#39; and <button.tag>#push-2</button> x#no"],
      ["#match", "<button.tag>#Match</button>"],
      ["@Bob, @Bo, @Bobby, mail@Bo", "<button.mention><span.av xs person></span>@Bob</button>, <button.mention><span.av xs person></span>@Bo</button>, @Bobby, mail@Bo"],
      ["<img src=x onerror=alert(1)><b>b</b>", "<img src=x onerror=alert(1)><b>b</b>"],
    ];
    assert.deepEqual(await shown(cases.map((c) => c[0])), cases.map((c) => c[1]));
    assert.deepEqual(opened.problems, []);
  });

  test("markup in the text never becomes elements and no picture loads", async () => {
    const got = await page.evaluate(() => {
      const box = document.createElement("div");
      document.body.append(box);
      box.append(...inline("<script>window.__x=1</script><img src=/nope.png> ![p](http://127.0.0.1/p.png) &amp; &#", []));
      const out = { html: box.innerHTML, imgs: box.querySelectorAll("img, script").length, x: window.__x };
      box.remove();
      return out;
    });
    assert.equal(got.imgs, 0);
    assert.equal(got.x, undefined);
    assert.ok(got.html.startsWith("&lt;script&gt;"), got.html);
    assert.ok(got.html.includes("&amp;amp; &amp;#"), got.html);
  });

  test("moment links made and parsed", async () => {
    const got = await page.evaluate(() => ({
      made: [momentLink("2026-03-02 09-05-07", 12, null), momentLink("a/b", 12.25, "m1"), momentLink("s", -4, "")],
      parsed: ["qvn://moment/a%2Fb/12.3/m1", "QVN://MOMENT/s//all", "qvn://moment/s/1e3", "qvn://moment/s/-1",
        "qvn://moment/%E0%A4/1", "qvn://moment/s", "qvn://moment/s/NaN", "qvn://moment/s/7/all/x"].map(parseLink),
    }));
    assert.deepEqual(got.made, ["qvn://moment/2026-03-02%2009-05-07/12/all", "qvn://moment/a%2Fb/12.3/m1", "qvn://moment/s/0/all"]);
    assert.deepEqual(got.parsed, [{ set: "a/b", m: 12.3, view: "m1" }, { set: "s", m: 0, view: null }, null, null, null, null,
      null, { set: "s", m: 7, view: null }]);
  });

  test("mentions: longest name, stored names kept after a rename", async () => {
    const got = await page.evaluate(() => {
      const parts = mentionParts("@bob and @Bo, @Bobx x@Bo", ["Bob", "Bo"]);
      const box = document.createElement("div");
      // Stored: the mention was written when b2 was called "Robert"; b2 is now "Bob".
      box.append(...inline("hi @Robert", [{ id: "b2", name: "Robert" }]));
      const chip = box.querySelector("button.tag");
      const none = document.createElement("div");
      none.append(...inline("hi @Bob", []));
      return { parts, chip: chip && chip.textContent, value: chip && chip.dataset.value, none: none.querySelectorAll("button").length };
    });
    assert.deepEqual(got.parts, [{ mention: "bob", name: "Bob" }, { text: " and " }, { mention: "Bo", name: "Bo" },
      { text: ", @Bobx x@Bo" }]);
    assert.equal(got.chip, "@Bob");
    assert.equal(got.value, "Bob");
    assert.equal(got.none, 0);
  });

  test("block grammar for cards", async () => {
    const got = await page.evaluate(() => {
      const card = "# Push plan ##\n\nIntro *one*\nline two\n\n1. first\n   - sub a\n\n   - sub b\n2) second\n- bullet\n## Later\n\ttabbed";
      const blocks = mdParse(card);
      const box = document.createElement("div");
      box.append(...mdNodes(blocks, mdHooks(null), BOARD_HEADING_BASE));
      const deep = mdParse(Array.from({ length: 12 }, (_, k) => `${"  ".repeat(k)}- d${k}`).join("\n"));
      let depth = 0;
      for (let b = deep[0]; b && b.type === "list"; b = b.items[0].blocks[0]) depth++;
      return { html: box.innerHTML, depth, parts: cardParts("## Title *x*\nbody") };
    });
    assert.equal(got.html, "<h4>Push plan</h4><p>Intro <em>one</em><br>line two</p>" +
      "<ol start=\"1\"><li><span>first</span><ul><li><span>sub a</span></li><li><span>sub b</span></li></ul></li>" +
      "<li><span>second</span></li></ol><ul><li><span>bullet</span></li></ul><h5>Later</h5><p>tabbed</p>");
    assert.equal(got.depth, 8);
    assert.deepEqual(got.parts, { head: [{ text: "Title " }, { em: [{ text: "x" }] }],
      body: [{ type: "paragraph", inline: [{ text: "body" }] }] });
  });

  test("web links open through the window, asking unless the text names the host", async () => {
    const got = await page.evaluate(async () => {
      const from = window.__calls.length;
      const asked = [];
      const real = ask;
      ask = (title) => { asked.push(title); return Promise.resolve(false); };
      try {
        await openWeb("https://www.example.com/a", "example.com");
        await openWeb("https://example.com/a", "click here");
        await openWeb("https://xn--80ak6aa92e.com/", "xn--80ak6aa92e.com");
        await openWeb("https://example.com/", "user:pw@example.com");
      } finally {
        ask = real;
      }
      return { asked, calls: window.__calls.slice(from).filter(([c]) => c === "open_link") };
    });
    assert.deepEqual(got.asked, ["Open example.com?", "Open xn--80ak6aa92e.com?", "Open example.com?"]);
    assert.deepEqual(got.calls, [["open_link", { url: "https://www.example.com/a" }]]);
  });

  // The speed target (50 ms) is bench/timeline.mjs's; this catches a parse that goes quadratic or worse.
  test("4,000-character hostile inputs each parse and render without a slow path", async () => {
    const times = await page.evaluate(() => {
      const n = 4000;
      const inputs = ["*a".repeat(n / 2), "`".repeat(n), "`a".repeat(n / 2), "[".repeat(n), "[a](".repeat(n / 4),
        "**_~~==".repeat(n / 7), "_a".repeat(n / 2), "@B".repeat(n / 2), "#".repeat(n), "\\".repeat(n),
        "https://a.b/(".repeat(n / 13), "<https://".repeat(n / 9), "qvn://moment/".repeat(n / 13),
        "- ".repeat(n / 2), Array.from({ length: n / 4 }, (_, k) => `${" ".repeat(k % 40)}- x`).join("\n")];
      // The best of three runs, so a busy machine's pause is not taken for slow parsing.
      return inputs.map((s) => Math.min(...[0, 1, 2].map(() => {
        const t0 = performance.now();
        mdSpans(mdInline(s), mdHooks(null));
        mdNodes(mdParse(s), mdHooks(null), 3);
        return Math.round(performance.now() - t0);
      })));
    });
    for (const [k, ms] of times.entries()) assert.ok(ms < 500, `input ${k} took ${ms} ms`);
  });
});
