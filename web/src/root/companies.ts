// The production browser's records: productions and company briefs as read from the document
// store, and the company list it shows.

export interface Production {
  id: string;
  name: string;
  companyId: string;
  imageUrl: string | null;
  memberUids: string[];
}

export interface CompanyBrief {
  id: string;
  name: string;
  imageUrl: string | null;
}

export const COMPANY_CHUNK = 30;

function nonEmpty(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

const collator = new Intl.Collator();
export const byName = (a: { name: string }, b: { name: string }) => collator.compare(a.name, b.name);

/** A production document; null for one that names no company. */
export function productionFrom(id: string, data: Record<string, unknown>): Production | null {
  const companyId = nonEmpty(data.company);
  if (companyId === null) return null;
  return {
    id,
    name: nonEmpty(data.name) ?? id,
    companyId,
    imageUrl: nonEmpty(data.profileImage),
    memberUids: Array.isArray(data.members) ? data.members.filter((m): m is string => typeof m === 'string') : [],
  };
}

export function briefFrom(id: string, data: Record<string, unknown>): CompanyBrief {
  return { id, name: nonEmpty(data.name) ?? id, imageUrl: nonEmpty(data.profileImage) };
}

/**
 * The companies of the productions (their briefs, or the bare id when none is known), then
 * those the user is a member of; the first of each id kept, sorted by name.
 */
export function companyList(
  productions: Production[],
  briefs: ReadonlyMap<string, CompanyBrief>,
  memberCompanies: CompanyBrief[],
): CompanyBrief[] {
  const seen = new Set<string>();
  const out: CompanyBrief[] = [];
  const add = (c: CompanyBrief) => {
    if (seen.has(c.id)) return;
    seen.add(c.id);
    out.push(c);
  };
  for (const p of productions) add(briefs.get(p.companyId) ?? { id: p.companyId, name: p.companyId, imageUrl: null });
  for (const c of memberCompanies) add(c);
  return out.sort(byName);
}

export function chunks<T>(items: T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}
