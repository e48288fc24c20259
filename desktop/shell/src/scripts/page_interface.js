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
  const key = "__VQR_FRAME_KEY__";
  const channels = new Map();
  let nextChannel = 1;
  const shell = {
    invoke(command, args) {
      return post({ cmd: String(command), args: args ?? {}, key }).then((reply) => {
        if (reply && Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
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
  Object.defineProperty(shell, "__deliver", {
    value(id, message) {
      const callback = channels.get(id);
      if (callback) callback(message);
    },
  });
  Object.defineProperty(window, "__VQR_SHELL__", { value: Object.freeze(shell) });
})();
