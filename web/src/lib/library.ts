// The media library as folders: the node answers a flat list of files, the
// screen browses it one directory at a time.
import type { LibraryProgress, MediaFile, StatusResp } from './types';

export interface Folder {
  path: string; // "" for the top
  folders: string[]; // child folder paths, sorted
  files: MediaFile[]; // sorted by path
  trackCount: number; // files in this folder and below
}

export function parentOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

export function buildFolders(files: MediaFile[]): Map<string, Folder> {
  const out = new Map<string, Folder>();
  const get = (p: string): Folder => {
    let f = out.get(p);
    if (!f) {
      f = { path: p, folders: [], files: [], trackCount: 0 };
      out.set(p, f);
      if (p !== '') get(parentOf(p)).folders.push(p);
    }
    return f;
  };
  get('');
  for (const m of files) {
    if (!m.path || m.path.startsWith('/')) continue;
    let dir = parentOf(m.path);
    get(dir).files.push(m);
    for (;;) {
      out.get(dir)!.trackCount++;
      if (dir === '') break;
      dir = parentOf(dir);
    }
  }
  const coll = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  for (const f of out.values()) {
    f.folders.sort((a, b) => coll.compare(baseName(a), baseName(b)));
    f.files.sort((a, b) => coll.compare(a.path, b.path));
  }
  return out;
}

// Every file of a folder and its subfolders, in browsing order: what "play
// folder" queues.
export function filesBelow(tree: Map<string, Folder>, path: string): MediaFile[] {
  const out: MediaFile[] = [];
  const walk = (p: string) => {
    const f = tree.get(p);
    if (!f) return;
    out.push(...f.files);
    for (const c of f.folders) walk(c);
  };
  walk(path);
  return out;
}

export function fileURI(path: string): string {
  return `file:${path}`;
}

export function displayTitle(m: MediaFile): string {
  if (m.title?.trim()) return m.title.trim();
  const n = m.name || baseName(m.path);
  const dot = n.lastIndexOf('.');
  return dot > 0 ? n.slice(0, dot) : n;
}

export function subtitle(m: MediaFile): string {
  return [m.artist, m.album].filter((x) => x && x.trim()).join(' · ');
}

export function scanText(p: LibraryProgress): string {
  const n = (x: number) => x.toLocaleString('en-US');
  return `Indexing the library: ${n(p.seen)} files found, ${n(p.indexed)} read`;
}

// Follows a node's first scan of its library: polls its status while the scan
// runs, reports each step (null once there is nothing to show) and calls
// onReady when a scan seen running has finished, so the list can be read
// again with its tags. A failed poll is retried less often. Returns the stop.
export function watchScan(
  fetchStatus: () => Promise<StatusResp>,
  onProgress: (p: LibraryProgress | null) => void,
  onReady: () => void,
  everyMs = 1500,
): () => void {
  let stopped = false;
  let sawRunning = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let wait = everyMs;
  const poll = () => {
    fetchStatus().then(
      (s) => {
        if (stopped) return;
        wait = everyMs;
        const lp = s.library;
        if (!lp || lp.ready) {
          onProgress(null);
          if (lp && sawRunning) onReady();
          return;
        }
        sawRunning = true;
        onProgress(lp);
        timer = setTimeout(poll, wait);
      },
      () => {
        if (stopped) return;
        wait = Math.min(wait * 2, 12000);
        timer = setTimeout(poll, wait);
      },
    );
  };
  poll();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
