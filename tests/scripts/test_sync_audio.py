"""Tests of scripts/sync_audio.py, run as the core runs it, on noise made with lavfi."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "sync_audio.py")
PYTHON = sys.executable or "/usr/bin/python3"
FFMPEG = shutil.which("ffmpeg") or "ffmpeg"

# Three seconds of white noise; the same generator with the same seed gives the same samples.
NOISE = "anoisesrc=d=3:c=white:r=48000:a=0.5:seed=11"


def make(path, *args):
    subprocess.run([FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args, path],
                   check=True)


class SyncAudioTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="sync-audio-test-")
        d = cls.tmp.name
        cls.ref = os.path.join(d, "ref.wav")
        cls.late = os.path.join(d, "late.wav")      # the reference's sound, 250 ms later
        cls.early = os.path.join(d, "early.flac")   # the reference from 0.4 s on, at 44.1 kHz
        cls.video_only = os.path.join(d, "video.mp4")
        cls.silent = os.path.join(d, "silent.wav")
        make(cls.ref, "-f", "lavfi", "-i", NOISE)
        make(cls.late, "-f", "lavfi", "-i", NOISE + ",adelay=250")
        make(cls.early, "-i", cls.ref, "-af", "atrim=start=0.4,asetpts=PTS-STARTPTS",
             "-ar", "44100")
        make(cls.video_only, "-f", "lavfi", "-i", "testsrc=size=64x36:rate=5", "-t", "0.4",
             "-c:v", "mpeg4")
        make(cls.silent, "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "0.5")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_sync(self, request, env=None, raw=None):
        """Runs the script on `request`; returns (exit status, the stdout object, stderr)."""
        path = os.path.join(self.tmp.name, "input.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(raw if raw is not None else json.dumps(request))
        full_env = dict(os.environ)
        full_env.update(env or {})
        p = subprocess.run([PYTHON, SCRIPT, path], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                           timeout=120)
        out = p.stdout.decode("utf-8")
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        return p.returncode, json.loads(out), p.stderr.decode("utf-8")

    def test_finds_known_offsets_through_the_named_ffmpeg(self):
        log = os.path.join(self.tmp.name, "ffmpeg.log")
        stand_in = os.path.join(self.tmp.name, "logging-ffmpeg")
        with open(stand_in, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s"\nexec "%s" "$@"\n' % (log, FFMPEG))
        os.chmod(stand_in, 0o755)

        code, result, err = self.run_sync({"reference": self.ref,
                                           "files": [self.late, self.early]},
                                          env={"VELKORA_FFMPEG": stand_in})
        self.assertEqual(code, 0, result)
        self.assertEqual(result["reference"], self.ref)
        files = [r["file"] for r in result["results"]]
        self.assertEqual(files, [self.late, self.early])
        late, early = result["results"]
        self.assertAlmostEqual(late["offsetSeconds"], -0.250, delta=0.001)
        self.assertAlmostEqual(early["offsetSeconds"], 0.400, delta=0.001)
        self.assertGreater(late["correlation"], 0.9)
        self.assertGreater(early["correlation"], 0.9)

        with open(log) as f:
            self.assertEqual(len(f.read().splitlines()), 3)
        self.assertEqual(err.splitlines(), [
            "Reading reference: ref.wav",
            "Aligning 1/2: late.wav",
            "Offset of late.wav: -0.250000 s",
            "Aligning 2/2: early.flac",
            "Offset of early.flac: +0.400000 s",
        ])

    def test_search_range_limits_the_offsets_considered(self):
        code, result, _ = self.run_sync({"reference": self.ref, "files": [self.late, self.early],
                                         "maxOffsetSeconds": 0.3})
        self.assertEqual(code, 0, result)
        late, early = result["results"]
        self.assertAlmostEqual(late["offsetSeconds"], -0.250, delta=0.001)
        # The true offset (+0.4 s) is outside the range: some weak match inside it is reported.
        self.assertLessEqual(abs(early["offsetSeconds"]), 0.3)
        self.assertLess(early["correlation"], 0.5)

    def test_unusable_media_fail_with_an_error_object(self):
        missing = os.path.join(self.tmp.name, "missing.wav")
        cases = [
            ({"reference": missing, "files": []}, "file not found: " + missing),
            ({"reference": self.ref, "files": [self.video_only]}, "cannot read the audio of"),
            ({"reference": self.ref, "files": [self.silent]}, "is silent"),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                code, result, _ = self.run_sync(request)
                self.assertEqual(code, 1, result)
                self.assertIn(expected, result["error"])

    def test_ffmpeg_that_cannot_start(self):
        code, result, _ = self.run_sync({"reference": self.ref, "files": []},
                                        env={"VELKORA_FFMPEG": "/nonexistent/ffmpeg"})
        self.assertEqual(code, 1)
        self.assertTrue(result["error"].startswith("cannot start /nonexistent/ffmpeg"), result)

    def test_bad_input_is_refused_before_any_work(self):
        cases = [
            ("[]", "must be a JSON object"),
            ("{not json", "cannot read the input"),
            ('{"files": []}', '"reference"'),
            ('{"reference": "a.wav", "files": "b.wav"}', '"files"'),
            ('{"reference": "a.wav", "files": [""]}', '"files"'),
            ('{"reference": "a.wav", "files": [], "maxOffsetSeconds": 0}', '"maxOffsetSeconds"'),
            ('{"reference": "a.wav", "files": [], "maxOffsetSeconds": true}',
             '"maxOffsetSeconds"'),
            ('{"reference": "a.wav", "files": [], "maxOffsetSeconds": "5"}',
             '"maxOffsetSeconds"'),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                code, result, err = self.run_sync(None, raw=raw)
                self.assertEqual(code, 1, result)
                self.assertIn(expected, result["error"])
                self.assertEqual(err, "")

    def test_wrong_command_line(self):
        p = subprocess.run([PYTHON, SCRIPT], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 2)
        self.assertIn("usage", json.loads(p.stdout)["error"])


if __name__ == "__main__":
    unittest.main()
