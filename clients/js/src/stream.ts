/**
 * Messages of one request as they arrive: iterate with `for await`, which ends with the request
 * and throws the error that ended it. Unread messages wait in order; `finished` settles when the
 * request is over, whether or not anyone iterates.
 */
export class MessageStream<T> implements AsyncIterable<T> {
  /** Settles when the request has ended: resolved, or rejected with the error that ended it. */
  readonly finished: Promise<void>;
  private readonly queue: T[] = [];
  private waiting: Array<(result: IteratorResult<T>) => void> = [];
  private failures: Array<(error: unknown) => void> = [];
  private isEnded = false;
  private error: unknown;
  private settle!: (error?: unknown) => void;

  /** @internal */
  constructor(private readonly onReturn?: () => void) {
    this.finished = new Promise<void>((resolve, reject) => {
      this.settle = (error?: unknown) => (error === undefined ? resolve() : reject(error));
    });
    // Iterating reports the failure; an unobserved `finished` must not count as unhandled.
    this.finished.catch(() => undefined);
  }

  /** @internal */
  push(item: T): void {
    if (this.isEnded) return;
    const next = this.waiting.shift();
    this.failures.shift();
    if (next) next({ value: item, done: false });
    else this.queue.push(item);
  }

  /** @internal */
  end(error?: unknown): void {
    if (this.isEnded) return;
    this.isEnded = true;
    this.error = error;
    this.settle(error);
    const waiting = this.waiting;
    const failures = this.failures;
    this.waiting = [];
    this.failures = [];
    waiting.forEach((resolve, i) => (error === undefined ? resolve({ value: undefined, done: true }) : failures[i](error)));
  }

  /** True once the request has ended. */
  get ended(): boolean {
    return this.isEnded;
  }

  /** Every remaining message, once the request has ended. */
  async toArray(): Promise<T[]> {
    const items: T[] = [];
    for await (const item of this) items.push(item);
    return items;
  }

  [Symbol.asyncIterator](): AsyncIterator<T> {
    return {
      next: () => {
        if (this.queue.length > 0) return Promise.resolve({ value: this.queue.shift() as T, done: false });
        if (this.isEnded)
          return this.error === undefined ? Promise.resolve({ value: undefined, done: true }) : Promise.reject(this.error);
        return new Promise<IteratorResult<T>>((resolve, reject) => {
          this.waiting.push(resolve);
          this.failures.push(reject);
        });
      },
      return: () => {
        this.onReturn?.();
        return Promise.resolve({ value: undefined, done: true });
      },
    };
  }
}
