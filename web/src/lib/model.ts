// Turns a cluster snapshot into what the screens show: rooms, and the groups
// that play together. Pure functions, so they are tested without a browser.
import type { GroupView, NodeView, Snapshot, TrackMetadata } from './types';
import { ZERO_ID } from './types';

export interface Room {
  id: string;
  name: string;
  volume: number;
  alive: boolean;
  // Player-only rooms are driven by a master; their settings go through it.
  playerOnly: boolean;
  canPlay: boolean;
  // The group whose audio this room plays, "" when it plays none.
  groupId: string;
  node: NodeView;
}

export interface Group {
  id: string;
  name: string;
  master: string;
  rooms: Room[];
  view: GroupView;
  playing: boolean;
}

export interface Track {
  title: string;
  artist: string;
  album: string;
  durationSec: number;
  art: boolean;
}

export interface Model {
  rooms: Room[];
  // Groups that have at least one room, playing ones first.
  groups: Group[];
  // Every group, by ID, with or without rooms.
  byId: Map<string, Group>;
  // Rooms that play in no group (player-only rooms nobody drives).
  idleRooms: Room[];
}

export function roomName(n: NodeView): string {
  return n.name.trim() || n.id.slice(0, 8);
}

// The group a node belongs to: the one that lists it as a member, else the
// one it masters itself.
function groupOf(n: NodeView, groups: GroupView[]): string {
  for (const g of groups) if (g.members.includes(n.id)) return g.id;
  if (!n.playbackNode && groups.some((g) => g.id === n.id)) return n.id;
  return '';
}

export function buildModel(s: Snapshot | null): Model {
  const nodes = s?.nodes ?? [];
  const views = s?.groups ?? [];
  const rooms: Room[] = nodes
    .filter((n) => n.alive || n.playbackNode)
    .map((n) => ({
      id: n.id,
      name: roomName(n),
      volume: clamp01(n.volume),
      alive: n.alive,
      playerOnly: !!n.playbackNode,
      canPlay: !!n.capabilities?.playback,
      groupId: groupOf(n, views),
      node: n,
    }))
    .sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
  const byId = new Map<string, Group>();
  for (const v of views) {
    byId.set(v.id, {
      id: v.id,
      name: v.name || v.id.slice(0, 8),
      master: v.master,
      rooms: [],
      view: v,
      playing: v.playback.state === 'playing' || v.playback.state === 'paused',
    });
  }
  const idleRooms: Room[] = [];
  for (const r of rooms) {
    const g = r.groupId ? byId.get(r.groupId) : undefined;
    if (g) g.rooms.push(r);
    else idleRooms.push(r);
  }
  const groups = [...byId.values()]
    .filter((g) => g.rooms.length > 0)
    .sort((a, b) => Number(b.playing) - Number(a.playing) || a.name.localeCompare(b.name));
  return { rooms, groups, byId, idleRooms };
}

function clamp01(v: number): number {
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

export function isFollowing(n: NodeView): boolean {
  return !!n.following && n.following !== ZERO_ID && n.following !== n.id;
}

// The last path element of a URI without its extension: the best title a
// track without tags has.
export function titleFromURI(uri: string): string {
  const q = uri.indexOf('?');
  const path = q >= 0 ? uri.slice(0, q) : uri;
  const last = path.slice(path.lastIndexOf('/') + 1).replace(/^file:/, '');
  let name = last;
  try {
    name = decodeURIComponent(last);
  } catch {
    // keep the raw text
  }
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name || uri;
}

export function trackOf(g: GroupView): Track | null {
  const p = g.playback;
  if (p.state === 'idle' || !p.uri) return null;
  const m: TrackMetadata | undefined = p.metadata;
  let title = m?.title?.trim() || '';
  if (!title) {
    if (p.uri.startsWith('calib:')) title = 'Calibration signal';
    else if (p.uri.startsWith('spotify:')) title = 'Spotify Connect';
    else if (p.uri.startsWith('input:')) title = 'Line in';
    else title = titleFromURI(p.uri);
  }
  return {
    title,
    artist: m?.artist ?? '',
    album: m?.album ?? '',
    durationSec: m?.durationSec ?? 0,
    art: !!m?.hasArt || !!m?.artUrl,
  };
}

// Where the playhead is now: the pushed position advanced by the time since
// it was received, while playing; never past the end.
export function livePosition(
  p: { state: string; positionSec: number },
  receivedAtMs: number,
  nowMs: number,
  durationSec: number,
): number {
  let pos = p.positionSec;
  if (p.state === 'playing') pos += Math.max(0, nowMs - receivedAtMs) / 1000;
  if (durationSec > 0) pos = Math.min(pos, durationSec);
  return Math.max(0, pos);
}

export function formatTime(sec: number): string {
  if (!Number.isFinite(sec) || sec < 0) sec = 0;
  const s = Math.floor(sec);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

// The group the page shows: the one the user picked while it exists; else
// the group of the node serving the page (so that a page opened on the
// kitchen's node shows the kitchen, and follows it into another group);
// else the one shown so far; else the first.
// A group counts while it has a room: one whose master joined another is gone.
export function pickGroup(m: Model, self: string, current: string, chosen: boolean): string {
  const shown = (id: string | undefined) => !!id && m.groups.some((g) => g.id === id);
  if (chosen && shown(current)) return current;
  const mine = m.rooms.find((r) => r.id === self)?.groupId;
  if (shown(mine)) return mine!;
  if (shown(current)) return current;
  return m.groups[0]?.id ?? '';
}

// A seek the user just made, shown until the node's pushes agree with it
// (within SEEK_NEAR_SEC) or SEEK_HOLD_MS have passed: the pushes that were
// already on their way carry the old position, and the playhead must not
// jump back to it.
export interface Sought {
  toSec: number;
  atMs: number;
}
export const SEEK_HOLD_MS = 3000;
const SEEK_NEAR_SEC = 2;

// The position to show instead of livePosition, or null for none.
export function heldSeek(s: Sought | null, liveSec: number, playing: boolean, nowMs: number): number | null {
  if (!s || nowMs - s.atMs > SEEK_HOLD_MS) return null;
  const want = s.toSec + (playing ? Math.max(0, nowMs - s.atMs) / 1000 : 0);
  return Math.abs(liveSec - want) < SEEK_NEAR_SEC ? null : want;
}
