// The WebSocket that carries every cluster change. It reconnects by itself
// with a growing pause, and reports whether it is up so the page can say so.
import type { Snapshot } from './types';

export type ConnState = 'connecting' | 'open' | 'down';

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
}

export interface LiveDeps {
  open: (url: string) => SocketLike;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
}

// The pause before reconnect attempt n (0-based): 0.5 s doubling to 8 s.
export function backoffMs(attempt: number): number {
  return Math.min(8000, 500 * 2 ** Math.min(attempt, 5));
}

// Silence this long means the connection is dead even if the socket has not
// noticed: the node pushes at least every 5 s.
export const STALE_MS = 12000;

export function parseEvent(data: unknown): Snapshot | null {
  if (typeof data !== 'string') return null;
  try {
    const ev = JSON.parse(data) as { type?: unknown; data?: unknown };
    if (ev.type !== 'cluster' || typeof ev.data !== 'object' || ev.data === null) return null;
    return ev.data as Snapshot;
  } catch {
    return null;
  }
}

export class Live {
  private sock: SocketLike | null = null;
  private attempt = 0;
  private retry: unknown = null;
  private watchdog: unknown = null;
  private stopped = false;
  state: ConnState = 'connecting';

  constructor(
    private readonly url: string,
    private readonly deps: LiveDeps,
    private readonly onSnapshot: (s: Snapshot) => void,
    private readonly onState: (s: ConnState) => void,
  ) {}

  start() {
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    this.clear();
    this.sock?.close();
    this.sock = null;
  }

  // Try now rather than waiting out the pause (the page became visible, the
  // network came back).
  kick() {
    if (this.stopped || this.state === 'open') return;
    if (this.retry !== null) this.deps.clearTimer(this.retry);
    this.retry = null;
    this.connect();
  }

  private clear() {
    if (this.retry !== null) this.deps.clearTimer(this.retry);
    if (this.watchdog !== null) this.deps.clearTimer(this.watchdog);
    this.retry = this.watchdog = null;
  }

  private setState(s: ConnState) {
    if (this.state === s) return;
    this.state = s;
    this.onState(s);
  }

  private armWatchdog() {
    if (this.watchdog !== null) this.deps.clearTimer(this.watchdog);
    this.watchdog = this.deps.setTimer(() => {
      this.watchdog = null;
      this.sock?.close();
      this.lost();
    }, STALE_MS);
  }

  private connect() {
    if (this.sock) {
      const old = this.sock;
      this.sock = null;
      old.onclose = old.onerror = old.onmessage = old.onopen = null;
      old.close();
    }
    let s: SocketLike;
    try {
      s = this.deps.open(this.url);
    } catch {
      this.lost();
      return;
    }
    this.sock = s;
    s.onopen = () => {
      this.attempt = 0;
      this.setState('open');
      this.armWatchdog();
    };
    s.onmessage = (ev) => {
      this.armWatchdog();
      const snap = parseEvent(ev.data);
      if (snap) this.onSnapshot(snap);
    };
    s.onclose = s.onerror = () => {
      if (this.sock === s) this.lost();
    };
  }

  private lost() {
    if (this.sock) {
      const old = this.sock;
      this.sock = null;
      old.onclose = old.onerror = old.onmessage = old.onopen = null;
      old.close();
    }
    this.clear();
    if (this.stopped) return;
    this.setState('down');
    this.retry = this.deps.setTimer(() => {
      this.retry = null;
      this.connect();
    }, backoffMs(this.attempt++));
  }
}

export function wsURL(loc: { protocol: string; host: string }): string {
  return `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${loc.host}/api/ws`;
}
