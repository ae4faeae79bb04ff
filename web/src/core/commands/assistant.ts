// The assistant: provider keys in the keyring, its session and the host calls it makes.

import { invoke } from '../bridge';
import type { AskProvider, AskStartArgs } from '../map/assistant';

export type * from '../map/assistant';

export function askVelkoraHasApiKey(provider: AskProvider) {
  return invoke('ask_velkora_has_api_key', { provider });
}

export function askVelkoraClearApiKey(provider: AskProvider) {
  return invoke('ask_velkora_clear_api_key', { provider });
}

/** Null when the provider accepts the key; else the provider's failure text. */
export function askVelkoraTestApiKey(
  provider: AskProvider,
  model: string | null,
  apiKey: string,
) {
  return invoke('ask_velkora_test_api_key', { provider, model, apiKey });
}

/**
 * Fails with "No QRV token — sign in to QRV 2.0 first.", "No {provider} API key — enter one
 * (saved to your Keychain) or set {variable}.", or the gateway's start failures.
 */
export function askVelkoraStart(args: AskStartArgs) {
  return invoke('ask_velkora_start', args);
}

export function askVelkoraState() {
  return invoke('ask_velkora_state', {});
}

/**
 * The last assistant text. Fails with "No Ask Velkora session — start one first.", the
 * provider's error text, or "Stopped after 16 tool rounds without a final answer.".
 */
export function askVelkoraSend(message: string) {
  return invoke('ask_velkora_send', { message });
}

export function askVelkoraClearHistory() {
  return invoke('ask_velkora_clear_history', {});
}

export function askVelkoraReset() {
  return invoke('ask_velkora_reset', {});
}

/** Fails with "no pending host call {callId}". */
export function askVelkoraHostResult(callId: string, result: unknown) {
  return invoke('ask_velkora_host_result', { callId, result });
}
