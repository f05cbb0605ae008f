// Values the user has just set (a volume slider under the finger) shown
// ahead of the node's confirmation. A pushed snapshot that still carries the
// old value does not pull the slider back: the local value stays until a push
// agrees with it, or until it has been left alone long enough that the node's
// value must be the truth (another client changed it, or the change failed).

export interface PendingEntry {
  value: number;
  // When the user last moved it (ms, the caller's clock).
  touchedAt: number;
  // A request is in flight or waiting in the debounce.
  sending: boolean;
}

export const HOLD_MS = 3000;
const EPSILON = 0.005;

export class Optimistic {
  private entries = new Map<string, PendingEntry>();
  private listeners = new Set<() => void>();

  constructor(private readonly now: () => number) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed() {
    for (const fn of this.listeners) fn();
  }

  set(key: string, value: number) {
    this.entries.set(key, { value, touchedAt: this.now(), sending: true });
    this.changed();
  }

  // The request carrying the value finished; ok false drops the local value
  // at once so the node's value shows again.
  sent(key: string, value: number, ok: boolean) {
    const e = this.entries.get(key);
    if (!e || e.value !== value) return; // a newer value is on its way
    if (!ok) this.entries.delete(key);
    else e.sending = false;
    this.changed();
  }

  // What to show for key, given the node's value in the latest snapshot.
  value(key: string, server: number): number {
    const e = this.entries.get(key);
    return e ? e.value : server;
  }

  // Called with every pushed snapshot: drops local values the node now
  // agrees with, and those left alone past the hold time.
  reconcile(server: (key: string) => number | undefined) {
    let dirty = false;
    const t = this.now();
    for (const [key, e] of this.entries) {
      const s = server(key);
      const agrees = s !== undefined && Math.abs(s - e.value) < EPSILON;
      const expired = !e.sending && t - e.touchedAt > HOLD_MS;
      if ((agrees && !e.sending) || expired || s === undefined) {
        this.entries.delete(key);
        dirty = true;
      }
    }
    if (dirty) this.changed();
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }
}

// Calls send with the last value given once the input has been still for
// delayMs, and at least every maxWaitMs while it keeps moving, so the rooms
// follow a long drag rather than jumping at its end.
export class Debouncer<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private firstAt = 0;
  private last: T | undefined;

  constructor(
    private readonly send: (v: T) => void,
    private readonly delayMs: number,
    private readonly maxWaitMs: number,
    private readonly now: () => number,
  ) {}

  push(v: T) {
    this.last = v;
    const t = this.now();
    if (this.timer === null) this.firstAt = t;
    else clearTimeout(this.timer);
    const wait = Math.max(0, Math.min(this.delayMs, this.firstAt + this.maxWaitMs - t));
    this.timer = setTimeout(() => this.flush(), wait);
  }

  flush() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.last !== undefined) {
      const v = this.last;
      this.last = undefined;
      this.send(v);
    }
  }
}

// Sends values one request at a time. A value given while a request is in
// flight waits for it, replacing any value already waiting: two requests in
// flight at once could reach the node in either order and leave it on the
// older value, which the page would then jump back to.
export class Serial<T> {
  private busy = false;
  private waiting: { value: T } | null = null;

  // send's promise must settle; its outcome is the caller's to handle.
  constructor(private readonly send: (v: T) => Promise<unknown>) {}

  push(v: T) {
    if (this.busy) {
      this.waiting = { value: v };
      return;
    }
    this.busy = true;
    const done = () => {
      this.busy = false;
      const w = this.waiting;
      this.waiting = null;
      if (w) this.push(w.value);
    };
    this.send(v).then(done, done);
  }
}
