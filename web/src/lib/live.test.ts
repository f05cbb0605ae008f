import { describe, expect, it } from 'vitest';
import { Live, STALE_MS, backoffMs, parseEvent, type ConnState, type SocketLike } from './live';
import type { Snapshot } from './types';

// Sockets and timers the test drives by hand.
function harness() {
  const sockets: (SocketLike & { closed: boolean })[] = [];
  let timers: { fn: () => void; at: number; id: number }[] = [];
  let now = 0;
  let seq = 0;
  const states: ConnState[] = [];
  const snaps: Snapshot[] = [];
  const live = new Live(
    'ws://x/api/ws',
    {
      open: () => {
        const s = { onopen: null, onmessage: null, onclose: null, onerror: null, closed: false, close() { this.closed = true; } };
        sockets.push(s);
        return s;
      },
      setTimer: (fn, ms) => {
        timers.push({ fn, at: now + ms, id: ++seq });
        return seq;
      },
      clearTimer: (id) => {
        timers = timers.filter((t) => t.id !== id);
      },
    },
    (s) => snaps.push(s),
    (s) => states.push(s),
  );
  const advance = (ms: number) => {
    now += ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= now).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers = timers.filter((t) => t !== due);
      due.fn();
    }
  };
  return { live, sockets, states, snaps, advance };
}

const msg = (data: unknown) => ({ data: JSON.stringify(data) });

describe('Live', () => {
  it('passes cluster events on and ignores anything else', () => {
    const h = harness();
    h.live.start();
    h.sockets[0].onopen!({});
    h.sockets[0].onmessage!(msg({ type: 'cluster', data: { nodes: [], groups: [] } }));
    h.sockets[0].onmessage!(msg({ type: 'other', data: {} }));
    h.sockets[0].onmessage!({ data: 'not json' });
    expect(h.snaps).toHaveLength(1);
    expect(h.states).toEqual(['open']);
  });

  it('reconnects after a drop with a growing pause, and resets it once connected', () => {
    const h = harness();
    h.live.start();
    h.sockets[0].onclose!({});
    expect(h.states).toEqual(['down']);
    h.advance(backoffMs(0) - 1);
    expect(h.sockets).toHaveLength(1);
    h.advance(1);
    expect(h.sockets).toHaveLength(2);
    h.sockets[1].onerror!({});
    h.advance(backoffMs(0));
    expect(h.sockets).toHaveLength(2); // the second pause is longer
    h.advance(backoffMs(1) - backoffMs(0));
    expect(h.sockets).toHaveLength(3);
    h.sockets[2].onopen!({});
    expect(h.states).toEqual(['down', 'open']);
    h.sockets[2].onclose!({});
    h.advance(backoffMs(0));
    expect(h.sockets).toHaveLength(4);
  });

  it('treats a silent connection as dead and reconnects', () => {
    const h = harness();
    h.live.start();
    h.sockets[0].onopen!({});
    h.advance(STALE_MS - 1);
    h.sockets[0].onmessage!(msg({ type: 'cluster', data: {} }));
    h.advance(STALE_MS - 1);
    expect(h.states).toEqual(['open']);
    h.advance(1);
    expect(h.states).toEqual(['open', 'down']);
    expect(h.sockets[0].closed).toBe(true);
    h.advance(backoffMs(0));
    expect(h.sockets).toHaveLength(2);
  });

  it('stays stopped after stop, and a late event of an old socket changes nothing', () => {
    const h = harness();
    h.live.start();
    const old = h.sockets[0];
    const onclose = old.onclose!;
    h.live.stop();
    onclose({});
    h.advance(60000);
    expect(h.sockets).toHaveLength(1);
    expect(h.states).toEqual([]);
  });

  it('caps the pause', () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(backoffMs)).toEqual([500, 1000, 2000, 4000, 8000, 8000, 8000]);
    expect(parseEvent(42)).toBeNull();
  });
});
