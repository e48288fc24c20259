import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { OutboxSetAsideNotice } from "../core/status/OutboxSetAsideNotice";
import { NativeSyncBridge, OUTBOX_SET_ASIDE_EVENT } from "../core/sync";
import { ToastCenter } from "../kit";

const REPORT = {
  complete: false,
  reason: "truncated",
  salvaged: 3,
  setAside: "/home/a/.local/share/app.id/vqr_outbox.sqlite3.truncated-20261215T235400Z",
};

describe("a damaged outbox the host set aside", () => {
  it("is announced once, from the reply that opened the outbox, and not for a plain opening", async () => {
    const seen = vi.fn();
    window.addEventListener(OUTBOX_SET_ASIDE_EVENT, seen);
    try {
      for (const reply of [null, { setAside: "" }, "x"]) {
        await new NativeSyncBridge(
          true,
          vi.fn(async () => reply),
        ).init("/d/a.db");
      }
      expect(seen).not.toHaveBeenCalled();
      const invoke = vi.fn(async () => REPORT);
      const bridge = new NativeSyncBridge(true, invoke);
      await bridge.init("/d/a.db");
      await bridge.init("/d/a.db");
      expect(invoke).toHaveBeenCalledTimes(1);
      expect(seen).toHaveBeenCalledTimes(1);
      expect((seen.mock.calls[0][0] as CustomEvent).detail).toEqual({
        setAside: REPORT.setAside,
        salvaged: 3,
        complete: false,
      });
    } finally {
      window.removeEventListener(OUTBOX_SET_ASIDE_EVENT, seen);
    }
  });

  it("tells the agent where the old file is and how many edits were carried over", async () => {
    render(
      <ToastCenter>
        <OutboxSetAsideNotice />
      </ToastCenter>,
    );
    await act(async () => {
      await new NativeSyncBridge(
        true,
        vi.fn(async () => REPORT),
      ).init("/d/a.db");
    });
    expect(
      await screen.findByText(
        `本机暂存文件已损坏，原文件已另存为 ${REPORT.setAside}；可读取的 3 条待同步修改已转入新文件，其余内容无法读取`,
      ),
    ).toBeTruthy();
  });
});
