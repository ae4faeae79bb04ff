// The commands' arguments and answers of the assistant, by name; their wrappers are
// `commands/assistant.ts`.

import type { Command, NoArgs } from './command';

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

export interface AskTranscriptEntry {
  role: 'user' | 'assistant' | 'tool';
  title?: string;
  text: string;
}

export type AskState =
  | { started: false; transcript: [] }
  | { started: true; transcript: AskTranscriptEntry[]; provider: AskProvider; model: string };
