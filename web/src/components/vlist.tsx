// A list that renders only the rows in view, so a library of a hundred
// thousand tracks scrolls as lightly as one of ten. Rows have one fixed height.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { visibleRange } from '../lib/range';

interface Props<T> {
  items: T[];
  rowHeight: number;
  render: (item: T, index: number) => ComponentChildren;
  label: string;
  keyOf: (item: T) => string;
}

export function VirtualList<T>({ items, rowHeight, render, label, keyOf }: Props<T>) {
  const ref = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(600);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    // a new list starts at its top
    if (ref.current) ref.current.scrollTop = 0;
    setScroll(0);
  }, [items]);
  const [from, to] = visibleRange(scroll, height, rowHeight, items.length, 8);
  const rows = [];
  for (let i = from; i < to; i++) {
    rows.push(
      <li key={keyOf(items[i])} style={{ top: i * rowHeight, height: rowHeight }} class="vrow">
        {render(items[i], i)}
      </li>,
    );
  }
  return (
    <div class="vlist" ref={ref} onScroll={(e) => setScroll((e.currentTarget as HTMLElement).scrollTop)}>
      <ul aria-label={label} style={{ height: items.length * rowHeight }}>
        {rows}
      </ul>
    </div>
  );
}
