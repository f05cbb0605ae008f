// The media library as folders: the node answers a flat list of files, the
// screen browses it one directory at a time.
import type { MediaFile } from './types';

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
