// A stand-in node for working on the page without one: serves dist/ and a
// small in-memory cluster under /api, and pushes it over a WebSocket. Only
// for development; the end-to-end test runs real nodes.
//   node dev/mock.mjs [port] [rooms] [tracks]
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const port = Number(process.argv[2] ?? 5174);
const roomCount = Number(process.argv[3] ?? 3);
const trackCount = Number(process.argv[4] ?? 40);
const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const hex = () => randomBytes(16).toString('hex');
const zero = '0'.repeat(32);
const names = ['Kitchen', 'Living room', 'Bedroom', 'Bathroom', 'Office', 'Garden', 'Hall', 'Attic'];

const nodes = Array.from({ length: roomCount }, (_, i) => ({
  id: hex(),
  name: i < names.length ? names[i] : `Room ${i + 1}`,
  volume: 0.4 + (i % 5) * 0.1,
  outputDelayMs: 0,
  channel: 'stereo',
  outputDevice: 'default',
  outputDevices: [{ id: 'hw:0', desc: 'Built-in audio' }],
  inputDevices: [],
  addrs: ['127.0.0.1/8'],
  httpPort: port,
  streamPort: 9090,
  sourcePort: 9200,
  gossipPort: 7946,
  capabilities: { playback: true, codecs: ['pcm', 'opus'], backends: ['file'], sources: ['file', 'http'], formats: ['wav', 'mp3', 'flac'] },
  disabled: null,
  playbackNode: i === roomCount - 1 && roomCount > 2 ? true : undefined,
  following: zero,
  observed: {},
  alive: true,
  lastSeen: 0,
  stale: false,
  updatedAt: 0,
  version: 1,
}));
nodes.sort((a, b) => (a.id < b.id ? -1 : 1));
const self = nodes.find((n) => !n.playbackNode);
if (roomCount > 1) nodes.find((n) => n !== self).following = self.id;
const playback = new Map();
const queue = new Map();
const presets = [{ id: hex(), name: 'Jazz FM', url: 'http://radio.invalid/jazz', hasAuth: false }];
const tracks = Array.from({ length: trackCount }, (_, i) => ({
  path: `Artist ${i % 9}/Album ${i % 4}/${String(i + 1).padStart(2, '0')} Track ${i + 1}.flac`,
  name: `${String(i + 1).padStart(2, '0')} Track ${i + 1}.flac`,
  sizeBytes: 1000,
  modTime: 0,
  artist: `Artist ${i % 9}`,
  album: `Album ${i % 4}`,
  title: `Track ${i + 1}`,
  durationSec: 180 + i,
}));

function snapshot() {
  const groups = nodes
    .filter((n) => !n.playbackNode)
    .map((m) => {
      const members = nodes.filter((n) => n.following === m.id || (n === m && n.following === zero)).map((n) => n.id).sort();
      const pb = playback.get(m.id);
      return {
        id: m.id,
        name: members.map((id) => nodes.find((n) => n.id === id).name).join(' + ') || m.name,
        nameDerived: true,
        master: m.id,
        members,
        playback: pb
          ? { ...pb, positionSec: pb.state === 'playing' ? pb.positionSec + (Date.now() - pb.at) / 1000 : pb.positionSec, queueLen: queue.get(m.id)?.length ?? 0 }
          : { state: 'idle', uri: '', startedAt: 0, positionSec: 0, codec: '', transport: '', source: {} },
        settings: { codec: 'opus', transport: 'udp', bufferMs: 300 },
      };
    });
  return { nodes, groups, streamPresets: presets };
}

const clients = new Set();
function frame(text) {
  const p = Buffer.from(text);
  const head = p.length < 126 ? Buffer.from([0x81, p.length]) : p.length < 65536 ? Buffer.from([0x81, 126, p.length >> 8, p.length & 255]) : null;
  if (head) return Buffer.concat([head, p]);
  const h = Buffer.alloc(10);
  h[0] = 0x81;
  h[1] = 127;
  h.writeBigUInt64BE(BigInt(p.length), 2);
  return Buffer.concat([h, p]);
}
function push() {
  const f = frame(JSON.stringify({ type: 'cluster', data: snapshot() }));
  for (const c of clients) c.write(f);
}
setInterval(push, 5000);

function body(req) {
  return new Promise((res) => {
    let s = '';
    req.on('data', (d) => (s += d));
    req.on('end', () => res(s ? JSON.parse(s) : {}));
  });
}
function meta(uri) {
  const t = tracks.find((x) => `file:${x.path}` === uri);
  return t ? { title: t.title, artist: t.artist, album: t.album, durationSec: t.durationSec } : { title: '' };
}
function play(master, uri) {
  playback.set(master, { state: 'playing', uri, startedAt: Date.now() / 1000, positionSec: 0, at: Date.now(), codec: 'opus', transport: 'udp', source: {}, metadata: meta(uri), seekable: uri.startsWith('file:') });
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  let path = url.pathname;
  const json = (code, v) => {
    res.writeHead(code, { 'Content-Type': 'application/json' });
    res.end(v === undefined ? '' : JSON.stringify(v));
  };
  if (path.startsWith('/api/')) {
    let target = self.id;
    const seg = path.split('/')[2];
    if (/^[0-9a-f]{32}$/.test(seg)) {
      target = seg;
      path = '/api' + path.slice(5 + seg.length);
    }
    const b = req.method === 'GET' ? {} : await body(req);
    const node = nodes.find((n) => n.id === target);
    const done = () => {
      res.writeHead(204);
      res.end();
      setTimeout(push, 250);
    };
    switch (`${req.method} ${path}`) {
      case 'GET /api/status':
        return json(200, { id: self.id, name: self.name, role: 'master', groupId: self.id });
      case 'GET /api/cluster':
        return json(200, snapshot());
      case 'GET /api/media': {
        const q = (url.searchParams.get('q') ?? '').toLowerCase().trim();
        return json(200, q ? tracks.filter((t) => t.path.toLowerCase().includes(q)).slice(0, 500) : tracks);
      }
      case 'GET /api/queue':
        return json(200, (queue.get(target) ?? []).map((uri) => ({ uri, metadata: meta(uri) })));
      case 'POST /api/play':
        play(target, b.uri ?? `file:${b.file}`);
        queue.set(target, []);
        return done();
      case 'POST /api/queue':
        queue.set(target, [...(queue.get(target) ?? []), ...b.uris]);
        return done();
      case 'POST /api/pause': {
        const p = playback.get(target);
        if (!p || p.state !== 'playing') return json(409, { error: 'not_playing' });
        p.positionSec += (Date.now() - p.at) / 1000;
        p.state = 'paused';
        return done();
      }
      case 'POST /api/resume': {
        const p = playback.get(target);
        if (!p || p.state !== 'paused') return json(409, { error: 'not_paused' });
        p.state = 'playing';
        p.at = Date.now();
        return done();
      }
      case 'POST /api/stop':
        playback.delete(target);
        return done();
      case 'POST /api/next': {
        const q = queue.get(target) ?? [];
        if (!q.length) return json(409, { error: 'not_playing' });
        play(target, q.shift());
        return done();
      }
      case 'POST /api/follow':
        node.following = b.target;
        return done();
      case 'POST /api/unfollow':
        node.following = zero;
        return done();
      case 'PATCH /api/node':
        Object.assign(node, b);
        return done();
      case 'POST /api/playback/patch':
        Object.assign(nodes.find((n) => n.id === b.node), b.following !== undefined ? { following: b.following || zero } : {}, b.volume !== undefined ? { volume: b.volume } : {});
        json(200, { status: 'ok' });
        return setTimeout(push, 250);
      case 'POST /api/stream/presets': {
        const id = b.id || hex();
        const i = presets.findIndex((p) => p.id === id);
        const v = { id, name: b.name, url: b.url, hasAuth: !!b.auth, authScheme: b.auth?.scheme };
        if (i >= 0) presets[i] = v;
        else presets.push(v);
        json(200, { id });
        return setTimeout(push, 250);
      }
      case 'POST /api/stream/presets/delete':
        presets.splice(presets.findIndex((p) => p.id === b.id), 1);
        return done();
      case 'POST /api/tone':
        return json(503, { error: 'not_synced', hint: 'clock not synced yet — retry shortly' });
      default:
        return json(404, { error: 'not_found' });
    }
  }
  const file = normalize(join(dist, path === '/' ? 'index.html' : path));
  if (!file.startsWith(dist)) return json(404, {});
  try {
    const data = await readFile(file);
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(data);
  } catch {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(await readFile(join(dist, 'index.html')));
  }
});
server.on('upgrade', (req, sock) => {
  const key = req.headers['sec-websocket-key'];
  const accept = createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  clients.add(sock);
  sock.on('close', () => clients.delete(sock));
  sock.on('error', () => clients.delete(sock));
  sock.write(frame(JSON.stringify({ type: 'cluster', data: snapshot() })));
});
server.listen(port, '127.0.0.1', () => console.log(`mock node on http://127.0.0.1:${port}`));
