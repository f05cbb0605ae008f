import { describe, expect, it, vi } from 'vitest';
import { buildFolders, displayTitle, filesBelow, scanText, watchScan } from './library';
import { visibleRange } from './range';
import type { LibraryProgress, MediaFile, StatusResp } from './types';

const f = (path: string, extra: Partial<MediaFile> = {}): MediaFile => ({
  path,
  name: path.slice(path.lastIndexOf('/') + 1),
  sizeBytes: 1,
  modTime: 0,
  ...extra,
});

describe('folders', () => {
  const tree = buildFolders([
    f('b.wav'),
    f('Albums/Two/10 ten.flac'),
    f('Albums/Two/2 two.flac'),
    f('Albums/One/a.mp3'),
    f('/etc/passwd'),
    f(''),
  ]);
  it('nests files under their folders with counts, in natural order', () => {
    expect(tree.get('')!.folders).toEqual(['Albums']);
    expect(tree.get('')!.files.map((x) => x.path)).toEqual(['b.wav']);
    expect(tree.get('')!.trackCount).toBe(4);
    expect(tree.get('Albums')!.folders).toEqual(['Albums/One', 'Albums/Two']);
    expect(tree.get('Albums/Two')!.files.map((x) => x.name)).toEqual(['2 two.flac', '10 ten.flac']);
    expect(tree.get('Albums')!.trackCount).toBe(3);
  });
  it('plays a folder as everything below it', () => {
    expect(filesBelow(tree, 'Albums').map((x) => x.path)).toEqual([
      'Albums/One/a.mp3',
      'Albums/Two/2 two.flac',
      'Albums/Two/10 ten.flac',
    ]);
    expect(filesBelow(tree, 'missing')).toEqual([]);
  });
  it('titles a track by its tag, else by its file name', () => {
    expect(displayTitle(f('x/Song.flac', { title: ' Tagged ' }))).toBe('Tagged');
    expect(displayTitle(f('x/Song.flac'))).toBe('Song');
  });
  it('builds a hundred thousand tracks', () => {
    const many = Array.from({ length: 100_000 }, (_, i) => f(`Artist ${i % 500}/Album ${i % 7}/t${i}.flac`));
    const t = buildFolders(many);
    expect(t.get('')!.trackCount).toBe(100_000);
    expect(t.get('')!.folders).toHaveLength(500);
  });
});

describe('visibleRange', () => {
  it.each([
    [0, 600, 50, 1000, 2, [0, 15]],
    [5000, 600, 50, 1000, 2, [98, 115]],
    [49990, 600, 50, 1000, 2, [997, 1000]],
    [0, 600, 50, 0, 2, [0, 0]],
    [-100, 600, 50, 3, 2, [0, 3]],
  ])('scroll %s viewport %s row %s count %s', (s, v, r, c, o, want) => {
    expect(visibleRange(s, v, r, c, o)).toEqual(want);
  });
});

describe('first scan progress', () => {
  const status = (library?: LibraryProgress): StatusResp => ({ id: 'a', name: 'A', role: 'solo', groupId: 'a', library });
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('polls while the scan runs, then asks for the list again once it is done', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const answers = [
        () => Promise.resolve(status({ ready: false, seen: 10, indexed: 4, scans: 0 })),
        () => Promise.reject(new Error('network')),
        () => Promise.resolve(status({ ready: false, seen: 2000, indexed: 1500, scans: 0 })),
        () => Promise.resolve(status({ ready: true, seen: 2500, indexed: 2500, scans: 1 })),
      ];
      let calls = 0;
      const seen: (LibraryProgress | null)[] = [];
      let ready = 0;
      watchScan(
        () => answers[calls++](),
        (p) => seen.push(p),
        () => ready++,
        1000,
      );
      await vi.advanceTimersByTimeAsync(0);
      expect(seen).toEqual([{ ready: false, seen: 10, indexed: 4, scans: 0 }]);
      await vi.advanceTimersByTimeAsync(1000); // the failed poll
      expect(calls).toBe(2);
      await vi.advanceTimersByTimeAsync(1999); // retried after twice the pause
      expect(calls).toBe(2);
      await vi.advanceTimersByTimeAsync(1);
      expect(seen[seen.length - 1]).toEqual({ ready: false, seen: 2000, indexed: 1500, scans: 0 });
      await vi.advanceTimersByTimeAsync(1000);
      expect(seen[seen.length - 1]).toBeNull();
      expect(ready).toBe(1);
      await vi.advanceTimersByTimeAsync(10000);
      expect(calls).toBe(4); // nothing more to follow
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows nothing and reloads nothing for a library that is ready or not indexed', async () => {
    for (const lp of [undefined, { ready: true, seen: 5, indexed: 5, scans: 3 }]) {
      const seen: (LibraryProgress | null)[] = [];
      let ready = 0;
      watchScan(() => Promise.resolve(status(lp)), (p) => seen.push(p), () => ready++);
      await flush();
      expect(seen).toEqual([null]);
      expect(ready).toBe(0);
    }
  });

  it('stops polling when stopped', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      let calls = 0;
      const stop = watchScan(() => (calls++, Promise.resolve(status({ ready: false, seen: 1, indexed: 0, scans: 0 }))), () => {}, () => {}, 1000);
      await vi.advanceTimersByTimeAsync(0);
      stop();
      await vi.advanceTimersByTimeAsync(5000);
      expect(calls).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('says how far it has come', () => {
    expect(scanText({ ready: false, seen: 12345, indexed: 6000, scans: 0 })).toBe('Indexing the library: 12,345 files found, 6,000 read');
  });
});
