// The music library of the node that leads the chosen group: browse by
// folder, search as you type, play or queue a track or a whole folder.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../lib/api';
import { baseName, buildFolders, displayTitle, fileURI, filesBelow, parentOf, scanText, subtitle, watchScan, type Folder } from '../lib/library';
import type { Group, Model } from '../lib/model';
import type { LibraryProgress, MediaFile } from '../lib/types';
import { store } from '../store';
import { Empty } from './common';
import { Icon } from './icons';
import { VirtualList } from './vlist';

type Row = { kind: 'folder'; path: string; count: number } | { kind: 'file'; file: MediaFile };

const ROW = 56;

export function LibraryView({ model, group }: { model: Model; group: Group | undefined }) {
  const source = group?.master ?? '';
  const [files, setFiles] = useState<MediaFile[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [dir, setDir] = useState('');
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<MediaFile[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [scan, setScan] = useState<LibraryProgress | null>(null);
  const [reload, setReload] = useState(0);

  // Another node's library has other folders.
  useEffect(() => setDir(''), [source]);

  // A first scan of a large library takes a while: show how far it has come,
  // and read the list again, now with its tags, once it is done.
  useEffect(() => {
    setScan(null);
    return watchScan(
      () => store.api.statusOf(source),
      setScan,
      () => setReload((n) => n + 1),
    );
  }, [source]);

  // A reload after the scan keeps the list on screen until the new one comes.
  const listedFrom = useRef<string | null>(null);
  useEffect(() => {
    const ac = new AbortController();
    if (listedFrom.current !== source) setFiles(null);
    listedFrom.current = source;
    setLoadError('');
    store.api
      .media(source, '', ac.signal)
      .then((f) => setFiles(f ?? []))
      .catch((e) => {
        if (!ac.signal.aborted) {
          setFiles([]);
          setLoadError(errorText(e));
        }
      });
    return () => ac.abort();
  }, [source, reload]);

  // Search as the user types, once typing pauses; a newer query cancels the
  // one in flight, so results never arrive out of order.
  const inflight = useRef<AbortController | null>(null);
  useEffect(() => {
    const q = query.trim();
    inflight.current?.abort();
    if (!q) {
      setResults(null);
      setSearching(false);
      return;
    }
    setSearching(true);
    const ac = new AbortController();
    inflight.current = ac;
    const t = setTimeout(() => {
      store.api
        .media(source, q, ac.signal)
        .then((r) => {
          if (!ac.signal.aborted) {
            setResults(r ?? []);
            setSearching(false);
          }
        })
        .catch((e) => {
          if (!ac.signal.aborted) {
            setSearching(false);
            store.toast(errorText(e));
          }
        });
    }, 250);
    return () => {
      clearTimeout(t);
      ac.abort();
    };
  }, [query, source]);

  const tree = useMemo(() => buildFolders(files ?? []), [files]);
  const folder: Folder | undefined = tree.get(dir) ?? tree.get('');
  const rows: Row[] = useMemo(() => {
    if (results) return results.map((file) => ({ kind: 'file' as const, file }));
    if (!folder) return [];
    return [
      ...folder.folders.map((p) => ({ kind: 'folder' as const, path: p, count: tree.get(p)?.trackCount ?? 0 })),
      ...folder.files.map((file) => ({ kind: 'file' as const, file })),
    ];
  }, [results, folder, tree]);

  const target = group ? group.name : '';
  const play = (uris: string[]) => {
    if (!group || uris.length === 0) return;
    const [first, ...rest] = uris;
    store.run(
      store.api.play(group.master, { uri: first }).then(() => (rest.length ? store.api.enqueue(group.master, rest) : undefined)),
    ).then((ok) => ok && store.toast(`Playing in ${target}`, 'info'));
  };
  const enqueue = (uris: string[]) => {
    if (!group || uris.length === 0) return;
    store.run(store.api.enqueue(group.master, uris)).then((ok) => ok && store.toast(`Added to the queue of ${target}`, 'info'));
  };
  const folderURIs = (p: string) => filesBelow(tree, p).map((f) => fileURI(f.path));

  return (
    <div class="library">
      <h1 class="view-title">Library</h1>
      <div class="lib-bar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">Search the library</span>
          <input type="search" placeholder="Search artists, albums, tracks" value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
        </label>
        {model.groups.length > 1 && (
          <label class="target">
            <span>Play in</span>
            <select value={group?.id ?? ''} onChange={(e) => store.select((e.currentTarget as HTMLSelectElement).value)}>
              {model.groups.map((g) => (
                <option key={g.id} value={g.id}>
                  {g.name}
                </option>
              ))}
            </select>
          </label>
        )}
      </div>
      {!results && dir !== '' && folder && (
        <nav class="crumbs" aria-label="Folder">
          <button class="btn ghost" onClick={() => setDir(parentOf(dir))} aria-label="Up one folder">
            <Icon name="back" size={20} />
          </button>
          <strong class="one-line">{baseName(dir)}</strong>
          <button class="btn" onClick={() => play(folderURIs(dir))}>
            Play all
          </button>
        </nav>
      )}
      {scan && (
        <div class="scan-progress" role="status">
          <progress aria-label="Indexing the library" />
          <span class="muted">{scanText(scan)}</span>
        </div>
      )}
      {results && <p class="muted status-line">{searching ? 'Searching…' : `${results.length} found`}</p>}
      {files === null ? (
        <div class="skeleton-list" aria-busy="true" aria-label="Loading the library">
          {Array.from({ length: 8 }, (_, i) => (
            <div key={i} class="skeleton-row" />
          ))}
        </div>
      ) : files.length === 0 && !results ? (
        <Empty title={loadError ? 'The library could not be read' : 'No music yet'}>
          {loadError ? (
            <p>{loadError}</p>
          ) : (
            <p>
              Put music files (FLAC, MP3 or WAV) into the media directory of the node that leads this group — by
              default <code>data/media</code> next to where <code>velmora</code> runs, or the folder given with{' '}
              <code>--media</code>. A large collection takes a moment to be indexed; the tracks then appear here.
            </p>
          )}
        </Empty>
      ) : results && results.length === 0 && !searching ? (
        <Empty title="Nothing found">
          <p>No track matches “{query.trim()}”.</p>
        </Empty>
      ) : (
        <VirtualList
          items={rows}
          rowHeight={ROW}
          label={results ? 'Search results' : 'Folders and tracks'}
          keyOf={(r) => (r.kind === 'folder' ? 'd:' + r.path : 'f:' + r.file.path)}
          render={(r) =>
            r.kind === 'folder' ? (
              <div class="lib-row">
                <button class="lib-main" onClick={() => setDir(r.path)} aria-label={`Open folder ${baseName(r.path)}`}>
                  <Icon name="folder" />
                  <span class="lib-text">
                    <span class="one-line">{baseName(r.path)}</span>
                    <span class="muted one-line">{r.count === 1 ? '1 track' : `${r.count} tracks`}</span>
                  </span>
                </button>
                <button class="icon-btn" aria-label={`Play folder ${baseName(r.path)}`} onClick={() => play(folderURIs(r.path))}>
                  <Icon name="play" />
                </button>
                <button class="icon-btn" aria-label={`Add folder ${baseName(r.path)} to the queue`} onClick={() => enqueue(folderURIs(r.path))}>
                  <Icon name="plus" />
                </button>
              </div>
            ) : (
              <div class="lib-row">
                <button class="lib-main" onClick={() => play([fileURI(r.file.path)])} aria-label={`Play ${displayTitle(r.file)}`}>
                  <Icon name="note" />
                  <span class="lib-text">
                    <span class="one-line">{displayTitle(r.file)}</span>
                    <span class="muted one-line">{subtitle(r.file) || (results ? parentOf(r.file.path) : '')}</span>
                  </span>
                </button>
                <button class="icon-btn" aria-label={`Add ${displayTitle(r.file)} to the queue`} onClick={() => enqueue([fileURI(r.file.path)])}>
                  <Icon name="plus" />
                </button>
              </div>
            )
          }
        />
      )}
    </div>
  );
}
