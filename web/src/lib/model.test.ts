import { describe, expect, it } from 'vitest';
import { A, B, P, group, node, snapshot } from './fixtures';
import { buildModel, formatTime, heldSeek, livePosition, pickGroup, SEEK_HOLD_MS, titleFromURI, trackOf } from './model';

describe('buildModel', () => {
  it('puts each room into the group that lists it, and a master that follows nobody into its own', () => {
    const s = snapshot(
      [
        node(A, { name: 'Kitchen', following: A }),
        node(B, { name: 'Attic', following: A }),
        node(P, { name: 'Porch', playbackNode: true, following: A }),
      ],
      [
        group(A, [A, B, P], { name: 'Kitchen + 2', playback: { state: 'playing', uri: 'file:x.flac', startedAt: 1, positionSec: 3, codec: 'pcm', transport: 'udp' } }),
        group(B, []),
      ],
    );
    const m = buildModel(s);
    expect(m.rooms.map((r) => r.name)).toEqual(['Attic', 'Kitchen', 'Porch']);
    expect(m.groups).toHaveLength(1);
    expect(m.groups[0].rooms.map((r) => r.name)).toEqual(['Attic', 'Kitchen', 'Porch']);
    expect(m.groups[0].playing).toBe(true);
    expect(m.byId.get(B)?.rooms).toEqual([]);
    expect(m.rooms.find((r) => r.id === P)?.playerOnly).toBe(true);
    expect(m.idleRooms).toEqual([]);
  });

  it('keeps a master that is in no member list in its own group, and a driverless speaker apart', () => {
    const m = buildModel(snapshot([node(A), node(P, { playbackNode: true, name: 'Porch' })], [group(A, [])]));
    expect(m.groups.map((g) => g.id)).toEqual([A]);
    expect(m.groups[0].rooms.map((r) => r.id)).toEqual([A]);
    expect(m.idleRooms.map((r) => r.name)).toEqual(['Porch']);
  });

  it('names a room without a name by its short ID, drops dead masters and clamps volumes', () => {
    const m = buildModel(
      snapshot([node(A, { volume: 1.7 }), node(B, { alive: false, name: 'Gone' })], [group(A, [A])]),
    );
    expect(m.rooms.map((r) => [r.name, r.volume])).toEqual([['aaaaaaaa', 1]]);
  });

  it('orders playing groups first and survives an empty or null snapshot', () => {
    const playing = group(B, [B], { name: 'Zeta', playback: { state: 'paused', uri: 'http://r', startedAt: 0, positionSec: 0, codec: '', transport: '' } });
    const m = buildModel(snapshot([node(A), node(B)], [group(A, [A], { name: 'Alpha' }), playing]));
    expect(m.groups.map((g) => g.name)).toEqual(['Zeta', 'Alpha']);
    expect(buildModel(null).rooms).toEqual([]);
    expect(buildModel({ nodes: null, groups: null }).groups).toEqual([]);
  });
});

describe('trackOf', () => {
  const pb = (uri: string, state = 'playing', metadata?: object) =>
    group(A, [A], { playback: { state, uri, startedAt: 0, positionSec: 0, codec: '', transport: '', metadata: metadata as never } });
  it.each([
    ['file:Albums/Blue%20Train/01%20Blue.flac', undefined, '01 Blue'],
    ['calib:click?hz=2&level=0.5', undefined, 'Calibration signal'],
    ['http://radio.example/stream.mp3', undefined, 'stream'],
    ['file:x.flac', { title: 'Real Title', artist: 'Artist' }, 'Real Title'],
  ])('%s gives the title %s', (uri, meta, title) => {
    expect(trackOf(pb(uri, 'playing', meta))?.title).toBe(title);
  });
  it('is null while idle', () => {
    expect(trackOf(pb('file:x.flac', 'idle'))).toBeNull();
  });
  it('shows art when the node says there is some', () => {
    expect(trackOf(pb('file:x.flac', 'playing', { title: 't', hasArt: true }))?.art).toBe(true);
  });
});

describe('playhead', () => {
  it('advances while playing, stands while paused, never passes the end', () => {
    expect(livePosition({ state: 'playing', positionSec: 10 }, 1000, 3500, 0)).toBeCloseTo(12.5);
    expect(livePosition({ state: 'paused', positionSec: 10 }, 1000, 3500, 0)).toBe(10);
    expect(livePosition({ state: 'playing', positionSec: 59 }, 0, 5000, 60)).toBe(60);
    expect(livePosition({ state: 'playing', positionSec: 5 }, 5000, 1000, 0)).toBe(5);
  });
  it.each([
    [0, '0:00'],
    [61.9, '1:01'],
    [3725, '1:02:05'],
    [-3, '0:00'],
    [NaN, '0:00'],
  ])('formats %s as %s', (s, text) => expect(formatTime(s)).toBe(text));
  it('titles from URIs', () => {
    expect(titleFromURI('file:a/b/c.mp3')).toBe('c');
    expect(titleFromURI('file:%zz.mp3')).toBe('%zz');
  });
});

describe('pickGroup', () => {
  // Attic sorts first, so a page that fell back to the first group would
  // show the wrong room on the kitchen's node.
  const rooms = [node(A, { name: 'Kitchen' }), node(B, { name: 'Attic' })];
  const two = buildModel(snapshot(rooms, [group(A, [A], { name: 'Kitchen' }), group(B, [B], { name: 'Attic' })]));
  const joined = buildModel(snapshot(rooms, [group(A, [A, B], { name: 'Kitchen' }), group(B, [], { name: 'Attic' })]));
  it.each([
    ['the serving node’s group over the first one', two, A, '', false, A],
    ['the serving node’s group over one shown before the node was known', two, A, B, false, A],
    ['the group the serving node joined', joined, B, B, false, A],
    ['the user’s pick while it exists', two, A, B, true, B],
    ['the serving node’s group once the pick is gone', joined, A, B, true, A],
    ['the group shown so far while the serving node is unknown', two, '', B, false, B],
    ['the first group while nothing is known', two, '', '', false, B],
  ])('%s', (_, model, self, current, chosen, want) => {
    expect(pickGroup(model, self, current, chosen)).toBe(want);
  });
});

describe('heldSeek', () => {
  const s = { toSec: 120, atMs: 10_000 };
  it.each([
    ['holds the sought position through a push with the old one, advancing while playing', s, 30, true, 10_500, 120.5],
    ['holds it without advancing while paused', s, 30, false, 11_000, 120],
    ['gives way once the node agrees', s, 121, true, 11_000, null],
    ['gives way after the hold time (the seek failed or another page moved it)', s, 30, true, 10_000 + SEEK_HOLD_MS + 1, null],
    ['holds nothing without a seek', null, 30, true, 10_000, null],
  ])('%s', (_, sought, live, playing, now, want) => {
    expect(heldSeek(sought, live, playing, now)).toBe(want);
  });
});
