// One room's settings: its name, where its sound goes, and the tools to
// check it (a test tone, a calibration signal for its whole group).
import { useEffect, useRef, useState } from 'preact/hooks';
import type { NodePatch } from '../lib/api';
import type { Model, Room } from '../lib/model';
import { store } from '../store';
import { Empty } from './common';

const FEATURES: { id: string; label: string }[] = [
  { id: 'playback', label: 'Playback in this room' },
  { id: 'input', label: 'Line-in capture' },
  { id: 'opus', label: 'Opus streams' },
];

export function SettingsView({ model, self }: { model: Model; self: string }) {
  const [roomId, setRoomId] = useState('');
  const room = model.rooms.find((r) => r.id === roomId) ?? model.rooms.find((r) => r.id === self) ?? model.rooms[0];
  if (!room) {
    return (
      <Empty title="No rooms yet">
        <p>Settings appear once a room has reported in.</p>
      </Empty>
    );
  }
  return (
    <div class="settings">
      <h1 class="view-title">Settings</h1>
      <label class="room-picker">
        Room
        <select value={room.id} onChange={(e) => setRoomId((e.currentTarget as HTMLSelectElement).value)}>
          {model.rooms.map((r) => (
            <option key={r.id} value={r.id}>
              {r.name}
              {r.id === self ? ' (this node)' : ''}
            </option>
          ))}
        </select>
      </label>
      <RoomForm key={room.id} room={room} />
      <Tools room={room} model={model} />
    </div>
  );
}

function RoomForm({ room }: { room: Room }) {
  const n = room.node;
  const [name, setName] = useState(room.name);
  const [device, setDevice] = useState(n.outputDevice || 'default');
  const [delay, setDelay] = useState(String(n.outputDelayMs ?? 0));
  const [channel, setChannel] = useState(n.channel || 'stereo');
  const [disabled, setDisabled] = useState<string[]>(n.disabled ?? []);
  const [busy, setBusy] = useState(false);
  // A push from elsewhere refreshes the form unless the user is editing it.
  // After a save the form keeps what was typed until a push brings the
  // room's new values: the pushes already on their way still carry the old
  // ones, which the fields would otherwise jump back to.
  const [touched, setTouched] = useState(false);
  const saved = useRef(false);
  useEffect(() => {
    if (saved.current) {
      saved.current = false;
      setTouched(false);
    } else if (touched) return;
    setName(room.name);
    setDevice(n.outputDevice || 'default');
    setDelay(String(n.outputDelayMs ?? 0));
    setChannel(n.channel || 'stereo');
    setDisabled(n.disabled ?? []);
  }, [room.name, n.outputDevice, n.outputDelayMs, n.channel, (n.disabled ?? []).join(','), touched]);
  const delayMs = Number(delay);
  const delayOk = Number.isInteger(delayMs) && delayMs >= -500 && delayMs <= 500;
  const nameOk = name.trim() !== '';
  const patch: NodePatch = {};
  if (name.trim() !== room.name) patch.name = name.trim();
  if (delayOk && delayMs !== n.outputDelayMs) patch.outputDelayMs = delayMs;
  if (channel !== (n.channel || 'stereo')) patch.channel = channel;
  if (!room.playerOnly) {
    if (device !== (n.outputDevice || 'default')) patch.outputDevice = device;
    if ([...disabled].sort().join(',') !== [...(n.disabled ?? [])].sort().join(',')) patch.disabled = disabled;
  }
  const dirty = Object.keys(patch).length > 0;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!dirty || !delayOk || !nameOk) return;
    setBusy(true);
    const ok = await store.run(room.playerOnly ? store.api.patchPlayback(room.id, patch) : store.api.patchNode(room.id, patch));
    setBusy(false);
    if (ok) {
      saved.current = true;
      store.toast('Saved', 'info');
    }
  };
  const edit = <T,>(set: (v: T) => void) => (v: T) => {
    saved.current = false; // editing again: the next push must not overwrite it
    setTouched(true);
    set(v);
  };
  const devices = n.outputDevices ?? [];
  return (
    <form class="card form" onSubmit={submit} aria-label={`Settings of ${room.name}`}>
      <label>
        Name
        <input value={name} onInput={(e) => edit(setName)((e.currentTarget as HTMLInputElement).value)} aria-invalid={!nameOk} />
      </label>
      {!room.playerOnly && (
        <label>
          Output device
          <select value={device} onChange={(e) => edit(setDevice)((e.currentTarget as HTMLSelectElement).value)}>
            <option value="default">Default</option>
            {devices.map((d) => (
              <option key={d.id} value={d.id}>
                {d.desc || d.id}
              </option>
            ))}
          </select>
        </label>
      )}
      <label>
        Output delay (ms)
        <input
          type="number"
          min={-500}
          max={500}
          step={1}
          value={delay}
          aria-invalid={!delayOk}
          aria-describedby="delay-help"
          onInput={(e) => edit(setDelay)((e.currentTarget as HTMLInputElement).value)}
        />
      </label>
      <p id="delay-help" class="muted small">
        {delayOk ? 'Positive values play this room later, to line it up with the others.' : 'The delay is −500 to 500 ms.'}
      </p>
      <fieldset>
        <legend>Channel</legend>
        <div class="segmented">
          {(
            [
              ['stereo', 'Stereo'],
              ['L', 'Left'],
              ['R', 'Right'],
            ] as const
          ).map(([v, label]) => (
            <label key={v} class={channel === v ? 'on' : ''}>
              <input type="radio" name={`channel-${room.id}`} value={v} checked={channel === v} onChange={() => edit(setChannel)(v)} />
              {label}
            </label>
          ))}
        </div>
      </fieldset>
      {!room.playerOnly && (
        <fieldset>
          <legend>Switched off</legend>
          {FEATURES.map((f) => (
            <label key={f.id} class="check">
              <input
                type="checkbox"
                checked={disabled.includes(f.id)}
                onChange={(e) => {
                  const on = (e.currentTarget as HTMLInputElement).checked;
                  edit(setDisabled)(on ? [...disabled, f.id] : disabled.filter((x) => x !== f.id));
                }}
              />
              {f.label}
            </label>
          ))}
        </fieldset>
      )}
      <div class="row-actions">
        <button type="submit" class="btn primary" disabled={!dirty || !delayOk || !nameOk || busy}>
          Save
        </button>
      </div>
      {!room.playerOnly && <SpotifyDevices room={room} />}
    </form>
  );
}

function SpotifyDevices({ room }: { room: Room }) {
  const eps = room.node.spotifyEndpoints ?? [];
  const [name, setName] = useState('');
  const save = (list: { id?: string; name: string; players: string[] }[]) =>
    store.run(store.api.patchNode(room.id, { spotifyEndpoints: list }));
  const current = eps.map((e) => ({ id: e.id, name: e.name, players: e.players ?? [] }));
  return (
    <fieldset>
      <legend>Spotify Connect devices</legend>
      {eps.length === 0 && <p class="muted small">None. Add one and it appears in the Spotify app under its name.</p>}
      <ul class="plain-list">
        {eps.map((e) => (
          <li key={e.id}>
            <span>{e.name}</span>
            <button type="button" class="btn ghost" onClick={() => save(current.filter((c) => c.id !== e.id))} aria-label={`Remove Spotify device ${e.name}`}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <div class="inline-form">
        <label>
          <span class="sr-only">New Spotify Connect device name</span>
          <input placeholder="Device name" value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <button
          type="button"
          class="btn"
          disabled={!name.trim()}
          onClick={() => save([...current, { name: name.trim(), players: [room.id] }]).then((ok) => ok && setName(''))}
        >
          Add
        </button>
      </div>
    </fieldset>
  );
}

function Tools({ room, model }: { room: Room; model: Model }) {
  const group = room.groupId ? model.byId.get(room.groupId) : undefined;
  const calibrating = group?.view.playback.uri.startsWith('calib:');
  return (
    <section class="card" aria-label="Sound check">
      <h2>Sound check</h2>
      <div class="row-actions">
        <button class="btn" disabled={!room.alive || room.playerOnly} onClick={() => store.run(store.api.tone(room.id)).then((ok) => ok && store.toast(`Test tone in ${room.name}`, 'info'))}>
          Test tone
        </button>
      </div>
      {group && (
        <>
          <p class="muted small">Calibration plays a signal in every room of {group.name}.</p>
          <div class="row-actions">
            <button class="btn" onClick={() => store.run(store.api.calibrateStart(group.master, 'click'))}>
              Clicks
            </button>
            <button class="btn" onClick={() => store.run(store.api.calibrateStart(group.master, 'noise'))}>
              Noise
            </button>
            <button class="btn ghost" disabled={!calibrating} onClick={() => store.run(store.api.calibrateStop(group.master))}>
              Stop calibration
            </button>
          </div>
        </>
      )}
    </section>
  );
}
