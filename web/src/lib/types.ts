// The JSON shapes the node's API and WebSocket send. Only the fields the
// application reads are listed; the rest passes through untouched.

export interface Device {
  id: string;
  desc: string;
}

export interface Capabilities {
  playback: boolean;
  codecs: string[] | null;
  backends: string[] | null;
  sources: string[] | null;
  formats: string[] | null;
}

export interface SpotifyEndpoint {
  id: string;
  name: string;
  players: string[] | null;
}

export interface NodeView {
  id: string;
  name: string;
  volume: number;
  outputDelayMs: number;
  channel: string;
  outputDevice: string;
  outputDevices: Device[] | null;
  outputBackend?: string;
  inputDevices: Device[] | null;
  addrs: string[] | null;
  httpPort: number;
  capabilities: Capabilities;
  disabled: string[] | null;
  playbackNode?: boolean;
  following: string;
  alive: boolean;
  lastSeen: number;
  stale: boolean;
  appVersion?: string;
  spotifyEndpoints?: SpotifyEndpoint[];
}

export interface TrackMetadata {
  title: string;
  artist?: string;
  album?: string;
  artUrl?: string;
  durationSec?: number;
  hasArt?: boolean;
}

export interface Playback {
  state: 'idle' | 'playing' | 'paused' | string;
  uri: string;
  startedAt: number;
  positionSec: number;
  codec: string;
  transport: string;
  metadata?: TrackMetadata;
  queueLen?: number;
  queueRev?: number;
  seekable?: boolean;
}

export interface GroupSettings {
  codec: string;
  transport: string;
  bufferMs: number;
}

export interface GroupView {
  id: string;
  name: string;
  nameDerived: boolean;
  master: string;
  members: string[];
  playback: Playback;
  settings: GroupSettings;
}

export interface StreamPresetView {
  id: string;
  name: string;
  url: string;
  hasAuth: boolean;
  authScheme?: string;
}

export interface Snapshot {
  nodes: NodeView[] | null;
  groups: GroupView[] | null;
  streamPresets?: StreamPresetView[];
}

// How far a node's media index has come; absent when the node has no index.
export interface LibraryProgress {
  ready: boolean; // the first scan has finished
  seen: number; // files seen by the scan running or last finished
  indexed: number; // of those, files whose tags were read
  scans: number;
}

export interface StatusResp {
  id: string;
  name: string;
  role: string;
  groupId: string;
  library?: LibraryProgress;
}

export interface MediaFile {
  path: string;
  name: string;
  sizeBytes: number;
  modTime: number;
  artist?: string;
  album?: string;
  title?: string;
  durationSec?: number;
  hasArt?: boolean;
}

export interface QueueItem {
  uri: string;
  metadata?: TrackMetadata;
}

export const ZERO_ID = '0'.repeat(32);
