#!/usr/bin/env python3
"""Bridge speed in a real window, each figure beside a plain loopback HTTP fetch of the same
bytes measured in the same page run:

  - the mean round trip of 1000 small `invoke`s (a short JSON answer), against 1000 fetches of
    that same JSON text from a loopback HTTP server;
  - the throughput of raw-bytes answers of 256 KiB, 1, 4, 16 and 64 MiB (the median of 10 runs
    each), against fetches of the same bytes, and of six 16 MiB answers at once (as a review
    upload reads its parts) against six such fetches at once. Answers below 1 MiB come in the
    ipc answer's body; larger ones are held by the loopback media server and fetched from the
    URL the answer names, as the page's `invoke` does.

    python3 benchmarks/bridge_roundtrip.py --host build/velkora_test_host

Not a test: it prints figures and ratios and never fails on them.
"""

import argparse
import http.server
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'desktop'))
from desktop_session import DesktopSession  # noqa: E402

SMALL_COMMAND = 'test_record'
MIB = 1024 * 1024
BIG_SIZES = [MIB // 4, 1 * MIB, 4 * MIB, 16 * MIB, 64 * MIB]
TOGETHER, TOGETHER_SIZE = 6, 16 * MIB


def pattern_bytes(size):
    return bytes((i * 31 + i // 251) & 0xFF for i in range(size))


def start_server(small, bigs):
    """Serves `small` at /small and each of `bigs` at /big/<size>."""
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'
        disable_nagle_algorithm = True  # headers and body go out in separate writes

        def do_GET(self):
            body, kind = ((small, 'application/json') if self.path == '/small'
                          else (bigs[int(self.path.rsplit('/', 1)[1])],
                                'application/octet-stream'))
            self.send_response(200)
            self.send_header('Content-Type', kind)
            self.send_header('Content-Length', str(len(body)))
            self.send_header('Access-Control-Allow-Origin', 'app://localhost')
            self.send_header('Cache-Control', 'no-store')
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True, help='the velkora_test_host executable')
    parser.add_argument('--calls', type=int, default=1000)
    parser.add_argument('--big-runs', type=int, default=10)
    args = parser.parse_args()

    with DesktopSession(os.path.abspath(args.host)) as s:
        small = s.run(f"return (await __t.invoke('{SMALL_COMMAND}')).body;").encode()
        biggest = pattern_bytes(max(BIG_SIZES))
        server = start_server(small, {n: biggest[:n] for n in BIG_SIZES})
        base = f'http://localhost:{server.server_address[1]}'
        r = s.run("""
            const [calls, bigRuns, base, sizes, cmd, together, togetherSize] = arguments;
            const post = () => fetch('ipc://localhost/' + cmd, {method: 'POST', body: '{}',
                headers: {'Content-Type': 'application/json'}}).then(r => r.text());
            const get = () => fetch(base + '/small').then(r => r.text());
            // Mean and median per call (the page's clock is coarse: the mean is the figure).
            const time = async (fn, n) => {
              await fn();  // warm up
              const each = [];
              const t0 = performance.now();
              for (let i = 0; i < n; i++) {
                const t = performance.now();
                await fn();
                each.push(performance.now() - t);
              }
              const mean = (performance.now() - t0) / n;
              each.sort((a, b) => a - b);
              return {mean, median: each[Math.floor(n / 2)], max: each[n - 1]};
            };
            const out = {};
            out.invokeMs = await time(post, calls);
            out.fetchMs = await time(get, calls);
            // The same with the page's own animations paused: commands are answered on the main
            // loop of the application, which an animating page keeps busy (under Xvfb the X
            // server renders every frame in software).
            out.animations = document.getAnimations().length;
            document.getAnimations().forEach(a => a.pause());
            out.stillInvokeMs = await time(post, calls);
            out.stillFetchMs = await time(get, calls);
            // As the page's invoke: the bytes in the answer's body, or fetched from the URL
            // the answer names. Each run checks the length and tells which road it took.
            const bigInvoke = async (size) => {
              const r = await fetch('ipc://localhost/test_bytes', {method: 'POST',
                  body: JSON.stringify({size}), headers: {'Content-Type': 'application/json',
                  'Accept': 'application/json, application/octet-stream, text/uri-list'}});
              const type = r.headers.get('Content-Type');
              const held = type.startsWith('text/uri-list');
              const b = await (held ? (await fetch(await r.text())) : r).arrayBuffer();
              if (b.byteLength !== size) throw new Error('short answer');
              return held ? 'held' : 'body';
            };
            const bigFetch = (size) => fetch(base + '/big/' + size).then(r => r.arrayBuffer())
                .then(b => { if (b.byteLength !== size) throw new Error('short fetch'); });
            const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
            out.big = [];
            for (const size of sizes) {
              const road = await bigInvoke(size);  // warm up both
              await bigFetch(size);
              const inv = [], get = [];
              // Interleaved, so that a slower stretch of the machine weighs on both alike.
              for (let i = 0; i < bigRuns; i++) {
                let t = performance.now();
                await bigInvoke(size);
                inv.push(performance.now() - t);
                t = performance.now();
                await bigFetch(size);
                get.push(performance.now() - t);
              }
              out.big.push({size, road, invokeMs: median(inv), fetchMs: median(get)});
            }
            // Several at once, as a review upload reads its parts.
            const all = (fn) => async () => { await Promise.all(Array.from({length: together}, fn)); };
            const allInv = [], allGet = [];
            for (let i = 0; i < bigRuns; i++) {
              let t = performance.now();
              await all(() => bigInvoke(togetherSize))();
              allInv.push(performance.now() - t);
              t = performance.now();
              await all(() => bigFetch(togetherSize))();
              allGet.push(performance.now() - t);
            }
            out.together = {invokeMs: median(allInv), fetchMs: median(allGet)};
            return out;""", args.calls, args.big_runs, base, BIG_SIZES, SMALL_COMMAND, TOGETHER,
                     TOGETHER_SIZE)
        server.shutdown()

    inv, get = r['invokeMs'], r['fetchMs']
    print(f'small answer ({len(small)} bytes of JSON), {args.calls} calls one after another:')
    print(f'  ipc invoke      mean {inv["mean"]:8.3f} ms  median {inv["median"]:6.1f} ms  '
          f'max {inv["max"]:6.1f} ms')
    print(f'  loopback fetch  mean {get["mean"]:8.3f} ms  median {get["median"]:6.1f} ms  '
          f'max {get["max"]:6.1f} ms')
    print(f'  ratio invoke/fetch (mean) {inv["mean"] / get["mean"]:.2f}')
    inv, get = r['stillInvokeMs'], r['stillFetchMs']
    print(f'the same with the page\'s {r["animations"]} animation(s) paused:')
    print(f'  ipc invoke      mean {inv["mean"]:8.3f} ms  median {inv["median"]:6.1f} ms  '
          f'max {inv["max"]:6.1f} ms')
    print(f'  loopback fetch  mean {get["mean"]:8.3f} ms  median {get["median"]:6.1f} ms  '
          f'max {get["max"]:6.1f} ms')
    print(f'  ratio invoke/fetch (mean) {inv["mean"] / get["mean"]:.2f}')
    print(f'raw bytes, median of {args.big_runs} (the page\'s animations still paused):')
    for b in r['big']:
        mib = b['size'] / MIB
        road = 'in the answer' if b['road'] == 'body' else 'held, fetched'
        print(f'  {mib:5.2f} MiB  ipc invoke ({road}) {mib / (b["invokeMs"] / 1000):8.1f} MiB/s '
              f'({b["invokeMs"]:.1f} ms)  loopback fetch {mib / (b["fetchMs"] / 1000):8.1f} MiB/s '
              f'({b["fetchMs"]:.1f} ms)  ratio {b["fetchMs"] / b["invokeMs"]:.2f}')
    t = r['together']
    mib = TOGETHER * TOGETHER_SIZE / MIB
    print(f'{TOGETHER} raw answers of {TOGETHER_SIZE // MIB} MiB at once, median of {args.big_runs}:')
    print(f'  ipc invoke {mib / (t["invokeMs"] / 1000):8.1f} MiB/s ({t["invokeMs"]:.1f} ms)  '
          f'loopback fetch {mib / (t["fetchMs"] / 1000):8.1f} MiB/s ({t["fetchMs"]:.1f} ms)  '
          f'ratio {t["fetchMs"] / t["invokeMs"]:.2f}')


if __name__ == '__main__':
    main()
