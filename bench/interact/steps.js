// The agent's interactions, run in the page, the same text in both web views.
// Each step does one action and gives the time from just before it to the
// first frame after the DOM it expects is there: the observer sees the
// change, the next animation frame draws it, and a task queued from that
// frame runs once the frame is done.
async (step, arg) => {
  const main = () => document.querySelector("main") ?? document.body;
  const text = (el) => (el ? (el.textContent ?? "") : "");
  const frameAfter = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      }),
    );
  const until = (ready, limitMs = 20000) =>
    new Promise((resolve, reject) => {
      if (ready()) return resolve();
      const observer = new MutationObserver(() => {
        if (!ready()) return;
        observer.disconnect();
        clearTimeout(timer);
        resolve();
      });
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(
          new Error(
            `${step}: the expected page did not appear within ${limitMs} ms; the page shows: ` +
              document.body.innerText.slice(0, 400),
          ),
        );
      }, limitMs);
      observer.observe(document, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
  const timed = async (act, ready) => {
    const t0 = performance.now();
    act();
    await until(ready);
    await frameAfter();
    return performance.now() - t0;
  };
  const setValue = (el, value) => {
    el.focus();
    const proto = Object.getPrototypeOf(el);
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const heading = (label) => [...main().querySelectorAll("h1")].some((h) => text(h) === label);
  const ledgerRows = () => document.querySelectorAll("tbody tr[data-row-id]").length;
  const tableLoading = () =>
    [...document.querySelectorAll("tbody td[colspan]")].some((td) => text(td).includes("加载中"));
  const dataRows = () =>
    [...main().querySelectorAll("tbody tr")].filter((tr) => tr.children.length > 1).length;
  const READY = {
    ledger: () => heading("业务汇总台账") && ledgerRows() > 0 && !tableLoading(),
    elevators: () => heading("电梯台账") && dataRows() > 0,
    inspection: () => heading("检测机构") && dataRows() > 0,
    settings: () => heading("设置") && /v\d+\.\d+\.\d+/.test(text(main())),
  };
  const LABELS = {
    ledger: "业务汇总台账",
    elevators: "电梯台账",
    inspection: "检测机构",
    settings: "设置",
  };
  const navButton = (page) =>
    [...document.querySelectorAll("button.nav-item")].find((b) => text(b).includes(LABELS[page]));
  const toasts = (message) =>
    [...document.querySelectorAll(".toast-item")].filter((t) => text(t).includes(message));
  const newToast = (message) => {
    const before = new Set(toasts(message));
    return () => toasts(message).some((t) => !before.has(t));
  };
  const loadMoreButton = () =>
    [...main().querySelectorAll(".load-more button")].find((b) => text(b).includes("加载更多"));
  const sheet = () => document.querySelector("[role=dialog]");

  switch (step) {
    // Waits without timing: the page as the agent finds it before an action.
    case "settle": {
      await until(() => READY[arg]());
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await frameAfter();
      return 0;
    }
    case "log_out": {
      localStorage.removeItem("vqr.auth.token");
      localStorage.removeItem("vqr.auth.username");
      return 0;
    }
    case "log_in": {
      // The document carries the form before the page has taken it over:
      // what is typed into it before then is not the page's state.
      const hydrated = (el) => el && Object.keys(el).some((k) => k.startsWith("__reactProps"));
      await until(() => hydrated(document.querySelector("input[type=password]")));
      const [user, password] = arg;
      const name = document.querySelector("input:not([type=password])");
      setValue(name, user);
      setValue(document.querySelector("input[type=password]"), password);
      await frameAfter();
      const button = [...document.querySelectorAll("button")].find((b) => text(b).includes("登"));
      return timed(() => button.click(), READY.ledger);
    }
    case "visit":
      return timed(() => navButton(arg).click(), READY[arg]);
    // The same visit, giving what each of the frames that follow it costs the
    // page's thread: from the frame's animation callbacks to the first task
    // after it (style, layout, painting and whatever the frame runs besides).
    // The bench's visit time is the page's work plus the frames it waits for;
    // this shows how much of it the frames are.
    case "visit_frames": {
      const costs = [];
      let live = true;
      const frames = () =>
        requestAnimationFrame(() => {
          const start = performance.now();
          const channel = new MessageChannel();
          channel.port1.onmessage = () => costs.push(performance.now() - start);
          channel.port2.postMessage(null);
          if (live) frames();
        });
      const t0 = performance.now();
      navButton(arg).click();
      frames();
      await until(READY[arg]);
      const ready = performance.now() - t0;
      await new Promise((resolve) => setTimeout(resolve, 300));
      live = false;
      await frameAfter();
      const sum = (values) => values.reduce((a, b) => a + b, 0);
      return { ready, first: costs[0], within300: sum(costs) };
    }
    case "load_more": {
      await until(() => loadMoreButton() && !loadMoreButton().disabled);
      const count = ledgerRows();
      return timed(
        () => loadMoreButton().click(),
        () => ledgerRows() >= count + 1 && (!loadMoreButton() || !loadMoreButton().disabled),
      );
    }
    case "rows":
      return ledgerRows();
    case "open_row":
      return timed(
        () => document.querySelector("tbody tr[data-row-id]").click(),
        () => sheet() && sheet().querySelector("#ledger-field-owner"),
      );
    // Leaves a changed field; arg: [value, toast text, also wait for the reload].
    case "leave_field": {
      const [value, message, settled] = arg;
      const field = sheet().querySelector("#ledger-field-owner");
      setValue(field, value);
      // An agent types for a while before leaving the field: the sheet has
      // finished coming in by then.
      await new Promise((resolve) => setTimeout(resolve, 500));
      await frameAfter();
      const shown = newToast(message);
      let reloadSeen = false;
      return timed(
        () => field.blur(),
        () => {
          if (tableLoading()) reloadSeen = true;
          return shown() && (!settled || (reloadSeen && !tableLoading()));
        },
      );
    }
    case "close_row": {
      sheet()?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await until(() => !sheet());
      return 0;
    }
    case "search": {
      const box = main().querySelector("input[aria-label=搜索台账]");
      const want = arg.rows;
      return timed(
        () => setValue(box, arg.text),
        () => ledgerRows() === want,
      );
    }
    default:
      throw new Error(`no step ${step}`);
  }
};
