// The node's JSON API. A call that acts on another node addresses it
// (/api/<id>/...) and the node serving the page forwards it, so any room can be
// driven from any node; a call for the serving node itself goes straight to
// /api/..., which needs no forwarding and saves the hop.
import type { GroupSettings, MediaFile, QueueItem, Snapshot, StatusResp } from './types';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    readonly hint: string,
  ) {
    super(code || `http ${status}`);
  }
}

// What a person reads for each error code the API answers with. The hint the
// node sends wins where there is one: it names the situation more exactly.
const texts: Record<string, string> = {
  not_synced: 'Clock not synced yet — retry shortly.',
  unsupported_codec: 'A room in this group cannot play that codec.',
  not_playing: 'Nothing is playing in this group.',
  not_paused: 'This group is not paused.',
  not_seekable: "This source can't be seeked.",
  bad_request: 'The node did not understand the request.',
  bad_path: 'That file is outside the music folder.',
  bad_target: 'That room is unknown.',
  bad_group: 'That group is unknown.',
  bad_name: 'Give it a name.',
  empty_name: 'The name cannot be empty.',
  bad_url: 'The address must start with http:// or https://.',
  bad_id: 'That station is unknown.',
  bad_auth: 'Sign-in must be basic or bearer.',
  bad_volume: 'Volume must be between 0 and 100 %.',
  bad_delay: 'The delay must be between −500 and 500 ms.',
  bad_device: 'That output device is not available on this room.',
  bad_channel: 'Channel must be stereo, left or right.',
  bad_disabled: 'Unknown feature.',
  too_many_endpoints: 'At most 16 Spotify Connect devices per room.',
  bad_endpoint: 'A Spotify Connect device name is too long or lists too many rooms.',
  bad_mode: 'Calibration is either click or noise.',
  bad_node: 'That room is unknown.',
  bad_master: 'That group is unknown.',
  not_a_playback_node: 'That room is not a player-only room.',
  no_sink: 'This room has no audio output.',
  busy: 'The output is busy.',
  ambiguous_node: 'Two rooms share that name.',
  ambiguous_target: 'Two rooms share that name.',
  forget_failed: 'The room could not be removed.',
  unreachable: 'That room cannot be reached right now.',
  too_large: 'The request was too large.',
  not_found: 'Not available on this node.',
  method_not_allowed: 'This node does not offer that yet.',
  not_implemented: 'This node does not offer that yet.',
  internal_error: 'Something went wrong on the node.',
  network: 'No connection to the node.',
};

export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    const known = texts[e.code];
    // For these the node's hint is the specific reason; elsewhere our text is plainer.
    if (e.hint && (!known || e.code === 'busy' || e.code === 'forget_failed')) return capitalise(e.hint);
    return known ?? `The node answered ${e.status}.`;
  }
  return texts.network;
}

function capitalise(s: string): string {
  const t = s.trim();
  return t ? t[0].toUpperCase() + t.slice(1) + (/[.!?]$/.test(t) ? '' : '.') : t;
}

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export async function request<T>(
  fetchFn: Fetch,
  method: string,
  path: string,
  body?: unknown,
): Promise<T> {
  const init: RequestInit = { method, headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetchFn(path, init);
  } catch {
    throw new ApiError(0, 'network', '');
  }
  const text = await res.text().catch(() => '');
  if (!res.ok) {
    let code = res.status === 501 ? 'not_implemented' : '';
    let hint = '';
    try {
      const j = JSON.parse(text) as { error?: unknown; hint?: unknown };
      if (typeof j.error === 'string') code = j.error;
      if (typeof j.hint === 'string') hint = j.hint;
    } catch {
      // a body that is not JSON (a proxy's page, a cut answer) keeps the status
    }
    throw new ApiError(res.status, code, hint);
  }
  return (text ? JSON.parse(text) : undefined) as T;
}

// The path of an API call on node `id`; "" and `self` (the node serving the
// page, once known) are served locally.
export function nodePath(id: string, path: string, self = ''): string {
  return id && id !== self ? `/api/${id}${path}` : `/api${path}`;
}

export function coverURL(masterId: string, uri: string, self = ''): string {
  return nodePath(masterId, `/cover?uri=${encodeURIComponent(uri)}`, self);
}

export interface NodePatch {
  name?: string;
  volume?: number;
  outputDelayMs?: number;
  outputDevice?: string;
  channel?: string;
  disabled?: string[];
  spotifyEndpoints?: { id?: string; name: string; players: string[] }[];
}

export interface PlaybackPatch {
  name?: string;
  volume?: number;
  outputDelayMs?: number;
  following?: string;
  channel?: string;
}

export interface PresetReq {
  id?: string;
  name: string;
  url: string;
  auth?: { scheme: string; user?: string; pass?: string; token?: string };
}

// self tells the ID of the node serving the page ("" while unknown).
export function makeApi(fetchFn: Fetch = (i, init) => fetch(i, init), self: () => string = () => '') {
  const r = <T>(m: string, p: string, b?: unknown) => request<T>(fetchFn, m, p, b);
  const at = (id: string, path: string) => nodePath(id, path, self());
  return {
    status: () => r<StatusResp>('GET', '/api/status'),
    statusOf: (node: string) => r<StatusResp>('GET', at(node, '/status')),
    cluster: () => r<Snapshot>('GET', '/api/cluster'),
    media: (node: string, q: string, signal?: AbortSignal) => {
      const qs = q ? `?q=${encodeURIComponent(q)}&limit=500` : '';
      return request<MediaFile[]>(
        (i, init) => fetchFn(i, { ...init, signal }),
        'GET',
        at(node, `/media${qs}`),
      );
    },
    play: (master: string, target: { file?: string; uri?: string }) =>
      r<void>('POST', at(master, '/play'), target),
    enqueue: (master: string, uris: string[]) => r<void>('POST', at(master, '/queue'), { uris }),
    queue: (master: string) => r<QueueItem[]>('GET', at(master, '/queue')),
    queuePlay: (master: string, index: number, uri: string) =>
      r<void>('POST', at(master, '/queue/play'), { index, uri }),
    queueRemove: (master: string, index: number, uri: string) =>
      r<void>('POST', at(master, '/queue/remove'), { index, uri }),
    pause: (master: string) => r<void>('POST', at(master, '/pause')),
    resume: (master: string) => r<void>('POST', at(master, '/resume')),
    next: (master: string) => r<void>('POST', at(master, '/next')),
    stop: (master: string) => r<void>('POST', at(master, '/stop')),
    seek: (master: string, positionSec: number) =>
      r<void>('POST', at(master, '/seek'), { positionSec }),
    setSettings: (master: string, s: GroupSettings) =>
      r<void>('POST', at(master, '/group/settings'), s),
    nameGroup: (group: string, name: string) => r<void>('POST', '/api/group/name', { group, name }),
    follow: (node: string, target: string) => r<void>('POST', at(node, '/follow'), { target }),
    unfollow: (node: string) => r<void>('POST', at(node, '/unfollow')),
    patchNode: (node: string, patch: NodePatch) => r<void>('PATCH', at(node, '/node'), patch),
    patchPlayback: (node: string, patch: PlaybackPatch) =>
      r<{ status: string }>('POST', '/api/playback/patch', { node, ...patch }),
    tone: (node: string) => r<void>('POST', at(node, '/tone')),
    calibrateStart: (master: string, mode: 'click' | 'noise') =>
      r<void>('POST', at(master, '/calibrate/start'), { mode }),
    calibrateStop: (master: string) => r<void>('POST', at(master, '/calibrate/stop')),
    savePreset: (p: PresetReq) => r<{ id: string }>('POST', '/api/stream/presets', p),
    deletePreset: (id: string) => r<void>('POST', '/api/stream/presets/delete', { id }),
  };
}

export type Api = ReturnType<typeof makeApi>;
