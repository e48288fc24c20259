// Defines window.__VQR_SHELL__ in the shell's own documents: invoke(command,
// args) -> Promise, and the event channels (channel(callback) -> id,
// unchannel(id)). The host wraps every reply as {ok: value} or {err: text},
// so a failure rejects with the text itself.
(() => {
  if (location.protocol !== "vqr:" || window.__VQR_SHELL__) return;
  const handler = window.webkit.messageHandlers.vqr;
  // Taken before any script of the page runs. The handler is reachable from
  // every frame; the host answers only messages that carry this frame key,
  // which the host puts into the script it injects into the top frame alone.
  const post = handler.postMessage.bind(handler);
  const { stringify, parse } = JSON;
  const key = "__VQR_FRAME_KEY__";
  const channels = new Map();
  let nextChannel = 1;
  const shell = {
    // One string per call: the key, the command name and the arguments as
    // JSON text, a line each; the reply is the JSON text {ok} or {err}.
    invoke(command, args) {
      let message;
      try {
        const value = typeof args === "object" && args !== null ? args : {};
        message = `${key}\n${stringify(String(command))}\n${stringify(value)}`;
      } catch (error) {
        return Promise.reject(String(error));
      }
      return post(message).then((text) => {
        const reply = parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
        return reply.ok;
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
  Object.defineProperty(shell, "__deliver", {
    value(id, message) {
      const callback = channels.get(id);
      if (callback) callback(message);
    },
  });
  Object.defineProperty(window, "__VQR_SHELL__", { value: Object.freeze(shell) });
})();
