import type { LedgerRow, OpStatus } from "../core/records";
import { OutboxError, StaleEditError, type Outbox, type SettleResult } from "../core/sync";
import { sameJson } from "../core/sync/outbox";
import { intendedRow } from "../core/sync/queueState";

/**
 * What an outbox must do, as one table that runs against the native outbox
 * (the real host, in the property tests' directory) and the in-memory one
 * of the browser preview: both must decide every case alike.
 */
const BASE: LedgerRow = {
  id: "A",
  bizNo: "202610-001",
  company: "甲公司",
  owner: "O",
  note: "N",
  version: "1",
} as unknown as LedgerRow;

/** An entry the case made, by the name it gave it. */
type Ref = string;

type Listed = {
  id: string;
  status?: OpStatus;
  retry?: number;
  sent?: boolean;
  baseV?: string;
  fields?: Partial<LedgerRow>;
  base?: Partial<LedgerRow>;
};

export type CaseStep =
  | {
      do: "enqueue";
      user?: string;
      id?: string;
      fields: Partial<LedgerRow>;
      base?: LedgerRow;
      onto: Ref | null | number;
      as?: Ref;
      expect: "new" | "joined" | "stale" | "content";
    }
  | { do: "mark"; seq: Ref | number; status: OpStatus; retry: number; expect: boolean }
  | { do: "markSent"; seq: Ref | number; sent: boolean; expect: boolean }
  | {
      do: "settle";
      seq: Ref | number;
      payload: "intended" | LedgerRow | null;
      version: string | null;
      expect: SettleResult;
      /** The next entry, marked as sent in the same write; `expectSent` its answer. */
      thenSent?: Ref | number;
      expectSent?: boolean;
    }
  | { do: "discard"; seq: Ref; shown: "intended" | LedgerRow; expect: "done" | "stale" }
  | { do: "list"; user?: string; expect: Listed[] };

export interface OutboxCase {
  name: string;
  steps: CaseStep[];
}

const edit = (fields: Partial<LedgerRow>, onto: Ref | null, as?: Ref): CaseStep => ({
  do: "enqueue",
  fields,
  onto,
  as,
  expect: onto === null ? "new" : "joined",
});

export const OUTBOX_CASES: OutboxCase[] = [
  {
    name: "an edit joins the row's entry onto which it was built, a later value winning",
    steps: [
      edit({ owner: "X" }, null, "a"),
      edit({ note: "Y" }, "a"),
      edit({ owner: "Z" }, "a"),
      {
        do: "list",
        expect: [{ id: "A", status: "pending", baseV: "1", fields: { owner: "Z", note: "Y" } }],
      },
    ],
  },
  {
    name: "an edit built on another entry than the outbox holds is refused",
    steps: [
      edit({ owner: "X" }, null, "a"),
      { do: "enqueue", fields: { note: "Y" }, onto: null, expect: "stale" },
      { do: "enqueue", fields: { note: "Y" }, onto: 999_999, expect: "stale" },
      { do: "list", expect: [{ id: "A", fields: { owner: "X" } }] },
    ],
  },
  {
    name: "an edit wakes an entry set aside and starts its count again; a conflict stays one",
    steps: [
      edit({ owner: "X" }, null, "a"),
      { do: "mark", seq: "a", status: "stuck", retry: 10, expect: true },
      edit({ note: "Y" }, "a"),
      { do: "list", expect: [{ id: "A", status: "pending", retry: 0 }] },
      { do: "mark", seq: "a", status: "conflict", retry: 0, expect: true },
      edit({ note: "Z" }, "a"),
      { do: "list", expect: [{ id: "A", status: "conflict", fields: { owner: "X", note: "Z" } }] },
    ],
  },
  {
    name: "a commit of what the entry holds removes it",
    steps: [
      edit({ owner: "X" }, null, "a"),
      { do: "markSent", seq: "a", sent: true, expect: true },
      { do: "settle", seq: "a", payload: "intended", version: "2", expect: "removed" },
      { do: "list", expect: [] },
      { do: "settle", seq: "a", payload: "intended", version: "2", expect: "missing" },
    ],
  },
  {
    name: "a commit settles with the next entry marked as sent in the same write",
    steps: [
      edit({ owner: "X" }, null, "a"),
      {
        do: "enqueue",
        id: "B",
        base: { ...BASE, id: "B" },
        fields: { owner: "Y" },
        onto: null,
        as: "b",
        expect: "new",
      },
      { do: "markSent", seq: "a", sent: true, expect: true },
      {
        do: "settle",
        seq: "a",
        payload: "intended",
        version: "2",
        thenSent: "b",
        expect: "removed",
        expectSent: true,
      },
      { do: "list", expect: [{ id: "B", sent: true }] },
      {
        do: "settle",
        seq: "a",
        payload: "intended",
        version: "2",
        thenSent: 999_999,
        expect: "missing",
        expectSent: false,
      },
    ],
  },
  {
    name: "an edit joined during the commit keeps the entry, rebased on the row sent at its version",
    steps: [
      edit({ owner: "X" }, null, "a"),
      { do: "markSent", seq: "a", sent: true, expect: true },
      edit({ note: "Y" }, "a"),
      {
        do: "settle",
        seq: "a",
        payload: { ...BASE, owner: "X" },
        version: "2",
        expect: "kept",
      },
      {
        do: "list",
        expect: [
          {
            id: "A",
            status: "pending",
            sent: false,
            baseV: "2",
            base: { owner: "X", note: "N" },
            fields: { owner: "X", note: "Y" },
          },
        ],
      },
    ],
  },
  {
    name: "without a version a kept entry keeps its base and may still be on the server",
    steps: [
      edit({ owner: "X" }, null, "a"),
      { do: "markSent", seq: "a", sent: true, expect: true },
      edit({ note: "Y" }, "a"),
      { do: "settle", seq: "a", payload: { ...BASE, owner: "X" }, version: null, expect: "kept" },
      { do: "list", expect: [{ id: "A", sent: true, baseV: "1", base: { owner: "O" } }] },
    ],
  },
  {
    name: "the sent mark is cleared when a failure proves the request never arrived",
    steps: [
      edit({ owner: "X" }, null, "a"),
      { do: "markSent", seq: "a", sent: true, expect: true },
      { do: "markSent", seq: "a", sent: false, expect: true },
      { do: "list", expect: [{ id: "A", sent: false }] },
      { do: "markSent", seq: 999_999, sent: true, expect: false },
      { do: "mark", seq: 999_999, status: "pending", retry: 0, expect: false },
    ],
  },
  {
    name: "a discard drops the entry only while it holds what the agent saw",
    steps: [
      edit({ owner: "X" }, null, "a"),
      { do: "discard", seq: "a", shown: { ...BASE, owner: "other" }, expect: "stale" },
      { do: "list", expect: [{ id: "A" }] },
      { do: "discard", seq: "a", shown: "intended", expect: "done" },
      { do: "list", expect: [] },
    ],
  },
  {
    name: "text with a lone surrogate is refused as unstorable",
    steps: [
      { do: "enqueue", fields: { note: "坏\uD800" }, onto: null, expect: "content" },
      { do: "list", expect: [] },
    ],
  },
  {
    name: "each agent has an outbox of their own",
    steps: [
      edit({ owner: "X" }, null, "a"),
      { do: "enqueue", user: "u2", fields: { owner: "Y" }, onto: "a", expect: "stale" },
      { do: "enqueue", user: "u2", fields: { owner: "Y" }, onto: null, as: "b", expect: "new" },
      { do: "list", user: "u2", expect: [{ id: "A", fields: { owner: "Y" } }] },
      { do: "list", expect: [{ id: "A", fields: { owner: "X" } }] },
    ],
  },
];

/** Runs one case; every mismatch is a line of the answer. */
export async function runOutboxCase(outbox: Outbox, steps: CaseStep[]): Promise<string[]> {
  const named = new Map<Ref, number>();
  const problems: string[] = [];
  const seqOf = (ref: Ref | number | null) =>
    typeof ref === "number" ? ref : ref === null ? null : (named.get(ref) ?? -1);
  const held = async (user: string, seq: number) =>
    (await outbox.list(user)).entries.find((e) => e.seq === seq);
  for (const [i, step] of steps.entries()) {
    const at = `step ${i} ${step.do}`;
    switch (step.do) {
      case "enqueue": {
        const user = step.user ?? "u1";
        const onto = seqOf(step.onto);
        let got: string;
        let seq: number | null = null;
        try {
          seq = await outbox.enqueue(user, () => ({
            id: step.id ?? "A",
            base: step.base ?? BASE,
            baseV: (step.base ?? BASE).version,
            fields: step.fields,
            onto,
          }));
          got = seq === onto ? "joined" : "new";
        } catch (err) {
          got =
            err instanceof StaleEditError
              ? "stale"
              : err instanceof OutboxError
                ? err.kind
                : String(err);
        }
        if (got !== step.expect) problems.push(`${at}: ${got}, not ${step.expect}`);
        if (step.as && seq !== null) named.set(step.as, seq);
        break;
      }
      case "mark": {
        const got = await outbox.mark(seqOf(step.seq)!, step.status, step.retry);
        if (got !== step.expect) problems.push(`${at}: ${got}`);
        break;
      }
      case "markSent": {
        const got = await outbox.markSent(seqOf(step.seq)!, step.sent);
        if (got !== step.expect) problems.push(`${at}: ${got}`);
        break;
      }
      case "settle": {
        const seq = seqOf(step.seq)!;
        const entry = await held("u1", seq);
        const payload =
          step.payload === "intended" ? entry && intendedRow(entry) : (step.payload ?? undefined);
        if (step.thenSent === undefined) {
          const got = await outbox.settleCommit(seq, payload, step.version);
          if (got !== step.expect) problems.push(`${at}: ${got}, not ${step.expect}`);
          break;
        }
        const next = seqOf(step.thenSent)!;
        const got = await outbox.settleCommitThenSend(seq, payload, step.version, next);
        if (got.settled !== step.expect || got.sent !== step.expectSent) {
          problems.push(`${at}: ${JSON.stringify(got)}, not ${step.expect} ${step.expectSent}`);
        }
        break;
      }
      case "discard": {
        const seq = seqOf(step.seq)!;
        const entry = await held("u1", seq);
        const shown = step.shown === "intended" ? entry && intendedRow(entry) : step.shown;
        let got = "done";
        try {
          await outbox.discard(seq, () => shown);
        } catch (err) {
          got = err instanceof StaleEditError ? "stale" : String(err);
        }
        if (got !== step.expect) problems.push(`${at}: ${got}, not ${step.expect}`);
        break;
      }
      case "list": {
        const { entries } = await outbox.list(step.user ?? "u1");
        const got = entries.map((e) => {
          const shape: Record<string, unknown> = {};
          const want = step.expect[entries.indexOf(e)] ?? {};
          for (const key of Object.keys(want) as (keyof Listed)[]) {
            if (key === "base") {
              const base: Record<string, unknown> = {};
              for (const k of Object.keys(want.base ?? {})) {
                base[k] = (e.base as unknown as Record<string, unknown>)?.[k];
              }
              shape.base = base;
            } else shape[key] = e[key];
          }
          return shape;
        });
        if (!sameJson(got, step.expect)) {
          problems.push(`${at}: ${JSON.stringify(got)}, not ${JSON.stringify(step.expect)}`);
        }
        break;
      }
    }
  }
  return problems;
}
