// The rows [from, to) of a fixed-height list that a viewport shows, with
// overscan rows on both sides so fast scrolling never shows a gap.
export function visibleRange(
  scrollTop: number,
  viewport: number,
  rowHeight: number,
  count: number,
  overscan: number,
): [number, number] {
  if (count <= 0 || rowHeight <= 0) return [0, 0];
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const from = Math.max(0, Math.min(count, first - overscan));
  const to = Math.min(count, first + Math.ceil(Math.max(0, viewport) / rowHeight) + overscan + 1);
  return [from, Math.max(from, to)];
}
