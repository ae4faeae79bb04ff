// Local files and stored downloads as URLs the web view can load.
//
// `fetch` and the core commands use the custom-scheme URLs as they are. Media elements
// cannot load custom schemes in this web view, so every <video>/<audio> source goes
// through `setMediaSource`, which maps asset, `velkora` and page media URLs onto the
// host's loopback media server. Outside the desktop host (no media origin) URLs stay as
// they are.

import { invoke } from './bridge';
import type { MediaOrigin } from './map/framework';

const ASSET_PREFIXES = [
  'asset://localhost/',
  'https://asset.localhost/',
  'http://asset.localhost/',
  'asset://',
];

const STORE_PREFIXES = [
  'velkora://localhost/',
  'http://velkora.localhost/',
  'https://velkora.localhost/',
  'velkora://',
];

/** The web view's asset URL of a local file. */
export function convertFileSrc(path: string): string {
  return ASSET_PREFIXES[0] + encodeURIComponent(path);
}

function stripPrefix(url: string, prefixes: string[]): string | null {
  for (const prefix of prefixes) if (url.startsWith(prefix)) return url.slice(prefix.length);
  return null;
}

/** The local path named by an asset URL, or null for any other text or a bad escape. */
export function assetUrlPath(url: string): string | null {
  const rest = stripPrefix(url, ASSET_PREFIXES);
  if (rest === null) return null;
  try {
    return decodeURIComponent(rest);
  } catch {
    return null;
  }
}

export type { MediaOrigin };

let mediaOrigin: Promise<MediaOrigin | null> | null = null;

function loopback(): Promise<MediaOrigin | null> {
  mediaOrigin ??= invoke('plugin:media|origin', {}).then(
    (answer) => (answer && answer.origin && answer.token ? answer : null),
    () => null,
  );
  return mediaOrigin;
}

function pageMediaPath(url: string): string | null {
  if (typeof location === 'undefined' || /^(blob|data):/i.test(url)) return null;
  let resolved: URL;
  try {
    resolved = new URL(url, document.baseURI);
  } catch {
    return null;
  }
  // Compared by scheme and host: the page's own custom scheme may have an opaque origin.
  if (resolved.protocol !== location.protocol || resolved.host !== location.host) return null;
  return resolved.pathname.replace(/^\/+/, '') + resolved.search;
}

/** The URL a media element should load for `url`. */
export async function mediaUrl(url: string): Promise<string> {
  const server = await loopback();
  if (!server) return url;
  const base = server.origin.replace(/\/+$/, '');

  const assetPath = assetUrlPath(url);
  if (assetPath !== null) return `${base}/asset/${server.token}/${encodeURIComponent(assetPath)}`;

  const fileId = stripPrefix(url, STORE_PREFIXES);
  if (fileId !== null) return `${base}/velkora/${server.token}/${fileId.replace(/^\/+/, '')}`;

  const pagePath = pageMediaPath(url);
  if (pagePath !== null) return `${base}/page/${server.token}/${pagePath}`;

  return url;
}

const pending = new WeakMap<HTMLMediaElement, string>();

/**
 * Sets a media element's source. When the element is given another URL before this
 * one is mapped, the later call wins.
 */
export async function setMediaSource(el: HTMLMediaElement, url: string): Promise<void> {
  pending.set(el, url);
  if (url === '') {
    pending.delete(el);
    el.removeAttribute('src');
    return;
  }
  const mapped = await mediaUrl(url);
  if (pending.get(el) !== url) return;
  pending.delete(el);
  el.src = mapped;
}
