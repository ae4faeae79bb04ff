#!/usr/bin/env python3
"""sync_audio.py - find where recordings sit in time against a reference recording.

Command line (as the core runs it, arguments as a list, never through a shell):

    python3 sync_audio.py <input.json>

Input file: one JSON object (UTF-8)

    {"reference": "<media file>",
     "files": ["<media file>", ...],
     "maxOffsetSeconds": <number>}

  reference         the recording the others are aligned to
  files             the recordings to align, in the order the results come back
  maxOffsetSeconds  optional, greater than 0: only offsets from -this to +this are searched;
                    without it every offset at which the two recordings overlap is

The first audio stream of each file is read through the ffmpeg named by the environment
variable VELKORA_FFMPEG ("ffmpeg" on the PATH when it is unset or empty), mixed down to mono and
resampled to 16000 Hz; each file is then placed by cross-correlation against the reference.

Standard output: exactly one JSON object (UTF-8, one line).

  On success
    {"reference": "<path>", "sampleRate": 16000,
     "results": [{"file": "<path>", "offsetSeconds": s, "correlation": c}, ...]}
  offsetSeconds  where the file's first sample falls on the reference's timeline, in seconds
                 (to the sample at 16000 Hz); negative when the file starts before the
                 reference. Moving the file by this much lines it up with the reference.
  correlation    the normalised correlation of the overlapping parts at that offset, from -1 to
                 1; values near 1 mean the same sound, values near 0 mean no match was found.

  On failure
    {"error": "<text>"}

Standard error: one progress line per step, e.g. "Reading reference: a.wav",
"Aligning 1/2: b.wav", "Offset of b.wav: -0.250000 s".

Exit status: 0 on success; 1 when the input or a media file cannot be used (bad input, a
missing file, no audio stream, silent audio, ffmpeg failing); 2 on a wrong command line.
"""

import json
import math
import os
import subprocess
import sys

SAMPLE_RATE = 16000


class SyncError(Exception):
    """A failure reported to the caller as {"error": text}."""


def progress(text):
    print(text, file=sys.stderr, flush=True)


def answer(obj, status):
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    sys.stdout.buffer.write(text.encode("utf-8", "replace") + b"\n")
    sys.stdout.flush()
    return status


def read_request(path):
    try:
        with open(path, "rb") as f:
            request = json.loads(f.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise SyncError("cannot read the input %s: %s" % (path, e))
    if not isinstance(request, dict):
        raise SyncError("the input must be a JSON object")
    reference = request.get("reference")
    if not isinstance(reference, str) or not reference:
        raise SyncError('"reference" must be a non-empty text')
    files = request.get("files")
    if not isinstance(files, list) or not all(isinstance(f, str) and f for f in files):
        raise SyncError('"files" must be a list of non-empty texts')
    max_offset = request.get("maxOffsetSeconds")
    if max_offset is not None:
        if (isinstance(max_offset, bool) or not isinstance(max_offset, (int, float))
                or not math.isfinite(max_offset) or max_offset <= 0):
            raise SyncError('"maxOffsetSeconds" must be a number greater than 0')
    return reference, files, max_offset


def ffmpeg_program():
    return os.environ.get("VELKORA_FFMPEG") or "ffmpeg"


def read_audio(path):
    """The first audio stream of `path` as mono float32 samples at SAMPLE_RATE."""
    import numpy as np

    if not os.path.isfile(path):
        raise SyncError("file not found: %s" % path)
    program = ffmpeg_program()
    # "file:" keeps ffmpeg from reading a local path as a protocol or a device.
    command = [program, "-nostdin", "-hide_banner", "-loglevel", "error",
               "-i", "file:" + os.path.abspath(path), "-map", "0:a:0", "-vn",
               "-ac", "1", "-ar", str(SAMPLE_RATE), "-f", "f32le", "-"]
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    except OSError as e:
        raise SyncError("cannot start %s: %s" % (program, e))
    if run.returncode != 0:
        lines = [l for l in run.stderr.decode("utf-8", "replace").splitlines() if l.strip()]
        reason = lines[-1] if lines else "ffmpeg exit status %d" % run.returncode
        raise SyncError("cannot read the audio of %s: %s" % (path, reason))
    # Single precision throughout: it halves the memory of the correlation of long recordings.
    samples = np.frombuffer(run.stdout, dtype="<f4")
    if samples.size == 0:
        raise SyncError("no audio in %s" % path)
    samples = samples - np.float32(samples.mean(dtype=np.float64))
    if not np.any(np.abs(samples) > 1e-6):
        raise SyncError("the audio of %s is silent" % path)
    return samples


def find_offset(reference, other, max_offset_samples):
    """The lag (in samples) at which `other` best matches `reference`, and its normalised
    correlation. A lag k means other[n] lines up with reference[n + k]."""
    import numpy as np
    from scipy import signal

    corr = signal.correlate(reference, other, mode="full", method="fft")
    lags = signal.correlation_lags(reference.size, other.size, mode="full")
    if max_offset_samples is not None:
        allowed = np.abs(lags) <= max_offset_samples
        corr = np.where(allowed, corr, -np.inf)
    best = int(np.argmax(corr))
    lag = int(lags[best])

    # Normalise over the overlapping parts only.
    start = max(0, -lag)
    end = min(other.size, reference.size - lag)
    a = reference[start + lag:end + lag].astype(np.float64)
    b = other[start:end].astype(np.float64)
    energy = math.sqrt(float(np.dot(a, a)) * float(np.dot(b, b)))
    correlation = float(np.dot(a, b)) / energy if energy > 0 else 0.0
    return lag, correlation


def sync(reference_path, files, max_offset):
    progress("Reading reference: %s" % os.path.basename(reference_path))
    reference = read_audio(reference_path)
    max_offset_samples = None if max_offset is None else int(round(max_offset * SAMPLE_RATE))
    results = []
    for i, path in enumerate(files, 1):
        name = os.path.basename(path)
        progress("Aligning %d/%d: %s" % (i, len(files), name))
        lag, correlation = find_offset(reference, read_audio(path), max_offset_samples)
        offset = round(lag / SAMPLE_RATE, 6)
        progress("Offset of %s: %+.6f s" % (name, offset))
        results.append({"file": path, "offsetSeconds": offset,
                        "correlation": round(correlation, 4)})
    return {"reference": reference_path, "sampleRate": SAMPLE_RATE, "results": results}


def main(argv):
    if len(argv) != 2:
        return answer({"error": "usage: sync_audio.py <input.json>"}, 2)
    try:
        reference, files, max_offset = read_request(argv[1])
        try:
            import numpy  # noqa: F401
            import scipy.signal  # noqa: F401
        except ImportError as e:
            raise SyncError("this Python cannot sync audio (%s): numpy and scipy are needed" % e)
        return answer(sync(reference, files, max_offset), 0)
    except SyncError as e:
        return answer({"error": str(e)}, 1)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
