// The page bridge: the one global that our pages reach the native side through. It is injected
// at document start into the top frame of each of our windows, before the page's own scripts.
//
//   qvnBridge.invoke(command, args[, bytes]) -> Promise of the JSON answer, rejected with the text
//   qvnBridge.convertFileSrc(path[, scheme]) -> "qvn://localhost/<percent-encoded path>"
//   qvnBridge.listen(event, fn) -> Promise of an unlisten function; fn gets {event, payload}
//   qvnBridge.emit(event, payload) -> Promise; only "chip" travels to the other windows
//   qvnBridge.window.setTitle(text) -> Promise; the window takes the page's title
//
// Commands go as script messages with a reply; a command that carries raw bytes (a picture file)
// goes as a POST to ipc://localhost/<command>, since script messages carry no binary data, and a
// text answer to it comes back as the bytes themselves (an ArrayBuffer).

#include "platform/host_gtk.hpp"

namespace qvn {

const char* const page_bridge_script = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvn;
  const listeners = new Map();
  const textOf = (e) => (e && typeof e === "object" && "message" in e) ? String(e.message) : String(e);
  const parse = (text) => (text === undefined || text === null || text === "") ? null : JSON.parse(text);
  const post = (message) => handler ? handler.postMessage(message).catch((e) => { throw textOf(e); })
                                    : Promise.reject("The bridge is not available.");
  const invoke = (command, args, bytes) => {
    const a = JSON.stringify(args === undefined ? {} : args);
    if (bytes !== undefined) {
      const url = "ipc://localhost/" + encodeURIComponent(String(command)) + "?args=" + encodeURIComponent(a);
      return fetch(url, { method: "POST", body: bytes }).then(async (r) => {
        if (r.ok && (r.headers.get("Content-Type") || "").startsWith("application/octet-stream")) return r.arrayBuffer();
        const text = await r.text();
        if (r.ok) return parse(text);
        throw text;
      }, (e) => { throw textOf(e); });
    }
    return post({ k: "invoke", c: String(command), a }).then(parse);
  };
  const listen = (event, fn) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => fn(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(String(event));
    if (!set) return;
    for (const fn of Array.from(set)) {
      try { fn({ event: String(event), payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  const bridge = Object.freeze({
    invoke,
    convertFileSrc: (path, scheme) => (scheme || "qvn") + "://localhost/" + encodeURIComponent(String(path)),
    listen,
    emit: (event, payload) => post({ k: "emit", e: String(event), a: JSON.stringify(payload === undefined ? null : payload) })
      .then(() => undefined),
    window: Object.freeze({ setTitle: (title) => { document.title = String(title); return Promise.resolve(); } }),
  });
  Object.defineProperty(window, "qvnBridge", { value: bridge, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__qvnDispatch", { value: dispatch, enumerable: false, configurable: false, writable: false });
})();)JS";

}  // namespace qvn
