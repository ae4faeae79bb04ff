// Addresses as they may appear in logs and traces: presigned object-store URLs carry their
// signature in the query, and local asset URLs a user's folders, so only the host and the
// first path segment are ever written out.

/**
 * "{host}/{first path segment}/…", or "{host}/…" when the path is empty; "<none>" for an
 * empty value and "<invalid>" for a text that is not a URL.
 */
export function shortUrl(url: string | null | undefined): string {
  if (url === null || url === undefined || url === '') return '<none>';
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return '<invalid>';
  }
  const first = parsed.pathname.split('/').find((segment) => segment !== '');
  return first === undefined ? `${parsed.host}/…` : `${parsed.host}/${first}/…`;
}
