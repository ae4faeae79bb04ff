// The desktop framework's own operations, reached like the core's commands under names
// "plugin:<plugin>|<operation>". Operations on "the window" act on the window whose page
// calls them. The framework's events arrive through the same event road as the core's.

import { invoke, listen } from '../bridge';
import type {
  BaseDirectory,
  OpenDialogOptions,
  SaveDialogOptions,
  WebviewWindowOptions,
} from '../map/framework';

export type * from '../map/framework';

export const FRAMEWORK_EVENTS = {
  /** Payload: the list of URLs handed to the application. */
  deepLinkNewUrl: 'deep-link://new-url',
  /** Payload: {label} of a window that has been closed. */
  windowDestroyed: 'window://destroyed',
} as const;

export const dialog = {
  /** The chosen path (a list with `multiple`), or null when cancelled. */
  open(options: OpenDialogOptions = {}) {
    return invoke('plugin:dialog|open', options);
  },
  /** The chosen path, or null when cancelled. */
  save(options: SaveDialogOptions = {}) {
    return invoke('plugin:dialog|save', options);
  },
};

function resolveDirectory(directory: BaseDirectory) {
  return invoke('plugin:path|resolve_directory', { directory });
}

export const paths = {
  homeDir: () => resolveDirectory('home'),
  appDataDir: () => resolveDirectory('appData'),
  desktopDir: () => resolveDirectory('desktop'),
  downloadDir: () => resolveDirectory('download'),
  join(...parts: string[]) {
    return invoke('plugin:path|join', { paths: parts });
  },
};

/** File access within the granted scope (Downloads, and what the user picked in a dialog). */
export const fs = {
  exists(path: string) {
    return invoke('plugin:fs|exists', { path });
  },
  readTextFile(path: string) {
    return invoke('plugin:fs|read_text_file', { path });
  },
  /** The file's bytes. */
  readFile(path: string) {
    return invoke('plugin:fs|read_file', { path });
  },
  writeTextFile(path: string, contents: string) {
    return invoke('plugin:fs|write_text_file', { path, contents });
  },
  mkdir(path: string, options: { recursive?: boolean } = {}) {
    return invoke('plugin:fs|mkdir', { path, recursive: options.recursive ?? false });
  },
  remove(path: string, options: { recursive?: boolean } = {}) {
    return invoke('plugin:fs|remove', { path, recursive: options.recursive ?? false });
  },
};

export const shell = {
  /** Opens a URL (or file) with the system's handler, or with the named application. */
  open(path: string, openWith?: string) {
    return invoke('plugin:shell|open', openWith === undefined ? { path } : { path, with: openWith });
  },
};

export const updater = {
  /** The newer version on offer, or null when this one is the newest. */
  check() {
    return invoke('plugin:updater|check', {});
  },
  /** Downloads and installs the update found by the last check. */
  downloadAndInstall() {
    return invoke('plugin:updater|download_and_install', {});
  },
};

export const processControl = {
  restart() {
    return invoke('plugin:process|restart', {});
  },
  exit(code = 0) {
    return invoke('plugin:process|exit', { code });
  },
};

export const app = {
  version() {
    return invoke('plugin:app|version', {});
  },
};

export const windows = {
  /** Opens a new window on this application's page; fails when it cannot be created. */
  create(options: WebviewWindowOptions) {
    return invoke('plugin:webview|create_webview_window', options);
  },
  /** Closes the window whose page calls it. */
  closeCurrent() {
    return invoke('plugin:window|close', {});
  },
  setFocus() {
    return invoke('plugin:window|set_focus', {});
  },
  isFullscreen() {
    return invoke('plugin:window|is_fullscreen', {});
  },
  setFullscreen(fullscreen: boolean) {
    return invoke('plugin:window|set_fullscreen', { fullscreen });
  },
  /** Calls `handler` once the window with that label has been closed. */
  onDestroyed(label: string, handler: () => void): () => void {
    return listen<{ label: string }>(FRAMEWORK_EVENTS.windowDestroyed, (p) => {
      if (p?.label === label) handler();
    });
  },
};

export const deepLink = {
  /** The URLs the application was started with, if any. */
  getCurrent() {
    return invoke('plugin:deep-link|get_current', {});
  },
  onOpenUrl(handler: (urls: string[]) => void): () => void {
    return listen<string[]>(FRAMEWORK_EVENTS.deepLinkNewUrl, handler);
  },
};
