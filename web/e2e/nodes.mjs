// Real velmora nodes on loopback for the end-to-end test: a media directory
// with a generated track, two combined nodes, the second joining the first.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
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

// A TCP port free right now (the node pins what it is given).
async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Ports base..base+4 all free for TCP: the stream port's neighbour is the
// combined node's own player.
async function portBlock() {
  for (let i = 0; i < 50; i++) {
    const base = await freePort();
    if (base > 65000) continue;
    try {
      await Promise.all(
        [1, 2, 3, 4, 5, 6].map(
          (d) =>
            new Promise((res, rej) => {
              const s = createServer();
              s.on('error', rej);
              s.listen(base + d, '127.0.0.1', () => s.close(res));
            }),
        ),
      );
      return base;
    } catch {
      // taken: try another block
    }
  }
  throw new Error('no free block of ports on loopback');
}

export async function startNode({ binary, root, name, media, join: seed }) {
  const data = join(root, name);
  mkdirSync(data, { recursive: true });
  const base = await portBlock();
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
  const node = { name, proc, ports, url: `http://127.0.0.1:${ports.http}`, log: () => log };
  await waitFor(async () => (await fetch(`${node.url}/api/status`)).ok, 60000, `${name} answering on ${node.url}`, node);
  return node;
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
