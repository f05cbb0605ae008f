import { describe, expect, it } from 'vitest';
import { buildFolders, displayTitle, filesBelow } from './library';
import { visibleRange } from './range';
import type { MediaFile } from './types';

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
