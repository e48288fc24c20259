import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SessionStore } from "../core/api";
import Workbench, { syncCoordinator } from "../core/app/Workbench";
import { networkState } from "../core/net";
import { ToastCenter } from "../kit";

const toasts = () => Array.from(document.querySelectorAll(".toast-message"), (t) => t.textContent);

afterEach(() => networkState.reportReached());

describe("the workbench when the server answers again", () => {
  it.each([
    ["something synced", { synced: 2, conflicts: 0 }, ["已同步 2 条修改"]],
    ["a conflict", { synced: 0, conflicts: 1 }, ["有 1 条数据需要确认"]],
    ["nothing to do", { synced: 0, conflicts: 0 }, []],
  ])("runs the queue at once, and tells only of %s", async (_name, result, said) => {
    SessionStore.set("t", "alice");
    const run = vi.spyOn(syncCoordinator, "runSync").mockResolvedValue(result);
    render(
      <ToastCenter>
        <Workbench page="settings" onNavigate={() => {}} onLogOut={() => {}} />
      </ToastCenter>,
    );
    await screen.findByRole("heading", { level: 1 });
    expect(run).not.toHaveBeenCalled();
    act(() => networkState.reportUnreachable());
    expect(run).not.toHaveBeenCalled();
    await act(async () => networkState.reportReached());
    expect(run).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual(said);
    // Answers while online are no return: nothing runs again.
    await act(async () => networkState.reportReached());
    expect(run).toHaveBeenCalledTimes(1);
  });
});
