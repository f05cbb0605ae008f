// Small snapshots for the tests, in the node's own JSON shapes.
import type { GroupView, NodeView, Snapshot } from './types';
import { ZERO_ID } from './types';

export const A = 'a'.repeat(32);
export const B = 'b'.repeat(32);
export const P = 'c'.repeat(32);

export function node(id: string, over: Partial<NodeView> = {}): NodeView {
  return {
    id,
    name: '',
    volume: 0.5,
    outputDelayMs: 0,
    channel: 'stereo',
    outputDevice: 'default',
    outputDevices: [],
    inputDevices: [],
    addrs: [],
    httpPort: 8080,
    capabilities: { playback: true, codecs: ['pcm'], backends: ['file'], sources: ['file'], formats: ['wav'] },
    disabled: null,
    following: ZERO_ID,
    alive: true,
    lastSeen: 0,
    stale: false,
    ...over,
  };
}

export function group(id: string, members: string[], over: Partial<GroupView> = {}): GroupView {
  return {
    id,
    name: '',
    nameDerived: true,
    master: id,
    members,
    playback: { state: 'idle', uri: '', startedAt: 0, positionSec: 0, codec: '', transport: '' },
    settings: { codec: 'opus', transport: 'udp', bufferMs: 300 },
    ...over,
  };
}

export function snapshot(nodes: NodeView[], groups: GroupView[]): Snapshot {
  return { nodes, groups };
}
