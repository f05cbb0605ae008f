// Real velmora nodes on loopback for the end-to-end test: a media directory
// with a generated track, two combined nodes, the second joining the first.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { createSocket } from 'node:dgram';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A WAV file of a quiet 440 Hz tone: 48 kHz, stereo, 16-bit.
export function toneWav(seconds) {
  const rate = 48000;
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 3000);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(2, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 4, 28);
  h.writeUInt16LE(4, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

export function makeMedia(root) {
  const media = join(root, 'media');
  mkdirSync(join(media, 'Test Album'), { recursive: true });
  writeFileSync(join(media, 'Test Album', 'Calm Tone.wav'), toneWav(30));
  writeFileSync(join(media, 'Test Album', 'Second Tone.wav'), toneWav(5));
  return media;
}

// Whether port is free right now on loopback for TCP and for UDP (the node
// binds both on most of its ports).
function portFree(port) {
  const tcp = new Promise((res) => {
    const s = createServer();
    s.once('error', () => res(false));
    s.listen(port, '127.0.0.1', () => s.close(() => res(true)));
  });
  const udp = new Promise((res) => {
    const s = createSocket('udp4');
    s.once('error', () => {
      try {
        s.close();
      } catch {
        // never bound: nothing to close
      }
      res(false);
    });
    s.bind(port, '127.0.0.1', () => s.close(() => res(true)));
  });
  return Promise.all([tcp, udp]).then(([t, u]) => t && u);
}

// Ports base..base+6 all free: the node's five, the stream port's neighbour
// for the combined node's own player, one to spare. The blocks are drawn
// below the kernel's range for outgoing connections, where a busy machine's
// clients (other tests, benchmarks) take ports at every moment.
async function portBlock() {
  for (let i = 0; i < 200; i++) {
    const base = 10000 + Math.floor(Math.random() * 22000);
    const free = await Promise.all([0, 1, 2, 3, 4, 5, 6].map((d) => portFree(base + d)));
    if (free.every(Boolean)) return base;
  }
  throw new Error('no free block of ports on loopback');
}

// Starts a node on a free block of ports; the block can be taken between the
// check and the node's bind (the node pins what it is given and stops), so a
// node that ends before it answers is started again on another block.
export async function startNode(opts) {
  for (let attempt = 1; ; attempt++) {
    const node = await startOn(opts, await portBlock());
    try {
      await waitFor(async () => (await fetch(`${node.url}/api/status`)).ok, 60000, `${opts.name} answering on ${node.url}`, node);
      return node;
    } catch (e) {
      if (node.proc.exitCode === null || attempt === 3) {
        await stopNode(node);
        throw e;
      }
    }
  }
}

function startOn({ binary, root, name, media, join: seed }, base) {
  const data = join(root, name);
  mkdirSync(data, { recursive: true });
  const ports = { http: base, stream: base + 1, source: base + 3, control: base + 4, gossip: base + 5 };
  const args = [
    '--no-mdns',
    '--host', '127.0.0.1',
    '--name', name,
    '--data', data,
    '--media', media,
    '--output', `file:${join(data, 'out.raw')}`,
    '--http-port', String(ports.http),
    '--stream-port', String(ports.stream),
    '--source-port', String(ports.source),
    '--control-port', String(ports.control),
    '--gossip-port', String(ports.gossip),
  ];
  if (seed) args.push('--join', seed);
  const env = { PATH: process.env.PATH, HOME: data };
  const proc = spawn(binary, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => {
    log = (log + d).slice(-20000);
  });
  return { name, proc, ports, url: `http://127.0.0.1:${ports.http}`, log: () => log };
}

export async function waitFor(check, ms, what, node) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      if (await check()) return;
    } catch (e) {
      last = e;
    }
    if (node && node.proc.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  const tail = node ? `\n--- ${node.name} log ---\n${node.log().slice(-3000)}` : '';
  throw new Error(`timed out waiting for ${what}${last ? ` (${last.message})` : ''}${tail}`);
}

export function scratch() {
  return mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
}

export async function stopNode(n) {
  if (!n || n.proc.exitCode !== null) return;
  const done = new Promise((r) => n.proc.once('exit', r));
  n.proc.kill('SIGTERM');
  const t = setTimeout(() => n.proc.kill('SIGKILL'), 8000);
  await done;
  clearTimeout(t);
}
