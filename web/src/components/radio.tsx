// Internet radio stations shared by the whole house. Sign-in details are
// sent once and never shown again: the node keeps them to itself, and a user
// and password written into an address are left out where it is shown.
import { useState } from 'preact/hooks';
import type { Group, Model } from '../lib/model';
import { presetRequest, shownURL } from '../lib/presets';
import type { StreamPresetView } from '../lib/types';
import { store } from '../store';
import { Empty } from './common';
import { Icon } from './icons';

export function RadioView({ model, group, presets }: { model: Model; group: Group | undefined; presets: StreamPresetView[] }) {
  const [editing, setEditing] = useState<StreamPresetView | 'new' | null>(null);
  const playing = group?.view.playback.uri;
  return (
    <div class="radio">
      <h1 class="view-title">Radio</h1>
      <div class="row-actions">
        <button class="btn" onClick={() => setEditing('new')}>
          <Icon name="plus" size={20} /> Add station
        </button>
        {model.groups.length > 1 && group && (
          <label class="target">
            <span>Play in</span>
            <select value={group.id} onChange={(e) => store.select((e.currentTarget as HTMLSelectElement).value)}>
              {model.groups.map((g) => (
                <option key={g.id} value={g.id}>
                  {g.name}
                </option>
              ))}
            </select>
          </label>
        )}
      </div>
      {editing && <PresetForm preset={editing === 'new' ? null : editing} onDone={() => setEditing(null)} />}
      {presets.length === 0 && !editing ? (
        <Empty title="No stations yet">
          <p>Add an internet radio station with its stream address (http:// or https://). Every room can play it.</p>
        </Empty>
      ) : (
        <ul class="preset-list" aria-label="Stations">
          {presets.map((p) => (
            <li key={p.id} class={playing === `stream:${p.id}` ? 'active' : ''}>
              <button
                class="lib-main"
                disabled={!group}
                aria-label={`Play ${p.name}`}
                onClick={() => group && store.run(store.api.play(group.master, { uri: `stream:${p.id}` }))}
              >
                <Icon name="radio" />
                <span class="lib-text">
                  <span class="one-line">{p.name}</span>
                  <span class="muted one-line">
                    {shownURL(p.url)}
                    {p.hasAuth ? ` · sign-in (${p.authScheme ?? 'set'})` : ''}
                  </span>
                </span>
              </button>
              <button class="icon-btn" aria-label={`Edit ${p.name}`} onClick={() => setEditing(p)}>
                <Icon name="edit" />
              </button>
              <button
                class="icon-btn"
                aria-label={`Delete ${p.name}`}
                onClick={() => confirm(`Delete the station “${p.name}”?`) && store.run(store.api.deletePreset(p.id))}
              >
                <Icon name="trash" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function PresetForm({ preset, onDone }: { preset: StreamPresetView | null; onDone: () => void }) {
  const [name, setName] = useState(preset?.name ?? '');
  const [url, setUrl] = useState(shownURL(preset?.url ?? ''));
  const [scheme, setScheme] = useState('');
  const [user, setUser] = useState('');
  const [pass, setPass] = useState('');
  const [token, setToken] = useState('');
  const [busy, setBusy] = useState(false);
  const val = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const ok = await store.run(store.api.savePreset(presetRequest(preset?.id, { name, url, scheme, user, pass, token }, preset?.url)));
    setBusy(false);
    if (ok) onDone();
  };
  return (
    <form class="card form" onSubmit={submit} aria-label={preset ? `Edit ${preset.name}` : 'New station'}>
      <h2>{preset ? `Edit ${preset.name}` : 'New station'}</h2>
      <label>
        Name
        <input required value={name} onInput={(e) => setName(val(e))} autoComplete="off" />
      </label>
      <label>
        Stream address
        <input required type="url" inputMode="url" placeholder="https://…" value={url} onInput={(e) => setUrl(val(e))} />
      </label>
      <label>
        Sign-in
        <select value={scheme} onChange={(e) => setScheme(val(e))}>
          <option value="">None</option>
          <option value="basic">User and password</option>
          <option value="bearer">Token</option>
        </select>
      </label>
      {preset?.hasAuth && !scheme && <p class="muted">This station has a sign-in; saving without one removes it. Enter it again to keep it.</p>}
      {scheme === 'basic' && (
        <>
          <label>
            User
            <input value={user} onInput={(e) => setUser(val(e))} autoComplete="off" />
          </label>
          <label>
            Password
            <input type="password" value={pass} onInput={(e) => setPass(val(e))} autoComplete="new-password" />
          </label>
        </>
      )}
      {scheme === 'bearer' && (
        <label>
          Token
          <input type="password" value={token} onInput={(e) => setToken(val(e))} autoComplete="off" />
        </label>
      )}
      <div class="row-actions">
        <button type="submit" class="btn primary" disabled={busy}>
          Save
        </button>
        <button type="button" class="btn ghost" onClick={onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}
