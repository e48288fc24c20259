import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  Badge,
  Button,
  Dialog,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  Input,
  Sheet,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  ToastCenter,
  resolveBadgeStyle,
  useToast,
  type BadgeTone,
  type BadgeVariant,
  type ToastApi,
} from "../kit";

describe("resolveBadgeStyle", () => {
  it.each<[BadgeTone | undefined, BadgeVariant | undefined, string, string]>([
    [undefined, undefined, "neutral", "outline"],
    [undefined, "default", "neutral", "outline"],
    [undefined, "muted", "neutral", "outline"],
    [undefined, "outline", "neutral", "outline"],
    [undefined, "solid", "neutral", "solid"],
    [undefined, "success", "success", "solid"],
    [undefined, "warning", "warning", "solid"],
    [undefined, "destructive", "danger", "solid"],
    ["danger", "outline", "danger", "outline"],
    ["brand", undefined, "brand", "solid"],
    ["success", "muted", "success", "solid"],
  ])("tone %s, variant %s → %s %s", (tone, variant, wantTone, wantFill) => {
    expect(resolveBadgeStyle(tone, variant)).toEqual({ tone: wantTone, fill: wantFill });
  });

  it("drives the Badge classes and its dot", () => {
    render(
      <Badge variant="destructive" dot className="extra" title="t">
        冲突
      </Badge>,
    );
    const badge = screen.getByText("冲突");
    expect(badge).toHaveAttribute("class", "badge badge-tone-danger badge-fill-solid extra");
    expect(badge).toHaveAttribute("title", "t");
    expect(badge.firstElementChild).toHaveClass("badge-dot");
    expect(badge.firstElementChild).toHaveAttribute("aria-hidden", "true");
  });
});

describe("Button", () => {
  it("defaults to a medium default button of type button", () => {
    render(<Button>保存</Button>);
    const button = screen.getByRole("button", { name: "保存" });
    expect(button).toHaveAttribute("type", "button");
    expect(button).toHaveAttribute("class", "btn btn-variant-default btn-size-md");
    expect(button).not.toHaveAttribute("aria-busy");
    expect(button).toBeEnabled();
  });

  it("while loading is disabled, busy and shows the spinner first", async () => {
    const onClick = vi.fn();
    render(
      <Button loading block variant="outline" size="sm" type="submit" onClick={onClick}>
        保存
      </Button>,
    );
    const button = screen.getByRole("button");
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute("aria-busy", "true");
    expect(button).toHaveAttribute("type", "submit");
    expect(button).toHaveAttribute(
      "class",
      "btn btn-variant-outline btn-size-sm btn-block btn-loading",
    );
    expect(button.firstElementChild).toHaveClass("btn-spinner");
    expect(button.firstElementChild).toHaveAttribute("aria-hidden", "true");
    await userEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });
});

describe("Input", () => {
  it("calls onEnter before onKeyDown, only for Enter, and marks errors", () => {
    const calls: string[] = [];
    render(
      <Input
        error
        placeholder="p"
        onEnter={() => calls.push("enter")}
        onKeyDown={(e) => calls.push(`key:${e.key}`)}
      />,
    );
    const input = screen.getByPlaceholderText("p");
    expect(input).toHaveAttribute("class", "input input-error");
    expect(input).toHaveAttribute("aria-invalid", "true");
    fireEvent.keyDown(input, { key: "a" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(calls).toEqual(["key:a", "enter", "key:Enter"]);
  });
});

describe("Tabs", () => {
  it("keeps its own selection and reports changes", async () => {
    const onChange = vi.fn();
    render(
      <Tabs defaultValue="a" variant="pills" onChange={onChange}>
        <TabsList>
          <TabsTrigger value="a">甲</TabsTrigger>
          <TabsTrigger value="b">乙</TabsTrigger>
        </TabsList>
        <TabsContent value="a">内容甲</TabsContent>
        <TabsContent value="b">内容乙</TabsContent>
      </Tabs>,
    );
    expect(screen.getByRole("tablist")).toHaveClass("tabs-list", "tabs-variant-pills");
    expect(screen.getByRole("tab", { name: "甲" })).toHaveAttribute("data-state", "active");
    await userEvent.click(screen.getByRole("tab", { name: "乙" }));
    expect(onChange).toHaveBeenCalledWith("b");
    expect(screen.getByRole("tab", { name: "乙" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByText("内容乙")).toBeInTheDocument();
    expect(screen.queryByText("内容甲")).toBeNull();
  });

  it("is one Tab stop; the arrows, Home and End move and select; tab and panel name each other", async () => {
    const user = userEvent.setup();
    render(
      <Tabs defaultValue="a">
        <TabsList>
          <TabsTrigger value="a">甲</TabsTrigger>
          <TabsTrigger value="b">乙</TabsTrigger>
          <TabsTrigger value="c">丙</TabsTrigger>
        </TabsList>
        <TabsContent value="a">内容甲</TabsContent>
        <TabsContent value="b">内容乙</TabsContent>
        <TabsContent value="c">内容丙</TabsContent>
      </Tabs>,
    );
    const tab = (name: string) => screen.getByRole("tab", { name });
    await user.tab();
    expect(tab("甲")).toHaveFocus();
    expect([tab("乙"), tab("丙")].map((t) => t.tabIndex)).toEqual([-1, -1]);
    for (const [key, focused] of [
      ["{ArrowRight}", "乙"],
      ["{ArrowRight}", "丙"],
      ["{ArrowRight}", "甲"],
      ["{ArrowLeft}", "丙"],
      ["{Home}", "甲"],
      ["{End}", "丙"],
    ]) {
      await user.keyboard(key);
      expect(tab(focused)).toHaveFocus();
      expect(tab(focused)).toHaveAttribute("aria-selected", "true");
      expect(tab(focused).tabIndex).toBe(0);
    }
    const panel = screen.getByRole("tabpanel", { name: "丙" });
    expect(panel).toHaveTextContent("内容丙");
    expect(tab("丙")).toHaveAttribute("aria-controls", panel.id);
    expect(tab("甲")).not.toHaveAttribute("aria-controls");
  });

  it("follows the owner's value when given one", async () => {
    render(
      <Tabs value="a">
        <TabsTrigger value="a">甲</TabsTrigger>
        <TabsTrigger value="b">乙</TabsTrigger>
      </Tabs>,
    );
    await userEvent.click(screen.getByRole("tab", { name: "乙" }));
    expect(screen.getByRole("tab", { name: "甲" })).toHaveAttribute("aria-selected", "true");
  });
});

/** A dialog or sheet owned the way screens own them, opened from a trigger button. */
function Harness({
  kind,
  dismissable,
  onClose,
  children,
}: {
  kind: "dialog" | "sheet";
  dismissable?: boolean;
  onClose?: () => void;
  children?: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const onOpenChange = (next: boolean) => {
    if (!next) onClose?.();
    setOpen(next);
  };
  const Container = kind === "dialog" ? Dialog : Sheet;
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        打开
      </button>
      <Container open={open} onOpenChange={onOpenChange} dismissable={dismissable}>
        {children}
      </Container>
    </>
  );
}

async function openHarness(ui: ReactNode) {
  const user = userEvent.setup();
  const { container } = render(ui);
  const trigger = screen.getByRole("button", { name: "打开" });
  await user.click(trigger);
  return { user, trigger, container, panel: screen.getByRole("dialog") };
}

describe.each(["dialog", "sheet"] as const)("%s focus trap", (kind) => {
  it("renders the panel's roles and classes only while open", async () => {
    const { panel, container } = await openHarness(<Harness kind={kind} />);
    expect(panel).toHaveAttribute("aria-modal", "true");
    expect(panel).toHaveAttribute("tabindex", "-1");
    expect(panel).toHaveClass(kind === "dialog" ? "dialog-content" : "sheet-content");
    expect(panel.tagName).toBe(kind === "dialog" ? "DIV" : "ASIDE");
    expect(container.querySelector(`.${kind}-overlay`)).not.toBeNull();
  });

  it("with no focusables focuses the panel and keeps Tab there", async () => {
    const { user, panel } = await openHarness(<Harness kind={kind}>只有文字</Harness>);
    expect(panel).toHaveFocus();
    await user.tab();
    expect(panel).toHaveFocus();
    await user.tab({ shift: true });
    expect(panel).toHaveFocus();
  });

  it("with one focusable keeps Tab and Shift+Tab on it", async () => {
    const { user } = await openHarness(
      <Harness kind={kind}>
        <button type="button">唯一</button>
      </Harness>,
    );
    const only = screen.getByRole("button", { name: "唯一" });
    expect(only).toHaveFocus();
    await user.tab();
    expect(only).toHaveFocus();
    await user.tab({ shift: true });
    expect(only).toHaveFocus();
  });

  it("with several focusables wraps at both ends and skips hidden and disabled ones", async () => {
    const { user, panel } = await openHarness(
      <Harness kind={kind}>
        <input aria-label="第一" />
        <button type="button" disabled>
          禁用
        </button>
        <div style={{ display: "none" }}>
          <button type="button">隐藏</button>
        </div>
        <a href="#x">链接</a>
        <button type="button">最后</button>
      </Harness>,
    );
    const first = screen.getByLabelText("第一");
    const last = screen.getByRole("button", { name: "最后" });
    expect(first).toHaveFocus();
    await user.tab();
    expect(screen.getByText("链接")).toHaveFocus();
    await user.tab();
    expect(last).toHaveFocus();
    await user.tab();
    expect(first).toHaveFocus();
    await user.tab({ shift: true });
    expect(last).toHaveFocus();
    // Focus on the panel itself counts as the first focusable.
    act(() => panel.focus());
    await user.tab();
    expect(screen.getByText("链接")).toHaveFocus();
  });

  it("keeps Shift+Tab from a real keyboard, which arrives as key Unidentified with code Tab", async () => {
    await openHarness(
      <Harness kind={kind}>
        <input aria-label="第一" />
        <button type="button">最后</button>
      </Harness>,
    );
    const first = screen.getByLabelText("第一");
    expect(first).toHaveFocus();
    const event = new KeyboardEvent("keydown", {
      key: "Unidentified",
      code: "Tab",
      shiftKey: true,
      bubbles: true,
      cancelable: true,
    });
    act(() => void first.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByRole("button", { name: "最后" })).toHaveFocus();
  });

  it("closes on Escape and on the overlay, then gives focus back", async () => {
    const onClose = vi.fn();
    const { user, trigger, container } = await openHarness(
      <Harness kind={kind} onClose={onClose}>
        <button type="button">里面</button>
      </Harness>,
    );
    await user.click(screen.getByRole("button", { name: "里面" }));
    expect(onClose).not.toHaveBeenCalled();
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(trigger).toHaveFocus();

    await user.click(trigger);
    await user.click(container.querySelector(`.${kind}-overlay`)!);
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(trigger).toHaveFocus();
  });

  it("when not dismissable ignores Escape and the overlay, letting Escape through", async () => {
    const onClose = vi.fn();
    const outer = vi.fn();
    document.addEventListener("keydown", outer);
    const { user, container } = await openHarness(
      <Harness kind={kind} dismissable={false} onClose={onClose}>
        <button type="button">里面</button>
      </Harness>,
    );
    await user.keyboard("{Escape}");
    await user.click(container.querySelector(`.${kind}-overlay`)!);
    document.removeEventListener("keydown", outer);
    expect(onClose).not.toHaveBeenCalled();
    expect(outer).toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });
});

describe("Dialog names", () => {
  it("is named and described by its title and description while they are drawn", async () => {
    function Named({ described }: { described: boolean }) {
      return (
        <Dialog open onOpenChange={() => undefined}>
          <DialogHeader>
            <DialogTitle>数据冲突确认</DialogTitle>
            {described && <DialogDescription>请确认保留哪一份数据。</DialogDescription>}
          </DialogHeader>
        </Dialog>
      );
    }
    const { rerender } = render(<Named described />);
    const panel = screen.getByRole("dialog", { name: "数据冲突确认" });
    expect(panel).toHaveAccessibleDescription("请确认保留哪一份数据。");
    rerender(<Named described={false} />);
    expect(panel).not.toHaveAttribute("aria-describedby");
    expect(panel).toHaveAccessibleName("数据冲突确认");
  });

  it("a sheet is named by the ids its owner gives", () => {
    render(
      <Sheet open onOpenChange={() => undefined} aria-labelledby="t" aria-describedby="d">
        <h2 id="t">南京金鼎物业</h2>
        <p id="d">BZ-1 · 委托 2026-01-02</p>
      </Sheet>,
    );
    expect(screen.getByRole("dialog", { name: "南京金鼎物业" })).toHaveAccessibleDescription(
      "BZ-1 · 委托 2026-01-02",
    );
  });
});

describe("Dialog redraws", () => {
  it("keep focus where the user put it and close through the current callback", async () => {
    const closes: string[] = [];
    function Editor() {
      const [text, setText] = useState("");
      return (
        <Dialog open onOpenChange={() => closes.push(text)}>
          <button type="button">先</button>
          <input aria-label="备注" value={text} onChange={(e) => setText(e.target.value)} />
        </Dialog>
      );
    }
    const user = userEvent.setup();
    render(<Editor />);
    const field = screen.getByLabelText("备注");
    await user.click(field);
    await user.keyboard("abc");
    expect(field).toHaveFocus();
    expect(field).toHaveValue("abc");
    await user.keyboard("{Escape}");
    expect(closes).toEqual(["abc"]);
  });
});

describe("ToastCenter", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  const liveRegion = () => {
    const regions = document.querySelectorAll<HTMLElement>("[aria-live]");
    expect(regions).toHaveLength(1);
    return regions[0];
  };

  function renderCenter() {
    let api: ToastApi | undefined;
    const seen = new Set<ToastApi>();
    function Probe() {
      api = useToast();
      seen.add(api);
      return null;
    }
    render(
      <ToastCenter>
        <Probe />
      </ToastCenter>,
    );
    return { api: () => api!, seen };
  }

  it("removes a notice after 2600 ms by default and after its own duration", () => {
    vi.useFakeTimers();
    const { api } = renderCenter();
    act(() => {
      api().push("默认");
      api().push("短的", { durationMs: 500, tone: "warning" });
    });
    expect(screen.getByText("短的").parentElement).toHaveAttribute("data-tone", "warning");
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByText("短的")).toBeNull();
    act(() => vi.advanceTimersByTime(2099));
    expect(screen.getByText("默认")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText("默认")).toBeNull();
  });

  it("lists notices in push order with their tones, roles and buttons", () => {
    const { api, seen } = renderCenter();
    const onClick = vi.fn();
    act(() => {
      api().success("成功了");
      api().error("失败了");
      api().push("可撤销", { action: { label: "撤销", onClick } });
    });
    const items = document.querySelectorAll(".toast-viewport > .toast-item");
    expect(Array.from(items, (item) => item.getAttribute("data-tone"))).toEqual([
      "success",
      "danger",
      "neutral",
    ]);
    // The viewport is the one live region: the items are not live regions made with their text.
    expect(liveRegion()).toBe(screen.getByRole("region", { name: "通知" }));
    expect(liveRegion()).toHaveClass("toast-viewport");
    expect(items[0].querySelector(".toast-message")).toHaveTextContent("成功了");
    expect(items[0].querySelector(".toast-action")).toBeNull();
    const close = items[0].querySelector(".toast-close")!;
    expect(close).toHaveAttribute("aria-label", "关闭");
    expect(close).toHaveTextContent("×");
    // The interface stays one object however the list changes.
    expect(seen.size).toBe(1);
  });

  it("closes at once by the close button or the action, and the timer no longer acts", async () => {
    vi.useFakeTimers();
    const { api } = renderCenter();
    const onClick = vi.fn();
    act(() => {
      api().push("关掉我");
      api().push("动作", { action: { label: "重试", onClick } });
    });
    fireEvent.click(screen.getByText("关掉我").parentElement!.querySelector(".toast-close")!);
    expect(screen.queryByText("关掉我")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("动作")).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
    expect(liveRegion()).toBeEmptyDOMElement();
  });

  it("speaks through one live region that exists before the first notice and follows an open modal panel", async () => {
    function Screen() {
      const toast = useToast();
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>打开</button>
          <Dialog open={open} onOpenChange={setOpen}>
            <DialogTitle>面板</DialogTitle>
            <button onClick={() => toast.push("面板里的通知", { action: { label: "撤销" } })}>
              通知
            </button>
          </Dialog>
        </>
      );
    }
    const user = userEvent.setup();
    render(
      <ToastCenter>
        <Screen />
      </ToastCenter>,
    );
    const region = liveRegion();
    expect(region).toBeEmptyDOMElement();

    await user.click(screen.getByRole("button", { name: "打开" }));
    const panel = screen.getByRole("dialog", { name: "面板" });
    // The same region, now inside the panel that hides everything else.
    expect(liveRegion()).toBe(region);
    expect(panel).toContainElement(region);
    await user.click(screen.getByRole("button", { name: "通知" }));
    expect(region).toHaveTextContent("面板里的通知");
    // The notice's buttons are inside the panel, so Tab reaches them.
    await user.tab();
    expect(screen.getByRole("button", { name: "撤销" })).toHaveFocus();

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(liveRegion()).toBe(region);
    expect(region).toHaveTextContent("面板里的通知");
    expect(screen.getByText("面板里的通知")).toBeVisible();
  });

  it("a notice that goes under the focus hands it to the control before it in the panel", () => {
    vi.useFakeTimers();
    function Screen() {
      const toast = useToast();
      return (
        <Dialog open onOpenChange={() => undefined}>
          <DialogTitle>面板</DialogTitle>
          <input aria-label="备注" />
          <button onClick={() => toast.push("已保存")}>保存</button>
        </Dialog>
      );
    }
    render(
      <ToastCenter>
        <Screen />
      </ToastCenter>,
    );
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    const [older, newer] = screen.getAllByRole("button", { name: "关闭" });
    act(() => newer.focus());
    // The older notice goes first: the focus stays where it is.
    act(() => vi.advanceTimersByTime(1600));
    expect(newer).toHaveFocus();
    expect(older).not.toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByRole("button", { name: "保存" })).toHaveFocus();
  });
});
