// E-mail addresses used to sign in before, newest first, one per address. Only the address is
// kept: whatever else an older record holds is dropped the next time the list is written.

export const REMEMBERED_KEY = 'velkora_credentials';

export interface RememberedAccount {
  email: string;
}

export function readRemembered(): RememberedAccount[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(REMEMBERED_KEY) ?? '[]');
    if (!Array.isArray(parsed)) return [];
    const seen = new Set<string>();
    const out: RememberedAccount[] = [];
    for (const record of parsed) {
      const email = (record as { email?: unknown } | null)?.email;
      if (typeof email !== 'string' || email === '' || seen.has(email)) continue;
      seen.add(email);
      out.push({ email });
    }
    return out;
  } catch {
    return [];
  }
}

/** Puts `email` first. */
export function rememberEmail(email: string): RememberedAccount[] {
  const list = [{ email }, ...readRemembered().filter((r) => r.email !== email)];
  try {
    localStorage.setItem(REMEMBERED_KEY, JSON.stringify(list));
  } catch {
    // storage errors are ignored
  }
  return list;
}

/** The addresses containing `typed`, ignoring case; all of them for an empty text. */
export function suggestions(list: RememberedAccount[], typed: string): string[] {
  const needle = typed.toLowerCase();
  return list.map((r) => r.email).filter((e) => e.toLowerCase().includes(needle));
}
