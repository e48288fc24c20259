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
  private readonly exited: Promise<void>;
  stderr = "";

  constructor(binary: string) {
    this.child = spawn(binary, [], { stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.on("data", (chunk: Buffer) => {
      this.stderr += chunk.toString();
    });
    createInterface({ input: this.child.stdout }).on("line", (line) => this.answer(line));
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
    if (this.gone) return Promise.reject(new Error("host gone"));
    const id = ++this.next;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  };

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
