#pragma once

// Scripts the shell injects into its own documents.

namespace vqr::shell {

// Defines window.__VQR_SHELL__: invoke(command, args) -> Promise, and the
// event channels (channel(callback) -> id, unchannel(id)). The host wraps
// every reply as {ok: value} or {err: text}, so a failure rejects with the
// text itself.
inline constexpr const char* kPageInterface = R"JS((() => {
  if (location.protocol !== 'vqr:' || window.__VQR_SHELL__) return;
  const handler = window.webkit.messageHandlers.vqr;
  const channels = new Map();
  let nextChannel = 1;
  const shell = {
    invoke(command, args) {
      return handler.postMessage({ cmd: String(command), args: args ?? {} }).then((reply) => {
        if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
        return reply ? reply.ok : null;
      });
    },
    channel(callback) {
      const id = nextChannel++;
      channels.set(id, callback);
      return id;
    },
    unchannel(id) {
      channels.delete(id);
    },
  };
  Object.defineProperty(shell, '__deliver', {
    value(id, message) {
      const callback = channels.get(id);
      if (callback) callback(message);
    },
  });
  Object.defineProperty(window, '__VQR_SHELL__', { value: Object.freeze(shell) });
})();)JS";

// Test builds only: reports the first painted frame of the first screen (the
// login form, the main shell or the shell's own page), after two animation
// frames, and optionally times a host command in a loop.
inline constexpr const char* kBenchScript = R"JS((() => {
  if (location.protocol !== 'vqr:') return;
  const bench = window.webkit.messageHandlers.vqrbench;
  const ready = () => document.querySelector('form input[type=password], .app-shell, #status:not([data-state=loading])');
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const ipcRounds = Number('%IPC%');
  const run = async () => {
    await frames();
    const marks = performance
      .getEntriesByType('mark')
      .filter((m) => m.name.startsWith('vqr:'))
      .map((m) => ({ name: m.name, startTime: m.startTime }));
    const navigation = performance.getEntriesByType('navigation')[0];
    if (navigation) {
      marks.push({ name: 'dom-content-loaded', startTime: navigation.domContentLoadedEventStart });
    }
    bench.postMessage({
      event: 'painted',
      marks: JSON.stringify({ timeOrigin: performance.timeOrigin, marks }),
    });
    if (ipcRounds > 0) {
      for (let i = 0; i < ipcRounds + 200; i++) await window.__VQR_SHELL__.invoke('sync_get_config', {});
      bench.postMessage({ event: 'ipc-done' });
    }
  };
  const wait = () => {
    if (ready()) return void run();
    const observer = new MutationObserver(() => {
      if (ready()) {
        observer.disconnect();
        run();
      }
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wait);
  else wait();
})();)JS";

}  // namespace vqr::shell
