// The commands' arguments and answers of the desktop framework's own operations, by name; their wrappers are
// `commands/framework.ts`.

import type { Command, NoArgs } from './command';

/** The loopback media server's address and the token it asks for. */
export interface MediaOrigin {
  origin: string;
  token: string;
}

export interface FrameworkCommands {
  /** The page receives events from now on; the host holds them back until then. */
  'plugin:event|ready': Command<NoArgs, null>;
  /** The loopback media server, or null outside the desktop host. */
  'plugin:media|origin': Command<NoArgs, MediaOrigin | null>;
  'plugin:dialog|open': Command<OpenDialogOptions, string | string[] | null>;
  'plugin:dialog|save': Command<SaveDialogOptions, string | null>;
  'plugin:path|resolve_directory': Command<{ directory: BaseDirectory }, string>;
  'plugin:path|join': Command<{ paths: string[] }, string>;
  'plugin:fs|exists': Command<{ path: string }, boolean>;
  'plugin:fs|read_text_file': Command<{ path: string }, string>;
  'plugin:fs|read_file': Command<{ path: string }, Uint8Array>;
  'plugin:fs|write_text_file': Command<{ path: string; contents: string }, null>;
  'plugin:fs|mkdir': Command<{ path: string; recursive: boolean }, null>;
  'plugin:fs|remove': Command<{ path: string; recursive: boolean }, null>;
  'plugin:shell|open': Command<{ path: string; with?: string }, null>;
  'plugin:updater|check': Command<NoArgs, UpdateInfo | null>;
  'plugin:updater|download_and_install': Command<NoArgs, null>;
  'plugin:process|restart': Command<NoArgs, null>;
  'plugin:process|exit': Command<{ code: number }, null>;
  'plugin:app|version': Command<NoArgs, string>;
  'plugin:webview|create_webview_window': Command<WebviewWindowOptions, null>;
  'plugin:window|close': Command<NoArgs, null>;
  'plugin:window|set_focus': Command<NoArgs, null>;
  'plugin:window|is_fullscreen': Command<NoArgs, boolean>;
  'plugin:window|set_fullscreen': Command<{ fullscreen: boolean }, null>;
  'plugin:deep-link|get_current': Command<NoArgs, string[] | null>;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  /** With `directory`: grant access to the folder's whole tree. */
  recursive?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export type BaseDirectory = 'home' | 'appData' | 'desktop' | 'download';

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export interface WebviewWindowOptions {
  label: string;
  /** A page path of this application, such as "/?popout=1". */
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  resizable?: boolean;
}
