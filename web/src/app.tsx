// The frame: a bottom tab bar and a now-playing bar on a phone, a side
// navigation with the now-playing panel beside the content on a desktop.
import { useEffect, useState } from 'preact/hooks';
import { store, useStore } from './store';
import { Icon } from './components/icons';
import { LibraryView } from './components/library';
import { MiniBar, NowPlaying } from './components/nowplaying';
import { RadioView } from './components/radio';
import { RoomsView } from './components/rooms';
import { SettingsView } from './components/settings';

const TABS = [
  { id: 'rooms', label: 'Rooms', icon: 'rooms' },
  { id: 'library', label: 'Library', icon: 'library' },
  { id: 'radio', label: 'Radio', icon: 'radio' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
] as const;
type Tab = (typeof TABS)[number]['id'];

function tabFromHash(): Tab {
  const h = location.hash.replace(/^#\/?/, '');
  return (TABS.find((t) => t.id === h)?.id ?? 'rooms') as Tab;
}

export function App() {
  const s = useStore();
  const [tab, setTab] = useState<Tab>(tabFromHash());
  const [sheet, setSheet] = useState(false);
  useEffect(() => {
    const on = () => setTab(tabFromHash());
    addEventListener('hashchange', on);
    return () => removeEventListener('hashchange', on);
  }, []);
  useEffect(() => {
    if (!sheet) return;
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && setSheet(false);
    addEventListener('keydown', esc);
    return () => removeEventListener('keydown', esc);
  }, [sheet]);
  // Marks the moment the first rooms are on screen, for the load-time figure
  // the end-to-end test reads.
  const shown = s.model.rooms.length > 0;
  useEffect(() => {
    if (shown && performance.getEntriesByName('velmora:rooms').length === 0) performance.mark('velmora:rooms');
  }, [shown]);
  const group = s.model.byId.get(s.selected);
  const go = (t: Tab) => {
    location.hash = `/${t}`;
    setTab(t);
  };
  const loading = !s.snapshot;
  let view;
  if (loading) view = <div class="loading" aria-busy="true" aria-label="Loading" />;
  else if (tab === 'library') view = <LibraryView model={s.model} group={group} />;
  else if (tab === 'radio') view = <RadioView model={s.model} group={group} presets={s.snapshot?.streamPresets ?? []} />;
  else if (tab === 'settings') view = <SettingsView model={s.model} self={s.self} />;
  else view = <RoomsView model={s.model} selected={s.selected} onOpen={() => setSheet(true)} />;
  return (
    <div class={`app${sheet ? ' sheet-open' : ''}`}>
      <nav class="tabs" aria-label="Sections">
        <div class="brand" aria-hidden="true">
          velmora
        </div>
        {TABS.map((t) => (
          <a
            key={t.id}
            href={`#/${t.id}`}
            class="tab"
            aria-current={tab === t.id ? 'page' : undefined}
            onClick={(e) => {
              e.preventDefault();
              go(t.id);
            }}
          >
            <Icon name={t.icon} />
            <span>{t.label}</span>
          </a>
        ))}
        <Connection conn={s.conn} />
      </nav>
      <main class="content">{view}</main>
      <aside class="side-np" aria-label="Now playing">
        {!loading && <NowPlaying model={s.model} group={group} receivedAt={s.receivedAt} />}
      </aside>
      <div class="bottom">
        <MiniBar group={group} receivedAt={s.receivedAt} onOpen={() => setSheet(true)} />
      </div>
      {sheet && (
        <div class="sheet" role="dialog" aria-modal="true" aria-label="Now playing">
          <NowPlaying model={s.model} group={group} receivedAt={s.receivedAt} onClose={() => setSheet(false)} />
        </div>
      )}
      <div class="toasts" role="status" aria-live="polite">
        {s.toasts.map((t) => (
          <div key={t.id} class={`toast ${t.kind}`}>
            <span>{t.text}</span>
            <button class="icon-btn" aria-label="Dismiss" onClick={() => store.dismiss(t.id)}>
              <Icon name="close" size={18} />
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}

function Connection({ conn }: { conn: string }) {
  const text = conn === 'open' ? 'Live' : conn === 'connecting' ? 'Connecting…' : 'Offline — reconnecting…';
  return (
    <div class={`conn conn-${conn}`} role="status" aria-live="polite" data-conn={conn}>
      <span class="dot" aria-hidden="true" />
      <span class="conn-text">{text}</span>
    </div>
  );
}
