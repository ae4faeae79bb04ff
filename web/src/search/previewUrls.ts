// The play URLs of the clips a search found, for their hit previews: asked once per clip for the
// life of a panel, the proxy first, then any playable variant; a clip with neither has none.

import { brokerClient } from '../broker/client';
import { getProxyUrl, playableUrl } from '../broker/graph';
import { currentQrv2Session } from '../broker/session';

/** Previews play for a while after a search: the addresses stay signed for an hour. */
export const PREVIEW_URL_TTL_SECS = 3600;

export type UrlFinder = (assetId: string) => Promise<string | null | undefined>;

export class PreviewUrls {
  readonly #asked = new Map<string, Promise<string | null>>();

  constructor(
    private readonly proxy: UrlFinder,
    private readonly playable: UrlFinder,
    /** Told each clip's URL (null: none) once it is known. */
    private readonly onKnown: (assetId: string, url: string | null) => void,
  ) {}

  /** The clip's URL; a clip already asked for is not asked for again. */
  request(assetId: string): Promise<string | null> {
    let asked = this.#asked.get(assetId);
    if (!asked) {
      asked = this.#find(assetId).then((url) => {
        this.onKnown(assetId, url);
        return url;
      });
      this.#asked.set(assetId, asked);
    }
    return asked;
  }

  async #find(assetId: string): Promise<string | null> {
    const proxy = await this.proxy(assetId).catch(() => null);
    if (proxy) return proxy;
    return (await this.playable(assetId).catch(() => null)) || null;
  }
}

/** The finders of the signed-in tenant; without one no clip has a URL. */
export function sessionUrlFinders(): { proxy: UrlFinder; playable: UrlFinder } {
  const session = currentQrv2Session();
  if (!session?.token || !session.tenantId) {
    const none: UrlFinder = async () => null;
    return { proxy: none, playable: none };
  }
  const client = brokerClient(session.token);
  const tenantId = session.tenantId;
  return {
    proxy: (id) => getProxyUrl(client, tenantId, id, PREVIEW_URL_TTL_SECS),
    playable: (id) => playableUrl(client, tenantId, id),
  };
}
