/**
 * Runs tasks one after another within a scope (a ledger row), and scopes
 * side by side. A task starts once the previous one of its scope has ended,
 * however that one ended. This is the order of effects, not queue state:
 * nothing here is shown or stored.
 */
export class ScopedSerial {
  private readonly tails = new Map<string, Promise<unknown>>();

  run<T>(scope: string, task: () => Promise<T>): Promise<T> {
    const previous = this.tails.get(scope) ?? Promise.resolve();
    const next = previous.then(task);
    const tail = next.catch(() => undefined);
    this.tails.set(scope, tail);
    void tail.then(() => {
      if (this.tails.get(scope) === tail) this.tails.delete(scope);
    });
    return next;
  }
}
