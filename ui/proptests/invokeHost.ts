import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createInterface } from "node:readline";

/**
 * The real host's command router in a `vqr-invoke` process: one JSON request
 * per line in, one reply line per request out, in any order. A reply "err"
 * rejects with its text. Requests made after the process was stopped, or
 * left unanswered when it went, reject as a dead host's would.
 */
export class InvokeHost {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly waiting = new Map<
    number,
    { resolve(v: unknown): void; reject(e: Error): void }
  >();
  private next = 0;
  private gone = false;
  /** Commands whose next calls fail before they reach the process, and how many. */
  private readonly failing = new Map<string, number>();
  /** The process is killed right after the request that brings this to 0. */
  private killIn = 0;
  private readonly exited: Promise<void>;
  stderr = "";

  /** `dataHome` stands for XDG_DATA_HOME: the host keeps its outbox in its folder there. */
  constructor(binary: string, dataHome: string) {
    this.child = spawn(binary, [], {
      stdio: ["pipe", "pipe", "pipe"],
      env: { ...process.env, XDG_DATA_HOME: dataHome },
    });
    this.child.stderr.on("data", (chunk: Buffer) => {
      this.stderr += chunk.toString();
    });
    createInterface({ input: this.child.stdout }).on("line", (line) => this.answer(line));
    // A write that races a kill fails with EPIPE; its request is rejected
    // with the others when the process is gone, as a dead host's would be.
    this.child.stdin.on("error", () => {});
    this.exited = new Promise((resolve) => {
      this.child.on("close", () => {
        this.gone = true;
        for (const { reject } of this.waiting.values()) reject(new Error("host gone"));
        this.waiting.clear();
        resolve();
      });
    });
  }

  invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    if (this.gone || this.child.killed) return Promise.reject(new Error("host gone"));
    const failures = this.failing.get(cmd) ?? 0;
    if (failures > 0) {
      this.failing.set(cmd, failures - 1);
      return Promise.reject(new Error(`${cmd} failed`));
    }
    const id = ++this.next;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      if (this.killIn > 0 && --this.killIn === 0) this.kill();
    });
  };

  /** The next `times` calls of `cmd` fail as a host that could not answer them would. */
  failNext(cmd: string, times = 1): void {
    this.failing.set(cmd, (this.failing.get(cmd) ?? 0) + times);
  }

  /**
   * Kills the process the moment the `calls`-th request from now is written:
   * that request may or may not have been carried out, as in a crash.
   */
  killAfter(calls: number): void {
    this.killIn = calls;
  }

  /** Kills the process at once, with whatever it was doing. */
  kill(): void {
    this.killIn = 0;
    if (!this.gone) this.child.kill("SIGKILL");
  }

  /** Ends the process the way closing the application does, once every reply is out. */
  async stop(): Promise<void> {
    if (!this.gone) this.child.stdin.end();
    await this.exited;
  }

  private answer(line: string): void {
    const reply = JSON.parse(line) as { id: number; ok?: unknown; err?: string };
    const request = this.waiting.get(reply.id);
    if (!request) return;
    this.waiting.delete(reply.id);
    if ("err" in reply) request.reject(new Error(reply.err));
    else request.resolve(reply.ok);
  }
}
