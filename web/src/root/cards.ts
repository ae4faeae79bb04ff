// The coloured square of a production or company without an image.

/** 0–359 from the name: a string hash over its code points, added on ordinary numbers. */
export function cardHue(name: string): number {
  let hash = 0;
  for (const ch of name) hash = ch.charCodeAt(0) + ((hash << 5) - hash);
  return Math.abs(hash) % 360;
}

export function cardColour(name: string): string {
  return `hsl(${cardHue(name)}, 90%, 15%)`;
}

/** Initials of a person's name for an avatar; "??" when there is no name. */
export function personInitials(name: string | null | undefined): string {
  const parts = (name ?? '').trim().split(/\s+/).filter(Boolean);
  if (parts.length === 0) return '??';
  const letters = parts.length > 1 ? [...parts[0]][0] + [...parts[1]][0] : [...parts[0]].slice(0, 2).join('');
  return letters.toUpperCase();
}
