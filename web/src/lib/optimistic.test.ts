import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Debouncer, HOLD_MS, Optimistic, Serial } from './optimistic';

describe('Optimistic', () => {
  let t = 0;
  const o = () => new Optimistic(() => t);
  beforeEach(() => (t = 1000));

  it('shows the local value through stale pushes until the node agrees', () => {
    const v = o();
    v.set('k', 0.8);
    expect(v.value('k', 0.2)).toBe(0.8);
    v.reconcile(() => 0.2); // a push taken before the request landed
    expect(v.value('k', 0.2)).toBe(0.8);
    v.sent('k', 0.8, true);
    t += 500;
    v.reconcile(() => 0.2); // still old, within the hold time: no jump back
    expect(v.value('k', 0.2)).toBe(0.8);
    v.reconcile(() => 0.8);
    expect(v.has('k')).toBe(false);
    expect(v.value('k', 0.8)).toBe(0.8);
  });

  it('gives way to the node once left alone past the hold time', () => {
    const v = o();
    v.set('k', 0.8);
    v.sent('k', 0.8, true);
    t += HOLD_MS + 1;
    v.reconcile(() => 0.3); // another client moved it meanwhile
    expect(v.value('k', 0.3)).toBe(0.3);
  });

  it('holds while a request is still in flight, however long', () => {
    const v = o();
    v.set('k', 0.8);
    t += HOLD_MS * 3;
    v.reconcile(() => 0.2);
    expect(v.value('k', 0.2)).toBe(0.8);
  });

  it('drops the local value at once when the request failed, but not for an outdated one', () => {
    const v = o();
    v.set('k', 0.4);
    v.set('k', 0.6);
    v.sent('k', 0.4, false); // the answer to an older value
    expect(v.value('k', 0.1)).toBe(0.6);
    v.sent('k', 0.6, false);
    expect(v.value('k', 0.1)).toBe(0.1);
  });

  it('forgets a room that left the snapshot and tells listeners', () => {
    const v = o();
    const seen = vi.fn();
    v.subscribe(seen);
    v.set('k', 0.5);
    v.reconcile(() => undefined);
    expect(v.has('k')).toBe(false);
    expect(seen).toHaveBeenCalledTimes(2);
  });
});

describe('Debouncer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends the last value once input rests, and during a long drag at least every maxWait', () => {
    const sent: number[] = [];
    const d = new Debouncer<number>((v) => sent.push(v), 100, 300, () => Date.now());
    d.push(1);
    vi.advanceTimersByTime(50);
    d.push(2);
    vi.advanceTimersByTime(99);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([2]);
    // a drag that never rests for 100 ms
    for (let i = 0; i < 20; i++) {
      d.push(10 + i);
      vi.advanceTimersByTime(40);
    }
    expect(sent.length).toBeGreaterThanOrEqual(3);
    expect(sent.length).toBeLessThanOrEqual(5);
    vi.advanceTimersByTime(1000);
    expect(sent[sent.length - 1]).toBe(29);
  });
});

describe('Serial', () => {
  it('keeps one request in flight and sends only the newest waiting value after it, even after a failure', async () => {
    const sent: number[] = [];
    const settle: ((ok: boolean) => void)[] = [];
    const s = new Serial<number>(
      (v) =>
        new Promise((resolve, reject) => {
          sent.push(v);
          settle.push((ok) => (ok ? resolve(undefined) : reject(new Error('refused'))));
        }),
    );
    s.push(1);
    s.push(2);
    s.push(3);
    expect(sent).toEqual([1]);
    settle[0](false);
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual([1, 3]);
    settle[1](true);
    await Promise.resolve();
    await Promise.resolve();
    s.push(4);
    expect(sent).toEqual([1, 3, 4]);
  });
});
