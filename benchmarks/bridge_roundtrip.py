#!/usr/bin/env python3
"""Bridge speed in a real window, each figure beside a plain loopback HTTP fetch of the same
bytes measured in the same page run:

  - the mean round trip of 1000 small `invoke`s (a short JSON answer), against 1000 fetches of
    that same JSON text from a loopback HTTP server;
  - the throughput of a 16 MiB raw-bytes answer, against a fetch of the same 16 MiB.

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
BIG = 16 * 1024 * 1024


def pattern_bytes(size):
    return bytes((i * 31 + i // 251) & 0xFF for i in range(size))


def start_server(small, big):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'
        disable_nagle_algorithm = True  # headers and body go out in separate writes

        def do_GET(self):
            body, kind = ((small, 'application/json') if self.path == '/small'
                          else (big, 'application/octet-stream'))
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
    parser.add_argument('--big-runs', type=int, default=5)
    args = parser.parse_args()

    with DesktopSession(os.path.abspath(args.host)) as s:
        small = s.run(f"return (await __t.invoke('{SMALL_COMMAND}')).body;").encode()
        server = start_server(small, pattern_bytes(BIG))
        base = f'http://localhost:{server.server_address[1]}'
        r = s.run("""
            const [calls, bigRuns, base, big, cmd] = arguments;
            const post = () => fetch('ipc://localhost/' + cmd, {method: 'POST', body: '{}',
                headers: {'Content-Type': 'application/json'}}).then(r => r.text());
            const get = () => fetch(base + '/small').then(r => r.text());
            const time = async (fn, n) => {
              await fn();  // warm up
              const t0 = performance.now();
              for (let i = 0; i < n; i++) await fn();
              return (performance.now() - t0) / n;
            };
            const out = {};
            out.invokeMs = await time(post, calls);
            out.fetchMs = await time(get, calls);
            const bigInvoke = () => fetch('ipc://localhost/test_bytes', {method: 'POST',
                body: JSON.stringify({size: big}), headers: {'Content-Type': 'application/json'}})
                .then(r => r.arrayBuffer()).then(b => { if (b.byteLength !== big) throw 'short'; });
            const bigFetch = () => fetch(base + '/big').then(r => r.arrayBuffer())
                .then(b => { if (b.byteLength !== big) throw 'short'; });
            out.bigInvokeMs = await time(bigInvoke, bigRuns);
            out.bigFetchMs = await time(bigFetch, bigRuns);
            return out;""", args.calls, args.big_runs, base, BIG, SMALL_COMMAND)
        server.shutdown()

    mib = BIG / (1024 * 1024)
    print(f'small invoke ({len(small)} bytes of JSON), mean of {args.calls}:')
    print(f'  ipc invoke     {r["invokeMs"]:8.3f} ms')
    print(f'  loopback fetch {r["fetchMs"]:8.3f} ms')
    print(f'  ratio invoke/fetch {r["invokeMs"] / r["fetchMs"]:.2f}')
    print(f'{mib:.0f} MiB raw bytes, mean of {args.big_runs}:')
    print(f'  ipc invoke     {mib / (r["bigInvokeMs"] / 1000):8.1f} MiB/s ({r["bigInvokeMs"]:.1f} ms)')
    print(f'  loopback fetch {mib / (r["bigFetchMs"] / 1000):8.1f} MiB/s ({r["bigFetchMs"]:.1f} ms)')
    print(f'  ratio invoke/fetch throughput {r["bigFetchMs"] / r["bigInvokeMs"]:.2f}')


if __name__ == '__main__':
    main()
