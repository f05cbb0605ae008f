import { useState } from 'preact/hooks';
import { coverURL } from '../lib/api';
import type { Group, Room } from '../lib/model';
import { trackOf } from '../lib/model';
import { store } from '../store';
import { Icon } from './icons';

// Cover art of what a group plays, or a calm tile with the first letter of
// the title when there is none; the box has its size before the image loads.
export function Cover({ group, size }: { group: Group | undefined; size: 'sm' | 'lg' }) {
  const track = group ? trackOf(group.view) : null;
  const uri = group?.view.playback.uri ?? '';
  const [failed, setFailed] = useState('');
  const src = track?.art && failed !== uri ? group!.view.playback.metadata?.artUrl || coverURL(group!.master, uri, store.state.self) : '';
  return (
    <div class={`cover cover-${size}`} aria-hidden="true">
      {src ? (
        <img src={src} alt="" onError={() => setFailed(uri)} />
      ) : (
        <span class="cover-blank">{track ? <Icon name="note" size={size === 'lg' ? 96 : 24} /> : null}</span>
      )}
    </div>
  );
}

const lastLoud = new Map<string, number>();

export function VolumeControl({ room }: { room: Room }) {
  const v = store.volumes.value(room.id, room.volume);
  const muted = v === 0;
  const pct = Math.round(v * 100);
  const toggleMute = () => {
    if (muted) store.setVolume(room.id, lastLoud.get(room.id) ?? 0.5);
    else {
      lastLoud.set(room.id, v);
      store.setVolume(room.id, 0);
    }
  };
  return (
    <div class="volume">
      <button
        class="icon-btn"
        onClick={toggleMute}
        aria-label={muted ? `Unmute ${room.name}` : `Mute ${room.name}`}
        aria-pressed={muted}
        disabled={!room.alive}
      >
        <Icon name={muted ? 'muted' : 'speaker'} />
      </button>
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        value={pct}
        disabled={!room.alive}
        aria-label={`Volume of ${room.name}`}
        aria-valuetext={`${pct} %`}
        style={{ '--fill': `${pct}%` }}
        onInput={(e) => store.setVolume(room.id, Number((e.currentTarget as HTMLInputElement).value) / 100)}
      />
      <span class="volume-pct" aria-hidden="true">
        {pct}
      </span>
    </div>
  );
}

export function PlayWith({ room, groups }: { room: Room; groups: Group[] }) {
  // Groups this room can join: every master other than itself; player-only
  // rooms master nothing, so "alone" means stopped for them.
  const options = groups.filter((g) => g.id !== room.id);
  const current = room.groupId === room.id ? '' : room.groupId;
  const leads = room.groupId === room.id && (groups.find((g) => g.id === room.id)?.rooms.length ?? 0) > 1;
  return (
    <label class="playwith">
      <span>Plays with</span>
      <select
        value={current}
        disabled={!room.alive}
        onChange={(e) => store.join(room.id, (e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">{room.playerOnly ? 'Nobody (silent)' : leads ? 'Leads its own group' : 'Nobody (its own music)'}</option>
        {options.map((g) => (
          <option key={g.id} value={g.id}>
            {g.name}
          </option>
        ))}
      </select>
    </label>
  );
}

export function Empty({ title, children }: { title: string; children: preact.ComponentChildren }) {
  return (
    <div class="empty">
      <h2>{title}</h2>
      {children}
    </div>
  );
}
