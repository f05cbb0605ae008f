// The application's state: the latest snapshot and everything derived from
// it, the connection, the room being looked at, and short messages.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, errorText, makeApi } from './lib/api';
import { Live, wsURL, type ConnState, type SocketLike } from './lib/live';
import { buildModel, pickGroup, type Model } from './lib/model';
import { Debouncer, Optimistic, Serial } from './lib/optimistic';
import type { Snapshot } from './lib/types';

export interface Toast {
  id: number;
  text: string;
  kind: 'error' | 'info';
}

export interface State {
  snapshot: Snapshot | null;
  model: Model;
  receivedAt: number;
  conn: ConnState;
  self: string;
  selected: string; // group ID
  toasts: Toast[];
}

type Listener = () => void;

const MAX_TOASTS = 3;

export class Store {
  state: State = {
    snapshot: null,
    model: buildModel(null),
    receivedAt: 0,
    conn: 'connecting',
    self: '',
    selected: '',
    toasts: [],
  };
  // Calls for the node serving the page go to it directly, once it is known.
  readonly api = makeApi(undefined, () => this.state.self);
  readonly volumes = new Optimistic(() => Date.now());
  private listeners = new Set<Listener>();
  private senders = new Map<string, Debouncer<number>>();
  private live: Live | null = null;
  private toastSeq = 0;
  // The user picked a group; until then the page shows the group of the node
  // serving it.
  private chosen = false;
  private asking = false; // GET /api/status in flight

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<State>) {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  start() {
    this.volumes.subscribe(() => this.set({}));
    this.loadSelf();
    // The rooms are shown from this answer, without waiting for the
    // WebSocket's first push; if it fails the push brings them, and the
    // connection badge tells when that is down too.
    this.api
      .cluster()
      .then((s) => {
        if (!this.state.snapshot) this.applySnapshot(s);
      })
      .catch(() => {});
    this.live = new Live(
      wsURL(location),
      {
        open: (u) => new WebSocket(u) as unknown as SocketLike,
        setTimer: (fn, ms) => setTimeout(fn, ms),
        clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      },
      (s) => this.applySnapshot(s),
      (c) => {
        this.set({ conn: c });
        // The node was not reachable when the page loaded: learn which node
        // this is now that it answers.
        if (c === 'open' && !this.state.self) this.loadSelf();
      },
    );
    this.live.start();
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') this.live?.kick();
    });
    addEventListener('online', () => this.live?.kick());
  }

  private loadSelf() {
    if (this.asking) return;
    this.asking = true;
    this.api
      .status()
      .then((s) => {
        this.set({ self: s.id, selected: pickGroup(this.state.model, s.id, this.state.selected, this.chosen) || s.groupId });
      })
      .catch(() => {})
      .finally(() => (this.asking = false));
  }

  applySnapshot(s: Snapshot) {
    const model = buildModel(s);
    this.volumes.reconcile((id) => model.rooms.find((r) => r.id === id)?.volume);
    const selected = pickGroup(model, this.state.self, this.state.selected, this.chosen);
    this.set({ snapshot: s, model, receivedAt: Date.now(), selected });
  }

  select(groupId: string) {
    this.chosen = true;
    this.set({ selected: groupId });
  }

  toast(text: string, kind: Toast['kind'] = 'error') {
    const id = ++this.toastSeq;
    // The newest few: a burst of failures must not bury the screen.
    this.set({ toasts: [...this.state.toasts.filter((t) => t.text !== text), { id, text, kind }].slice(-MAX_TOASTS) });
    setTimeout(() => this.dismiss(id), kind === 'error' ? 6000 : 3000);
  }

  dismiss(id: number) {
    this.set({ toasts: this.state.toasts.filter((t) => t.id !== id) });
  }

  // Runs an API call and turns its failure into a message; resolves to
  // whether it succeeded.
  async run(p: Promise<unknown>): Promise<boolean> {
    try {
      await p;
      return true;
    } catch (e) {
      this.toast(errorText(e));
      if (!(e instanceof ApiError)) console.warn(e);
      return false;
    }
  }

  // A drag sends a value at most every 400 ms, one request at a time per room.
  setVolume(roomId: string, v: number) {
    this.volumes.set(roomId, v);
    let d = this.senders.get(roomId);
    if (!d) {
      const serial = new Serial<number>((value) => {
        const room = this.state.model.rooms.find((r) => r.id === roomId);
        const call = room?.playerOnly
          ? this.api.patchPlayback(roomId, { volume: value })
          : this.api.patchNode(roomId, { volume: value });
        return this.run(call).then((ok) => this.volumes.sent(roomId, value, ok));
      });
      d = new Debouncer<number>((value) => serial.push(value), 120, 400, () => Date.now());
      this.senders.set(roomId, d);
    }
    d.push(v);
  }

  // Makes a room play with group target ("" plays alone).
  async join(roomId: string, target: string) {
    const room = this.state.model.rooms.find((r) => r.id === roomId);
    if (!room) return;
    if (room.playerOnly) {
      await this.run(this.api.patchPlayback(roomId, { following: target }));
    } else if (!target || target === roomId) {
      await this.run(this.api.unfollow(roomId));
    } else {
      await this.run(this.api.follow(roomId, target));
    }
  }
}

export const store = new Store();

export function useStore(): State {
  const [, force] = useState(0);
  useEffect(() => store.subscribe(() => force((n) => n + 1)), []);
  return store.state;
}

// Re-renders every interval while active, for moving playheads.
export function useTick(ms: number, active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms, active]);
  return now;
}
