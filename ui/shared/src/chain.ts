// One request at a time, in order. Answers and moves of an exam go through a
// single chain so the centre never sees two progress writes of one session
// overlap; a job that meets no reply is tried again until it gets one.

export type ChainState = "saved" | "saving" | "retrying";

export interface ChainOptions {
  /** True for a failure without a reply (the job is tried again). */
  isNetworkError(e: unknown): boolean;
  /** A job refused by the server; the chain goes on with the next one. */
  onError?(e: unknown): void;
}

type Job = () => Promise<unknown>;

export class RequestChain {
  private queue: { job: Job; done: () => void }[] = [];
  private running = false;
  private state: ChainState = "saved";
  private listeners = new Set<(s: ChainState) => void>();
  private waiters: (() => void)[] = [];
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private wakeRetry: (() => void) | null = null;
  private stopped = false;

  constructor(private readonly opts: ChainOptions) {}

  /** Queues a job; the promise settles once it has run (or was refused). */
  push(job: Job): Promise<void> {
    return new Promise<void>((resolve) => {
      if (this.stopped) return resolve();
      this.queue.push({ job, done: resolve });
      void this.run();
    });
  }

  /** Jobs queued or running. */
  pending(): number {
    return this.queue.length;
  }

  /** Resolves when every job queued so far (and any queued meanwhile) has run. */
  drain(): Promise<void> {
    if (this.queue.length === 0 || this.stopped) return Promise.resolve();
    return new Promise<void>((resolve) => this.waiters.push(resolve));
  }

  /** Listens to the save state; answers a function that stops listening. */
  onChange(cb: (s: ChainState) => void): () => void {
    this.listeners.add(cb);
    cb(this.state);
    return () => this.listeners.delete(cb);
  }

  /** Cuts a retry wait short (for example when another request got a reply). */
  retryNow(): void {
    if (this.wakeRetry) this.wakeRetry();
  }

  /** Drops every queued job; nothing runs afterwards. */
  stop(): void {
    this.stopped = true;
    this.queue = [];
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.wakeRetry = null;
    this.listeners.clear();
    const waiters = this.waiters;
    this.waiters = [];
    waiters.forEach((w) => w());
  }

  private setState(s: ChainState): void {
    if (s === this.state) return;
    this.state = s;
    this.listeners.forEach((cb) => cb(s));
  }

  private sleep(ms: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const wake = () => {
        if (this.retryTimer) clearTimeout(this.retryTimer);
        this.retryTimer = null;
        this.wakeRetry = null;
        resolve();
      };
      this.wakeRetry = wake;
      this.retryTimer = setTimeout(wake, ms);
    });
  }

  private async run(): Promise<void> {
    if (this.running) return;
    this.running = true;
    while (this.queue.length > 0 && !this.stopped) {
      const head = this.queue[0];
      this.setState("saving");
      let attempt = 0;
      for (;;) {
        try {
          await head.job();
          break;
        } catch (e) {
          if (this.stopped) break;
          if (!this.opts.isNetworkError(e)) {
            this.opts.onError?.(e);
            break;
          }
          attempt += 1;
          this.setState("retrying");
          await this.sleep(Math.min(1000 * 2 ** (attempt - 1), 10000));
          if (this.stopped) break;
          this.setState("saving");
        }
      }
      if (this.stopped) break;
      this.queue.shift();
      head.done();
    }
    this.running = false;
    if (this.stopped) return;
    this.setState("saved");
    const waiters = this.waiters;
    this.waiters = [];
    waiters.forEach((w) => w());
  }
}
