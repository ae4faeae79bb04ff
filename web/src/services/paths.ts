// Local paths as the page shows them.

/** The last segment of a local path, split on "/" or "\". */
export function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}
