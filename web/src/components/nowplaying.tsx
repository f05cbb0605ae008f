// What one group plays: cover, title, seek bar, transport buttons, its rooms'
// volumes, the queue and the stream settings.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../lib/api';
import type { Group, Model } from '../lib/model';
import { formatTime, heldSeek, livePosition, trackOf, type Sought } from '../lib/model';
import type { QueueItem } from '../lib/types';
import { titleFromURI } from '../lib/model';
import { store, useTick } from '../store';
import { Cover, Empty, VolumeControl } from './common';
import { Icon } from './icons';

export function MiniBar({ group, receivedAt, onOpen }: { group: Group | undefined; receivedAt: number; onOpen: () => void }) {
  const now = useTick(1000, group?.view.playback.state === 'playing');
  if (!group) return <div class="minibar placeholder" aria-hidden="true" />;
  const t = trackOf(group.view);
  const p = group.view.playback;
  const pos = livePosition(p, receivedAt, now, t?.durationSec ?? 0);
  const frac = t?.durationSec ? pos / t.durationSec : 0;
  return (
    <div class="minibar">
      <div class="minibar-progress" style={{ transform: `scaleX(${frac})` }} aria-hidden="true" />
      <button class="minibar-open" onClick={onOpen} aria-label={`Now playing in ${group.name}`}>
        <Cover group={group} size="sm" />
        <div class="card-text">
          <strong class="one-line">{t ? t.title : 'Nothing playing'}</strong>
          <span class="muted one-line">{group.name}</span>
        </div>
      </button>
      {t && (
        <button
          class="icon-btn round"
          aria-label={p.state === 'playing' ? 'Pause' : 'Resume'}
          onClick={() => store.run(p.state === 'playing' ? store.api.pause(group.master) : store.api.resume(group.master))}
        >
          <Icon name={p.state === 'playing' ? 'pause' : 'play'} />
        </button>
      )}
    </div>
  );
}

export function NowPlaying({ model, group, receivedAt, onClose }: { model: Model; group: Group | undefined; receivedAt: number; onClose?: () => void }) {
  if (!group) {
    return (
      <Empty title="Nothing selected">
        <p>Pick a room on the Rooms tab to see what it plays.</p>
      </Empty>
    );
  }
  const p = group.view.playback;
  const t = trackOf(group.view);
  const playing = p.state === 'playing';
  return (
    <div class="nowplaying">
      {onClose && (
        <button class="icon-btn sheet-close" onClick={onClose} aria-label="Close now playing">
          <Icon name="close" />
        </button>
      )}
      <GroupPicker model={model} group={group} />
      <Cover group={group} size="lg" />
      <div class="np-text">
        <h2 class="np-title">{t ? t.title : 'Nothing playing'}</h2>
        <p class="muted">{t ? [t.artist, t.album].filter(Boolean).join(' · ') || '\u00a0' : 'Play something from the Library or Radio.'}</p>
      </div>
      <SeekBar key={group.id} group={group} receivedAt={receivedAt} />
      <div class="transport" role="group" aria-label="Playback">
        <button class="icon-btn" aria-label="Stop" disabled={!t} onClick={() => store.run(store.api.stop(group.master))}>
          <Icon name="stop" />
        </button>
        <button
          class="icon-btn big"
          aria-label={playing ? 'Pause' : 'Resume'}
          disabled={!t}
          onClick={() => store.run(playing ? store.api.pause(group.master) : store.api.resume(group.master))}
        >
          <Icon name={playing ? 'pause' : 'play'} size={36} />
        </button>
        <button class="icon-btn" aria-label="Next" disabled={!t || !p.queueLen} onClick={() => store.run(store.api.next(group.master))}>
          <Icon name="next" />
        </button>
      </div>
      <section class="np-rooms" aria-label="Rooms in this group">
        <h3>Rooms</h3>
        <ul class="room-list">
          {group.rooms.map((r) => (
            <li class="room compact" key={r.id}>
              <div class="room-name">{r.name}</div>
              <VolumeControl room={r} />
            </li>
          ))}
        </ul>
      </section>
      <Queue group={group} />
      <StreamSettings group={group} />
    </div>
  );
}

function GroupPicker({ model, group }: { model: Model; group: Group }) {
  if (model.groups.length < 2) return <p class="np-group">{group.name}</p>;
  return (
    <label class="np-group">
      <span class="sr-only">Group</span>
      <select value={group.id} onChange={(e) => store.select((e.currentTarget as HTMLSelectElement).value)}>
        {model.groups.map((g) => (
          <option key={g.id} value={g.id}>
            {g.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function SeekBar({ group, receivedAt }: { group: Group; receivedAt: number }) {
  const p = group.view.playback;
  const t = trackOf(group.view);
  const dur = t?.durationSec ?? 0;
  const now = useTick(500, p.state === 'playing');
  const [drag, setDrag] = useState<number | null>(null);
  const [sought, setSought] = useState<Sought | null>(null);
  const live = livePosition(p, receivedAt, now, dur);
  const pos = drag ?? heldSeek(sought, live, p.state === 'playing', Date.now()) ?? live;
  const canSeek = !!p.seekable && dur > 0;
  const commit = (v: number) => {
    setDrag(null);
    const mine = { toSec: v, atMs: Date.now() };
    setSought(mine);
    store.run(store.api.seek(group.master, v)).then((ok) => !ok && setSought((cur) => (cur === mine ? null : cur)));
  };
  return (
    <div class="seek">
      <input
        type="range"
        min={0}
        max={Math.max(1, dur)}
        step={1}
        value={Math.floor(pos)}
        disabled={!canSeek}
        aria-label="Position"
        aria-valuetext={`${formatTime(pos)} of ${formatTime(dur)}`}
        style={{ '--fill': `${dur ? (pos / dur) * 100 : 0}%` }}
        onInput={(e) => setDrag(Number((e.currentTarget as HTMLInputElement).value))}
        onChange={(e) => commit(Number((e.currentTarget as HTMLInputElement).value))}
      />
      <div class="seek-times muted">
        <span>{formatTime(pos)}</span>
        <span>{dur ? formatTime(dur) : p.state !== 'idle' ? 'live' : ''}</span>
      </div>
    </div>
  );
}

function Queue({ group }: { group: Group }) {
  const p = group.view.playback;
  const [items, setItems] = useState<QueueItem[] | null>(null);
  const [failed, setFailed] = useState('');
  // The queue is fetched again whenever the group's queue revision moves. A
  // queue that could not be read is said so, not shown as empty.
  useEffect(() => {
    let live = true;
    store.api
      .queue(group.master)
      .then((q) => {
        if (!live) return;
        setItems(q ?? []);
        setFailed('');
      })
      .catch((e) => live && setFailed(errorText(e)));
    return () => {
      live = false;
    };
  }, [group.master, p.queueRev, p.queueLen, p.uri]);
  return (
    <section class="queue" aria-label="Queue">
      <h3>Up next</h3>
      {failed ? (
        <p class="muted">The queue could not be read: {failed}</p>
      ) : items === null ? (
        <p class="muted">Loading…</p>
      ) : items.length === 0 ? (
        <p class="muted">The queue is empty. Add tracks from the Library with “Add to queue”.</p>
      ) : (
        <ol class="queue-list">
          {items.map((q, i) => {
            const title = q.metadata?.title || titleFromURI(q.uri);
            return (
              <li key={`${i}:${q.uri}`}>
                <span class="one-line">
                  {title}
                  {q.metadata?.artist && <span class="muted"> · {q.metadata.artist}</span>}
                </span>
                <button class="icon-btn" aria-label={`Play ${title} now`} onClick={() => store.run(store.api.queuePlay(group.master, i, q.uri))}>
                  <Icon name="play" />
                </button>
                <button class="icon-btn" aria-label={`Remove ${title} from the queue`} onClick={() => store.run(store.api.queueRemove(group.master, i, q.uri))}>
                  <Icon name="trash" />
                </button>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

function StreamSettings({ group }: { group: Group }) {
  const s = group.view.settings;
  const [codec, setCodec] = useState(s.codec);
  const [transport, setTransport] = useState(s.transport);
  const [buffer, setBuffer] = useState(String(s.bufferMs));
  useEffect(() => {
    setCodec(s.codec);
    setTransport(s.transport);
    setBuffer(String(s.bufferMs));
  }, [s.codec, s.transport, s.bufferMs, group.id]);
  const bufferMs = Number(buffer);
  const valid = Number.isInteger(bufferMs) && bufferMs >= 20 && bufferMs <= 2000;
  const dirty = codec !== s.codec || transport !== s.transport || bufferMs !== s.bufferMs;
  return (
    <details class="stream-settings">
      <summary>Stream settings</summary>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (valid) store.run(store.api.setSettings(group.master, { codec, transport, bufferMs }));
        }}
      >
        <label>
          Codec
          <select value={codec} onChange={(e) => setCodec((e.currentTarget as HTMLSelectElement).value)}>
            <option value="opus">Opus (less network)</option>
            <option value="pcm">PCM (lossless)</option>
          </select>
        </label>
        <label>
          Transport
          <select value={transport} onChange={(e) => setTransport((e.currentTarget as HTMLSelectElement).value)}>
            <option value="udp">UDP</option>
            <option value="tcp">TCP</option>
          </select>
        </label>
        <label>
          Buffer (ms)
          <input type="number" min={20} max={2000} step={10} value={buffer} onInput={(e) => setBuffer((e.currentTarget as HTMLInputElement).value)} aria-invalid={!valid} />
        </label>
        {!valid && <p class="field-error">The buffer is 20 to 2000 ms.</p>}
        <button type="submit" class="btn" disabled={!dirty || !valid}>
          Apply
        </button>
      </form>
    </details>
  );
}
