import { act, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { hydrateRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { apiClient, SessionStore } from "../core/api";
import { appTree } from "../core/app/appTree";
import { renderFirstScreen } from "../core/app/prerender";
import { DEFAULT_SETTINGS, loadSettings, saveSettings } from "../core/settings/settingsStore";

// A script, not a module: imported by a name the type checker does not follow.
const BOOT_SCRIPT = "../core/app/boot.ts";

// The boot script runs before the page's code, so it reads the stores' keys
// on its own; each case sets storage up through the real stores and expects
// the boot script to decide as the page's code does.
describe("boot script", () => {
  const root = document.documentElement;
  afterEach(() => {
    root.className = "";
    root.removeAttribute("data-session");
  });
  const themeClass = () => (["dark", "contrast"] as const).find((c) => root.classList.contains(c));

  it.each<[string, () => void]>([
    ["nothing stored", () => {}],
    ["dark theme", () => saveSettings({ ...DEFAULT_SETTINGS, theme: "dark" })],
    ["high-contrast theme", () => saveSettings({ ...DEFAULT_SETTINGS, theme: "contrast" })],
    ["light theme", () => saveSettings({ ...DEFAULT_SETTINGS, theme: "light" })],
    ["settings that are no JSON", () => localStorage.setItem("vqr:settings", "{dark")],
    ["settings that are a list", () => localStorage.setItem("vqr:settings", '["dark"]')],
    ["a session", () => SessionStore.set("token", "alice")],
    [
      "a session and settings that are no JSON",
      () => {
        SessionStore.set("token", "alice");
        localStorage.setItem("vqr:settings", "{dark");
      },
    ],
    [
      "a session and the dark theme",
      () => {
        SessionStore.set("token", "alice");
        saveSettings({ ...DEFAULT_SETTINGS, theme: "dark" });
      },
    ],
  ])("with %s decides as the page does", async (_name, store) => {
    store();
    vi.resetModules();
    await import(/* @vite-ignore */ BOOT_SCRIPT);
    const theme = loadSettings().theme;
    expect(themeClass()).toBe(theme === "light" ? undefined : theme);
    expect(root.hasAttribute("data-session")).toBe(SessionStore.get() !== null);
  });
});

describe("prerendered login form", () => {
  let root: Root | undefined;
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.replaceChildren();
  });

  /** The built document's body: the prerendered markup in #root. */
  function prerenderedPage() {
    const container = document.createElement("div");
    container.id = "root";
    container.innerHTML = renderFirstScreen();
    document.body.append(container);
    return container;
  }

  async function hydrate(container: HTMLElement) {
    const recoverable = vi.fn();
    await act(async () => {
      root = hydrateRoot(container, appTree(), { onRecoverableError: recoverable });
    });
    return recoverable;
  }

  it("is adopted by the page as it stands, node for node", async () => {
    const container = prerenderedPage();
    const field = container.querySelector("#login-password");
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const recoverable = await hydrate(container);
    expect(recoverable).not.toHaveBeenCalled();
    expect(consoleError).not.toHaveBeenCalled();
    expect(screen.getByLabelText("密码")).toBe(field);
    expect(screen.getByRole("button", { name: "登 录" })).toBeDisabled();
  });

  it("keeps what the agent typed before the page's code ran, and logs in with it", async () => {
    const container = prerenderedPage();
    (container.querySelector("#login-username") as HTMLInputElement).value = "alice";
    (container.querySelector("#login-password") as HTMLInputElement).value = "secret";
    const login = vi.spyOn(apiClient, "login").mockResolvedValue();
    await hydrate(container);

    const button = screen.getByRole("button", { name: "登 录" });
    expect(screen.getByLabelText("用户名")).toHaveValue("alice");
    expect(button).toBeEnabled();
    await userEvent.setup().click(button);
    await waitFor(() => expect(login).toHaveBeenCalledWith("alice", "secret"));
  });
});
