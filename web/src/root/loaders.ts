// Loading the production browser's data from the document store. Company briefs are kept for
// the page's lifetime, so each is asked for once.

import { queryDocuments } from '../signin/firebase';
import { briefFrom, byName, chunks, COMPANY_CHUNK, productionFrom, type CompanyBrief, type Production } from './companies';

const briefCache = new Map<string, CompanyBrief>();

export async function loadProductions(uid: string): Promise<Production[]> {
  const docs = await queryDocuments('productions', [
    { field: 'members', op: 'array-contains', value: uid },
    { field: 'hidden', op: '==', value: false },
    { field: 'deleted', op: '==', value: false },
    { field: 'archived', op: '==', value: false },
  ]);
  return docs
    .map((d) => productionFrom(d.id, d.data))
    .filter((p): p is Production => p !== null)
    .sort(byName);
}

/** The briefs of `ids` that could be read: cached ones at once, the rest in queries of 30 ids. */
export async function companyBriefs(ids: string[]): Promise<Map<string, CompanyBrief>> {
  const missing = [...new Set(ids)].filter((id) => !briefCache.has(id));
  await Promise.all(
    chunks(missing, COMPANY_CHUNK).map(async (chunk) => {
      try {
        for (const d of await queryDocuments('companies', [{ field: '__name__', op: 'in', value: chunk }])) {
          briefCache.set(d.id, briefFrom(d.id, d.data));
        }
      } catch (err) {
        console.warn('[companies] listCompaniesByIds failed', err);
      }
    }),
  );
  const out = new Map<string, CompanyBrief>();
  for (const id of ids) {
    const brief = briefCache.get(id);
    if (brief) out.set(id, brief);
  }
  return out;
}

export async function companiesByMember(uid: string): Promise<CompanyBrief[]> {
  try {
    const docs = await queryDocuments('companies', [
      { field: 'members', op: 'array-contains', value: uid },
      { field: 'deleted', op: '==', value: false },
    ]);
    return docs.map((d) => {
      const brief = briefFrom(d.id, d.data);
      briefCache.set(d.id, brief);
      return brief;
    });
  } catch (err) {
    console.warn('[companies] listCompaniesByMember failed', err);
    return [];
  }
}
