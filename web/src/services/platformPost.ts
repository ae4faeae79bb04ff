// The one JSON POST of the platform API (v1, and v2's upload routes): the body as JSON, the
// signed-in user's ID token bare in `authorization` when the call needs a credential, and a
// failure text each caller may word as its own API documents it.

/** A non-2xx answer: its status and its body as text. */
export interface FailedAnswer {
  status: number;
  statusText: string;
  body: string;
}

/** "{path} {status}: {body}", trimmed. */
export function statusAndBody(path: string, answer: FailedAnswer): string {
  return `${path} ${answer.status}: ${answer.body}`.trim();
}

export interface PlatformPostOptions {
  /** The ID token sent in `authorization`; null sends no credential. */
  idToken: string | null;
  signal?: AbortSignal;
  /** The failure of a non-2xx answer; "{path} {status}: {body}" unless given. */
  failureText?: (path: string, answer: FailedAnswer) => string;
}

/**
 * POSTs `body` to `base + path`. Resolves with the answer's text (read in full); rejects with
 * `failureText` on a non-2xx answer and with the network's failure when there is none.
 */
export async function platformPostText(
  base: string,
  path: string,
  body: unknown,
  { idToken, signal, failureText = statusAndBody }: PlatformPostOptions,
): Promise<string> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (idToken !== null) headers.authorization = idToken;
  const res = await fetch(base + path, { method: 'POST', headers, body: JSON.stringify(body), signal });
  const text = await res.text().catch(() => '');
  if (!res.ok) throw new Error(failureText(path, { status: res.status, statusText: res.statusText, body: text }));
  return text;
}
