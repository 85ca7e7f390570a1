/*
 * Holds the JavaScript of the two script worlds as raw text containing placeholder names, and
 * fills in the event names, the origin and the handler name before handing the text out. The
 * page-world script keeps pending promises by call id and listener maps by event name. It sends
 * each call as a call event and settles the promise when a reply event with the same id arrives.
 * The private-world script forwards each call event to the message handler and turns the handler's
 * answer into a reply event. Events from the program reach the page through push events on the
 * same document.
 */
#include "apps/windows/shell/bridge_scripts.hpp"

#include "common/json.hpp"

namespace teskal::ui::shell {

namespace {

// Every built-in the scripts use is taken before any page script can replace it.
constexpr std::string_view kPageWorldScript = R"js((() => {
  'use strict';
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const on = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const freeze = Object.freeze;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;

  on.call(doc, CALL_REPLY, (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(String(m.error));
  });
  on.call(doc, CALL_PUSH, (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    const handlers = listeners.get(m.event);
    if (!handlers) return;
    for (const h of [...handlers.values()]) {
      try { h(m.payload); } catch (err) { setTimeout(() => { throw err; }); }
    }
  });

  const call = (message) => new PromiseCtor((resolve, reject) => {
    const id = next++;
    let detail;
    try {
      detail = stringify({ id, kind: message.kind, cmd: message.cmd, args: message.args });
    } catch (err) {
      reject(String(err && err.message ? err.message : err));
      return;
    }
    pending.set(id, { resolve, reject });
    dispatch.call(doc, new Custom(CALL_OUT, { detail }));
  });

  const bridge = freeze({
    invoke(cmd, args) {
      let text;
      try { text = stringify(args === undefined ? {} : args); } catch (err) { return PromiseCtor.reject(String(err)); }
      return call({ kind: 'invoke', cmd: String(cmd), args: text === undefined ? 'null' : text });
    },
    listen(event, handler) {
      if (typeof handler !== 'function') return PromiseCtor.reject('handler is not a function');
      const name = String(event);
      const id = next++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return PromiseCtor.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(id);
      });
    },
    version() { return call({ kind: 'version' }); },
  });
  Object.defineProperty(window, '__TESKAL_BRIDGE__', { value: bridge, writable: false, configurable: false });
})();)js";

// Returns before adding any listener unless this is the top frame and its origin equals the
// substituted origin, so call events elsewhere are never forwarded. The id is parsed only so that
// a failed postMessage can still be answered with a rejection the page world can match to its
// pending promise.
constexpr std::string_view kBridgeWorldScript = R"js((() => {
  'use strict';
  if (window !== window.top || location.origin !== ORIGIN) return;
  const handler = window.webkit.messageHandlers[HANDLER];
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  EventTarget.prototype.addEventListener.call(doc, CALL_OUT, (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    let id;
    try { id = parse(detail).id; } catch (_) { return; }
    const reply = (text) => dispatch.call(doc, new Custom(CALL_REPLY, { detail: text }));
    handler.postMessage(detail).then(
      (text) => reply(String(text)),
      (err) => reply(stringify({ id, ok: false, error: String(err && err.message ? err.message : err) })));
  });
})();)js";

// Runs in the private world with an argument named detail. Dispatching on the shared document
// reaches the page world's push listener, which parses the text and calls every handler registered
// for its event name.
constexpr std::string_view kPush =
    "document.dispatchEvent(new CustomEvent(CALL_PUSH, { detail }));";

// The JSON-escaped value stands in script source where a placeholder name stood, for example the
// call event name in place of CALL_OUT.
std::string js_string(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

std::string substitute(std::string_view text, std::string_view origin) {
  struct Name {
    std::string_view placeholder;
    std::string value;
  } names[] = {{"CALL_OUT", js_string(kCallEvent)},   {"CALL_REPLY", js_string(kReplyEvent)},
               {"CALL_PUSH", js_string(kPushEvent)},  {"ORIGIN", js_string(origin)},
               {"HANDLER", js_string(kBridgeHandler)}};
  std::string out(text);
  // Each placeholder is replaced wherever it occurs. The search resumes after the inserted text,
  // so a value is never searched again for the name it replaced.
  for (const auto& n : names)
    for (auto at = out.find(n.placeholder); at != std::string::npos; at = out.find(n.placeholder, at + n.value.size()))
      out.replace(at, n.placeholder.size(), n.value);
  return out;
}

}  // namespace

// The page-world script contains no ORIGIN placeholder, so the empty origin given here is never
// used.
std::string page_world_script() { return substitute(kPageWorldScript, ""); }
std::string bridge_world_script(std::string_view origin) { return substitute(kBridgeWorldScript, origin); }
std::string first_paint_script(std::string_view handler) {
  // Two animation frames: the callback of the second runs once the first frame has been painted.
  return "requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers[" +
         js_string(handler) + "].postMessage('')));";
}

std::string_view push_event_function() {
  // Built on first use and kept for the program's life, so the returned view stays valid. C++
  // makes this first initialisation of a function-local static safe across threads.
  static const std::string body = substitute(kPush, "");
  return body;
}

}  // namespace teskal::ui::shell
