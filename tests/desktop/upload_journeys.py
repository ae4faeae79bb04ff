"""Real-window journeys of the uploads, in the application's own page against the stand-in
platform (its object store over plain http on loopback, the rest over TLS): a 200 MiB master in
proxy mode "local", which the real core streams to the store with the upload token and transcodes
to a candidate that it uploads too, byte for byte; and a rushes batch streamed from disk to a store
that reads slowly, paused mid-body (the core's upload is cancelled) and resumed to completion.

Runs under tests/with-keyring.sh (the broker session keeps its token in the keyring):

    with-keyring.sh upload_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession  # noqa: E402
from journey_support import parse_journey_args, run_journeys  # noqa: E402
from keyring_journeys import StandInPlatform  # noqa: E402
from media_page import bundled_script  # noqa: E402

ARGS = None
MASTER_MIB = 200
PART_SIZE = 8 * 1024 * 1024

# Records the page's core commands (the bundle's own requests included) before it is installed.
RECORD_COMMANDS = r"""
if (!window.__ipc) {
  window.__ipc = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = input instanceof Request ? input.url : String(input);
    if (url.startsWith('ipc://localhost/')) {
      window.__ipc.push([decodeURIComponent(url.slice(16)), init && typeof init.body === 'string' ? init.body : '']);
    }
    return realFetch(input, init);
  };
}
"""

# Waits for a job of the broker queue to finish and answers it.
FINISHED_JOB = r"""
const [id, ms] = arguments;
const u = window.velkoraUploads;
let job = null;
await __t.until(() => {
  u.brokerUploads.qrv2Uploads.subscribe((all) => { job = all.find((j) => j.id === id); })();
  return job && (job.status === 'succeeded' || job.status === 'failed');
}, ms);
return job;
"""

BATCH = r"""
const [id] = arguments;
let found = null;
window.velkoraUploads.rushes.uploadBatchesStore.subscribe((all) => { found = all.find((b) => b.id === id); })();
return found;
"""


def md5_of(path, start=0, length=None):
    digest = hashlib.md5()
    with open(path, 'rb') as f:
        f.seek(start)
        left = length if length is not None else os.path.getsize(path) - start
        while left > 0:
            piece = f.read(min(left, 1 << 20))
            if not piece:
                break
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest()


def make_master(path):
    """About 200 MiB of uncompressed 640x360 video with a tone in Matroska: no encode to wait
    for."""
    frame = 640 * 360 * 3 // 2
    frames = MASTER_MIB * 1024 * 1024 // frame
    subprocess.run(['ffmpeg', '-v', 'error', '-y',
                    '-f', 'lavfi', '-i', f'testsrc2=s=640x360:r=25:d={frames / 25}',
                    '-f', 'lavfi', '-i', f'sine=f=440:r=48000:d={frames / 25}',
                    '-c:v', 'rawvideo', '-pix_fmt', 'yuv420p', '-c:a', 'pcm_s16le',
                    '-shortest', path], check=True, timeout=300)


class UploadJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.tmp = tempfile.mkdtemp(prefix='velkora-uploads-')
        cls.platform = StandInPlatform(ARGS.web_dir, args=['--plain-store']).__enter__()
        try:
            urls = cls.platform.urls
            replacements = {
                'brokerEndpoint': urls['broker'],
                'platformApiBase': urls['api'],
                'apiV1Base': urls['api'] + '/v1',
                'apiV2Base': urls['api'] + '/v2',
                'firebase': {
                    'apiKey': 'placeholder-web-api-key', 'authDomain': 'localhost',
                    'projectId': 'velkora-placeholder',
                    'appId': '1:000000000000:web:0000000000000000000000',
                    'authEmulator': urls['identity'],
                    'firestoreEmulator': urls['documents'].split('://', 1)[1],
                },
            }
            cls.bundle = bundled_script(ARGS.web_dir, 'uploadsBundle.mjs', os.path.join(cls.tmp, 'bundle'),
                                        json.dumps(replacements))
            cls.master = os.path.join(cls.tmp, 'media', 'A001.mkv')
            os.makedirs(os.path.dirname(cls.master))
            make_master(cls.master)
            cls.s = DesktopSession(ARGS.app, workdir=ARGS.out, extra_env={
                'VELKORA_TEST_TLS_CERT': cls.platform.cert,
                'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS'],
            })
            cls.s.__enter__()
        except BaseException:
            cls.platform.__exit__(None, None, None)
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise
        cls.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        cls.s.run(RECORD_COMMANDS + cls.bundle + '\nreturn typeof window.velkoraUploads;')

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.__exit__(None, None, None)
        finally:
            cls.platform.__exit__(None, None, None)
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def control(self, service, route, body=None):
        return self.platform.control(route, body, service=self.platform.urls[service])

    def commands(self):
        return self.s.run('return window.__ipc;')

    def test_a_local_job_streams_master_and_candidate_and_reads_nothing_into_the_page(self):
        self.control('broker', 'state', {
            'tokens': [{'token': 'tok', 'user': 'ann'}],
            'nodes': [{'id': 't1', 'kind': 'base:Tenant', 'name': 'Studio'}],
            'partSize': PART_SIZE,
            'sagaScripts': {'register_probe_only': {'polls': 1},
                            'produce_proxy_from_variant': {'polls': 2}},
        })
        self.control('store', 'state', {})
        job_id = self.s.run("""
            const [endpoint, path] = arguments;
            const u = window.velkoraUploads;
            u.session.signIn(endpoint, 'tok', 'ann', 3600, 't1');
            return await u.brokerUploads.enqueueUpload(path, 'local');
        """, self.platform.broker, self.master)
        job = self.s.run(FINISHED_JOB, job_id, 600000)
        self.assertEqual(job['status'], 'succeeded', job.get('error'))

        puts = [e for e in self.control('store', 'log') if e['method'] == 'PUT']
        master = [e for e in puts if e['key'].startswith('masters/')]
        self.assertEqual(len(master), 1, puts)
        self.assertTrue(master[0]['authorized'])
        self.assertEqual((master[0]['size'], master[0]['etag']),
                         (os.path.getsize(self.master), md5_of(self.master)))

        candidate = os.path.join(os.path.dirname(self.master), 'A001__local-proxy.mp4')
        size = os.path.getsize(candidate)
        parts = sorted((e for e in puts if not e['key'].startswith('masters/')),
                       key=lambda e: e['key'])
        expected = ([md5_of(candidate)] if size <= PART_SIZE else
                    [md5_of(candidate, i * PART_SIZE, PART_SIZE)
                     for i in range((size + PART_SIZE - 1) // PART_SIZE)])
        self.assertEqual(sorted(e['etag'] for e in parts), sorted(expected))

        commands = [c for c, _ in self.commands()]
        self.assertNotIn('plugin:fs|read_file', commands)
        transcode = next(json.loads(json.loads(body)['request'])
                         for c, body in self.commands() if c == 'transcode_local_file')
        self.assertEqual(transcode['id'], f'local-proxy_{job_id}')

    def test_a_disk_batch_pauses_mid_body_and_resumes_to_completion(self):
        self.control('identity', 'state', {
            'users': [{'uid': 'u-ann', 'email': 'ann@studio.test', 'password': 'pw-ann'}]})
        self.control('api', 'state', {})
        self.control('store', 'state', {})
        self.control('store', 'fault', {'kind': 'slow-body', 'msPerMiB': 100})
        size = os.path.getsize(self.master)
        batch_id = self.s.run("""
            const [path, size] = arguments;
            const u = window.velkoraUploads;
            await u.signin.signInWithPassword('ann@studio.test', 'pw-ann');
            const batch = await u.rushes.createRushesBatch({
              productionId: 'p1', productionName: 'Harbour', uploadName: 'Day 1',
              files: [{srcPath: path, sizeBytes: size, mimeType: 'video/quicktime',
                       name: '2025-01-01/A/R1/A001.mov'}]});
            return batch.id;
        """, self.master, size)
        # Part of the body is out; the store is still reading it.
        self.s.run("""
            const [id] = arguments;
            await __t.until(() => {
              let b = null;
              window.velkoraUploads.rushes.uploadBatchesStore.subscribe((all) => { b = all.find((x) => x.id === id); })();
              return b && b.bytesCurrent > 0;
            }, 120000);
        """, batch_id)
        file_id = self.s.run(BATCH, batch_id)['files'][0]['id']
        self.s.run("window.velkoraUploads.rushes.pauseUpload(arguments[0], arguments[1]);",
                   batch_id, file_id)
        paused = self.s.run("""
            const [id] = arguments;
            let b = null;
            await __t.until(() => {
              window.velkoraUploads.rushes.uploadBatchesStore.subscribe((all) => { b = all.find((x) => x.id === id); })();
              return b.status === 'paused';
            }, 60000);
            return b;
        """, batch_id)
        self.assertEqual(paused['files'][0]['bytesCurrent'], 0)
        cancels = [json.loads(body) for c, body in self.commands() if c == 'cancel_export']
        self.assertEqual(cancels, [{'jobId': file_id}])

        self.s.run("window.velkoraUploads.rushes.startAllUploads(arguments[0]);", batch_id)
        done = self.s.run("""
            const [id] = arguments;
            let b = null;
            await __t.until(() => {
              window.velkoraUploads.rushes.uploadBatchesStore.subscribe((all) => { b = all.find((x) => x.id === id); })();
              return b.status === 'complete' || b.status === 'failed';
            }, 300000);
            return b;
        """, batch_id)
        self.assertEqual(done['status'], 'complete')
        calls = self.control('api', 'log')['uploads']
        self.assertEqual([c['body']['fileId'] for c in calls if c['path'] == '/rushesCreate'],
                         [file_id])
        self.assertEqual(len([c for c in calls if c['path'] == '/getRushesPresignedUrl']), 2)
        stored = [e for e in self.control('store', 'log')
                  if e['method'] == 'PUT' and e['status'] == 200]
        self.assertEqual([(e['size'], e['etag']) for e in stored], [(size, md5_of(self.master))])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
