import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { nodeRequest } from './nodeRequest.mjs';

let server: Server | null = null;
afterEach(() => new Promise<void>((resolve) => (server ? server.close(() => resolve()) : resolve())));

/** A server whose `answer` decides per request: send the body, or drop the connection. */
async function serve(answer: (nth: number, reusedConnection: boolean) => 'answer' | 'drop'): Promise<{ url: string; seen: () => number }> {
  let nth = 0;
  const served = new WeakSet<object>();
  server = createServer((req, res) => {
    const reused = served.has(req.socket);
    served.add(req.socket);
    if (answer(++nth, reused) === 'drop') {
      req.socket.destroy();
      return;
    }
    res.end(`answer ${nth}`);
  });
  await new Promise<void>((resolve) => server?.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}/x`, seen: () => nth };
}

describe('nodeRequest', () => {
  it('sends a request again when the kept-alive connection it went out on is closed under it', async () => {
    const { url, seen } = await serve((_, reused) => (reused ? 'drop' : 'answer'));
    const texts = [];
    for (let i = 0; i < 3; i++) texts.push((await nodeRequest(url)).body.toString());
    // Every second request meets a dropped connection and goes out again on a new one.
    expect(texts).toEqual(['answer 1', 'answer 3', 'answer 5']);
    expect(seen()).toBe(5);
  });

  it('reports a reset on a new connection at once, and a second reset after the one retry', async () => {
    const fresh = await serve(() => 'drop');
    await expect(nodeRequest(fresh.url)).rejects.toMatchObject({ code: 'ECONNRESET' });
    expect(fresh.seen()).toBe(1);
    server?.close();

    const always = await serve((nth) => (nth === 1 ? 'answer' : 'drop'));
    await nodeRequest(always.url);
    await expect(nodeRequest(always.url)).rejects.toMatchObject({ code: 'ECONNRESET' });
    expect(always.seen()).toBe(3);
  });
});
