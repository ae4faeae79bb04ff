// Addresses from the platform reach images, media and the system's browser only as https:
// anything else (plain http, file, javascript, data) could leak a token or run something.

/** The address when it parses as `https:`, else null. */
export function httpsOnly(url: string | null | undefined): string | null {
  if (typeof url !== 'string') return null;
  try {
    return new URL(url).protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}
