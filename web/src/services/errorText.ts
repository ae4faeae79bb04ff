// The text a failure shows and logs. Failures reach the page as Errors, as the core's plain
// failure texts, and now and then as other thrown values; each reads as its own words.

/** An Error's message, anything else that carries a `message` its message, else the value as text. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}

/** Why a signal was aborted: the reason the page gave it, else "aborted". */
export function abortText(signal: AbortSignal): string {
  const reason: unknown = signal.reason;
  if (typeof reason === 'string' && reason !== '') return reason;
  // A plain abort() gives a DOMException, which names no reason of ours.
  if (reason instanceof Error && reason.name !== 'AbortError') return reason.message;
  return 'aborted';
}
