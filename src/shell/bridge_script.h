#pragma once
// The page's global bridge `window.nimbrel`, injected at document start into
// the page's own world.
namespace nimbrel::shell {

// The script message handler commands travel through.
inline constexpr const char* kBridgeHandler = "nimbrel";
// The bridge's function that receives events: (event name, payload JSON text).
inline constexpr const char* kDeliverCall = "window.__nimbrelDeliver(e, p)";

// invoke(cmd, args): the handler answers the JSON text [ok, body]; body is the
// success value's JSON text or the plain failure text the promise rejects with.
// listen(event, handler): handlers get the parsed payload, in arrival order.
inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.nimbrel) return;
  const channel = window.webkit.messageHandlers.nimbrel;
  const listeners = new Map();
  const invoke = (cmd, args) =>
    channel.postMessage({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) })
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer[0]) return JSON.parse(answer[1]);
        throw answer[1];
      }, (err) => { throw String(err && err.message !== undefined ? err.message : err); });
  const listen = (event, handler) => {
    const name = String(event);
    const entry = { handler };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
  };
  const deliver = (event, json) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(json);
    for (const entry of [...set]) {
      try { entry.handler(payload); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, 'nimbrel', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__nimbrelDeliver', { value: deliver });
})();)JS";

}  // namespace nimbrel::shell
