/** Two letters for a tenant's card: the first letters of its first two words, else its first two characters. */
export function tenantInitials(name: string): string {
  const parts = name.trim().split(/[\s_-]+/).filter(Boolean);
  const letters = parts.length >= 2 ? [...parts[0]][0] + [...parts[1]][0] : [...name.trim()].slice(0, 2).join('');
  return letters.toUpperCase();
}
