#!/usr/bin/env python3
"""The review upload in a real window against curl, in the same run and against the same
stand-in platform (TLS on loopback), each file checked by the SHA-256 the stand-in computes of
the parts it put together:

  - the page: `uploadToReviewArea` of a 256 MiB file (`--mib`) in the application's own page
    (test/jobsBundle.mjs), its bytes read through the core (`read_local_range`) and PUT in
    16 MiB parts by six workers, each part completed with the platform API as it lands;
  - curl: the same parts of the same file (cut into part files beforehand) PUT by `curl`, six
    at a time, to the part addresses of another review upload, each completed likewise.

Prints both times, the page's throughput as a share of curl's (goal: at least 0.6) and the
peak resident memory of the web process before and after the uploads.

    python3 benchmarks/review_upload.py --app build/velkora [--mib 256] [--rounds 3]

Not a test: it prints figures and ratios and never fails on them (only on an upload that fails).
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, '..', 'web')
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'desktop'))
from desktop_session import DesktopSession  # noqa: E402
from keyring_journeys import StandInPlatform  # noqa: E402
from media_page import bundled_script  # noqa: E402

PART_BYTES = 16 << 20
WORKERS = 6
PRODUCTION = 'p-bench'
USER = {'uid': 'u-bench', 'email': 'bench@studio.test', 'password': 'pw-bench'}

# In the page: one review upload of the local file, timed from its registration to its
# completion.
PAGE_UPLOAD = r"""
const [path, name] = arguments;
const t = window.velkoraJobs.transfers;
const start = performance.now();
const source = await t.localFileSource(path);
const {reviewFileId} = await t.uploadToReviewArea(source, {
  productionId: 'p-bench', fileName: name, mimeType: 'video/mp4', viewers: ['u-bench']});
return {ms: performance.now() - start, reviewFileId};
"""


def write_random(path, mib):
    with open(path, 'wb') as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def cut_parts(path, folder):
    """The file's parts as files of their own, in part order."""
    os.makedirs(folder)
    parts = []
    with open(path, 'rb') as f:
        while piece := f.read(PART_BYTES):
            parts.append(os.path.join(folder, str(len(parts) + 1)))
            with open(parts[-1], 'wb') as out:
                out.write(piece)
    return parts


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        while piece := f.read(1 << 20):
            digest.update(piece)
    return digest.hexdigest()


class Api:
    """The stand-in's platform API (v2) as a client with an ID token calls it."""

    def __init__(self, platform):
        self.base = platform.urls['api'] + '/v2'
        self.tls = ssl.create_default_context(cafile=platform.cert)

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method='POST',
                                     headers={'Content-Type': 'application/json',
                                              'Authorization': 'Bearer bench'})
        with urllib.request.urlopen(req, context=self.tls, timeout=120) as res:
            text = res.read()
        return json.loads(text) if text else None


def curl_upload(api, cert, path, parts):
    """The review upload with each part PUT by curl, six at a time; answers its seconds."""
    start = time.monotonic()
    created = api.post('/reviewFileCreateUpload', {
        'productionId': PRODUCTION, 'reviewFilePrefix': '', 'reviewFileTeams': [],
        'reviewFileFiles': [{'mimeType': 'video/mp4', 'name': 'curl.bin', 'size': os.path.getsize(path)}],
        'reviewFileUsersDownload': [USER['uid']], 'reviewFileUsersView': [USER['uid']],
        'uploadDescription': 'curl'})
    ids = {'productionId': PRODUCTION, 'uploadId': created['upload']['id']}
    multipart = api.post('/multipartUpload/createUpload', {**ids, 'fileName': 'curl.bin'})['id']
    ids['multipartUploadId'] = multipart
    urls = api.post('/multipartUpload/getUploadUrls', {**ids, 'httpVersion': '1'})['uploadUrls']
    if len(urls) != len(parts):
        raise RuntimeError(f'{len(urls)} part addresses for {len(parts)} parts')

    def put(entry):
        n = entry['partNumber']
        head = subprocess.run(['curl', '-sS', '--fail', '--cacert', cert, '-H', 'Expect:', '-T', parts[n - 1],
                               '-D', '-', '-o', '/dev/null', entry['uploadUrl']],
                              capture_output=True, text=True, check=True, timeout=600).stdout
        etag = re.search(r'(?im)^etag:\s*"?([^"\r\n]+?)"?\s*$', head).group(1)
        api.post('/multipartUpload/completePartUpload', {**ids, 'partNumber': n, 'eTag': etag})

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        list(pool.map(put, urls))
    api.post('/multipartUpload/completeUpload', {**ids, 'fileId': created['upload']['files'][0]['id']})
    return time.monotonic() - start


def web_processes(root):
    """The web processes below the process `root`, however deep (the web view may sandbox them)."""
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for pid in children.get(todo.pop(), []):
            todo.append(pid)
            try:
                with open(f'/proc/{pid}/comm') as f:
                    if f.read().startswith('WebKitWebProces'):
                        found.append(pid)
            except OSError:
                pass
    return found


def peak_rss_mib(pids):
    """The largest peak resident size (VmHWM) among `pids`, in MiB."""
    peak = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/status') as f:
                kib = next(int(line.split()[1]) for line in f if line.startswith('VmHWM:'))
            peak = max(peak, kib)
        except (OSError, StopIteration):
            pass
    return peak / 1024


def completed_files(platform):
    log = platform.control('log', service=platform.urls['api'])['uploads']
    return [c['file'] for c in log if c['path'] == '/multipartUpload/completeUpload' and 'file' in c]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--mib', type=int, default=256, help='size of the uploaded file')
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix='velkora-review-bench-')
    try:
        path = os.path.join(tmp, 'review.bin')
        write_random(path, args.mib)
        want = sha256_file(path)
        parts = cut_parts(path, os.path.join(tmp, 'parts'))
        with StandInPlatform(WEB) as platform:
            platform.control('state', {'users': [USER]}, service=platform.urls['identity'])
            script = bundled_script(WEB, 'jobsBundle.mjs', os.path.join(tmp, 'bundle'),
                                    json.dumps(platform.urls['page']))
            api = Api(platform)
            with DesktopSession(args.app, extra_env={'VELKORA_TEST_TLS_CERT': platform.cert}) as s:
                s.post('timeouts', {'script': 1_800_000})
                s.run("await __t.until(() => document.readyState === 'complete', 60000);")
                s.run(script + '\nreturn typeof window.velkoraJobs;')
                s.run('await window.velkoraJobs.signInWithPassword(arguments[0], arguments[1]);',
                      USER['email'], USER['password'])
                web = web_processes(s.procs[-1].pid)
                rss_before = peak_rss_mib(web)
                page_s, curl_s = [], []
                for r in range(args.rounds):
                    platform.control('state', {'uploads': {'review': {'partSize': PART_BYTES}}},
                                     service=platform.urls['api'])
                    # Each goes first in every other round: neither always meets a cold cache.
                    order = ['page', 'curl'] if r % 2 == 0 else ['curl', 'page']
                    for which in order:
                        if which == 'page':
                            page_s.append(s.run(PAGE_UPLOAD, path, 'review.bin')['ms'] / 1000)
                        else:
                            curl_s.append(curl_upload(api, platform.cert, path, parts))
                    files = completed_files(platform)
                    if [f['sha256'] for f in files] != [want, want]:
                        raise RuntimeError(f'round {r + 1}: the stored files differ from the file: {files}')
                    print(f'round {r + 1}: page {page_s[-1]:.2f} s, curl {curl_s[-1]:.2f} s', flush=True)
                rss_after = peak_rss_mib(web)

        page, curl = statistics.median(page_s), statistics.median(curl_s)
        parts_n = len(parts)
        print(f'review upload of {args.mib} MiB ({parts_n} parts of {PART_BYTES >> 20} MiB, '
              f'{WORKERS} at a time), median of {args.rounds}:')
        print(f'  page (uploadToReviewArea): {page:.2f} s  {args.mib / page:.1f} MiB/s')
        print(f'  curl:                      {curl:.2f} s  {args.mib / curl:.1f} MiB/s')
        print(f'  page throughput / curl throughput: {curl / page:.2f} (goal >= 0.6)')
        print(f'  web process peak RSS: {rss_before:.0f} MiB before, {rss_after:.0f} MiB after '
              f'({len(web)} web process{"es" if len(web) != 1 else ""})')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
