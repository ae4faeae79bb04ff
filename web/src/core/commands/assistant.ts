// The assistant: provider keys in the keyring, its session and the host calls it makes.

import { invoke } from '../bridge';
import type { Command, NoArgs } from './map';

export interface AssistantCommands {
  ask_velkora_has_api_key: Command<{ provider: AskProvider }, boolean>;
  ask_velkora_clear_api_key: Command<{ provider: AskProvider }, null>;
  ask_velkora_test_api_key: Command<
    { provider: AskProvider; model: string | null; apiKey: string },
    null
  >;
  ask_velkora_start: Command<AskStartArgs, AskStartInfo>;
  ask_velkora_state: Command<NoArgs, AskState>;
  ask_velkora_send: Command<{ message: string }, string>;
  ask_velkora_clear_history: Command<NoArgs, null>;
  ask_velkora_reset: Command<NoArgs, null>;
  ask_velkora_host_result: Command<{ callId: string; result: unknown }, null>;
}

export type AskProvider = 'anthropic' | 'gemini' | 'grok';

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

export interface AskStartArgs {
  token: string;
  provider: AskProvider;
  model: string;
  apiKey: string | null;
}

export interface AskStartInfo {
  gateway: string;
  version: string;
  tools: unknown;
  skill_prompt_chars: number;
}

/**
 * Fails with "No QRV token — sign in to QRV 2.0 first.", "No {provider} API key — enter one
 * (saved to your Keychain) or set {variable}.", or the gateway's start failures.
 */
export function askVelkoraStart(args: AskStartArgs) {
  return invoke('ask_velkora_start', args);
}

export interface AskTranscriptEntry {
  role: 'user' | 'assistant' | 'tool';
  title?: string;
  text: string;
}

export type AskState =
  | { started: false; transcript: [] }
  | { started: true; transcript: AskTranscriptEntry[]; provider: AskProvider; model: string };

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
