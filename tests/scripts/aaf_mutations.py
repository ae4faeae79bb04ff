"""Seeded damage to compound files, and read_aaf.py run on each damaged copy under a time and
memory limit.

Used by test_aaf_mutations.py (a bounded count, in the suite) and as a command for long runs:

    python3 tests/scripts/aaf_mutations.py [--count N] [--seed S] [--jobs J] [--scripts DIR]
                                           [FILE.aaf ...]

which runs the reader as the core does (a child `python3 scripts/read_aaf.py FILE`, address
space limited to 1 GiB, stopped after 10 s) on N damaged copies of the given files (the
sample AAF files by default) and prints one line per run that hung, crashed or printed
anything but a result or an {"error", "hint"} object (running out of memory counts as a
failure: no sound reading of these files needs a gigabyte), then a summary. Exit status 1 when
any run failed.

Mutation `i` of seed `s` depends on nothing else: the same pair always damages the same
bytes, so a failure is repeated by its number alone.
"""

import json
import os
import random
import resource
import select
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(REPO, "scripts")

if SCRIPTS not in sys.path:
    sys.path.insert(0, SCRIPTS)

import read_aaf  # noqa: E402
from read_aaf import OUT_OF_MEMORY  # noqa: E402

TIME_LIMIT_S = 10
MEMORY_LIMIT = 1 << 30
ENDOFCHAIN, FREESECT, FATSECT, DIFSECT = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFC

# Fields of a 128-byte directory entry that steer the walk: (offset, size).
ENTRY_FIELDS = [(64, 2), (66, 1), (67, 1), (68, 4), (72, 4), (76, 4), (116, 4), (120, 4), (124, 4)]
# Header fields: sector shift, mini sector shift, directory sectors, FAT sectors, first
# directory sector, mini stream cutoff, first mini-FAT sector, mini-FAT sectors, first DIFAT
# sector, DIFAT sectors, the first DIFAT entries.
HEADER_FIELDS = [(30, 2), (32, 2), (40, 4), (44, 4), (48, 4), (56, 4), (60, 4), (64, 4), (68, 4),
                 (72, 4), (76, 4), (80, 4), (84, 4)]


class Layout(object):
    """Where the sector tables of a compound-file image lie (byte offsets)."""

    def __init__(self, image):
        self.size = len(image)
        self.sector = 1 << struct.unpack_from("<H", image, 30)[0]
        per = self.sector // 4
        n_fat = struct.unpack_from("<I", image, 44)[0]
        fat_sectors = [s for s in struct.unpack_from("<109I", image, 76) if s < DIFSECT]
        nxt, hops = struct.unpack_from("<I", image, 68)[0], 0
        while nxt < DIFSECT and hops < 1000:
            vals = struct.unpack_from("<%dI" % per, image, self.offset(nxt))
            fat_sectors += [s for s in vals[:-1] if s < DIFSECT]
            nxt, hops = vals[-1], hops + 1
        self.fat_sectors = fat_sectors[:n_fat]
        fat = []
        for s in self.fat_sectors:
            fat += struct.unpack_from("<%dI" % per, image, self.offset(s))
        self.fat_entries = len(fat)
        self.dir_sectors = self.chain(fat, struct.unpack_from("<I", image, 48)[0])
        self.minifat_sectors = self.chain(fat, struct.unpack_from("<I", image, 60)[0])

    def offset(self, sect):
        return self.sector * (1 + sect)

    @staticmethod
    def chain(fat, first):
        out, s = [], first
        while s < len(fat) and s not in out:
            out.append(s)
            s = fat[s]
        return out


def _put(b, off, data):
    if 0 <= off and off + len(data) <= len(b):
        b[off:off + len(data)] = data


def _value(rnd, bits, layout):
    """A damaging value for a sector, entry or size field."""
    choices = [0, 1, 2, 3, ENDOFCHAIN, FREESECT, FATSECT, DIFSECT, rnd.randrange(1 << 32),
               rnd.randrange(max(1, layout.fat_entries + 8)), layout.size, layout.size * 4,
               0x7FFFFFFF]
    v = rnd.choice(choices)
    return v & ((1 << bits) - 1)


def mutate(image, seed, index):
    """(description, damaged bytes) of mutation `index` of `seed` applied to `image`."""
    rnd = random.Random(seed * 1000003 + index)
    layout = Layout(image)
    b = bytearray(image)
    kind = rnd.choice(["dir-zero-block", "dir-entry-field", "dir-bytes", "fat-entry",
                       "fat-bytes", "minifat-entry", "header-field", "stream-bytes", "flips",
                       "truncate"])
    S = layout.sector
    if kind.startswith("dir") and layout.dir_sectors:
        sect = rnd.choice(layout.dir_sectors)
        base = layout.offset(sect)
        if kind == "dir-zero-block":
            n = rnd.choice([128, 512, 512, 1024])
            off = base + rnd.randrange(0, S, 128 if rnd.random() < 0.5 else 1)
            _put(b, off, bytes(min(n, len(b) - off)))
            return "%s at %d" % (kind, off), bytes(b)
        if kind == "dir-entry-field":
            entry = base + 128 * rnd.randrange(S // 128)
            for _ in range(rnd.randint(1, 3)):
                off, size = rnd.choice(ENTRY_FIELDS)
                _put(b, entry + off, struct.pack("<I", _value(rnd, 32, layout))[:size])
            return "%s in entry at %d" % (kind, entry), bytes(b)
        off = base + rnd.randrange(S)
        _put(b, off, bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 64))))
        return "%s at %d" % (kind, off), bytes(b)
    if kind in ("fat-entry", "fat-bytes") and layout.fat_sectors:
        sect = rnd.choice(layout.fat_sectors)
        if kind == "fat-entry":
            used = max(1, min(S // 4, layout.size // S))
            offs = []
            for _ in range(rnd.randint(1, 4)):
                off = layout.offset(sect) + 4 * rnd.randrange(used)
                # A chain pointing back into itself, or anywhere else.
                v = (off - layout.offset(sect)) // 4 if rnd.random() < 0.2 else _value(rnd, 32, layout)
                _put(b, off, struct.pack("<I", v))
                offs.append(off)
            return "%s at %s" % (kind, offs), bytes(b)
        off = layout.offset(sect) + rnd.randrange(S)
        _put(b, off, bytes(rnd.choice([0, 0xFF, rnd.randrange(256)]) for _ in range(rnd.randint(1, 512))))
        return "%s at %d" % (kind, off), bytes(b)
    if kind == "minifat-entry" and layout.minifat_sectors:
        sect = rnd.choice(layout.minifat_sectors)
        off = layout.offset(sect) + 4 * rnd.randrange(S // 4)
        _put(b, off, struct.pack("<I", _value(rnd, 32, layout)))
        return "%s at %d" % (kind, off), bytes(b)
    if kind == "header-field":
        off, size = rnd.choice(HEADER_FIELDS)
        _put(b, off, struct.pack("<I", _value(rnd, 32, layout))[:size])
        return "%s at %d" % (kind, off), bytes(b)
    if kind == "truncate":
        n = rnd.randrange(512, len(b))
        return "truncate to %d" % n, bytes(b[:n])
    if kind == "stream-bytes":
        off = rnd.randrange(512, len(b))
        _put(b, off, bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 32))))
        return "%s at %d" % (kind, off), bytes(b)
    offs = []
    for _ in range(rnd.randint(1, 40)):
        off = rnd.randrange(len(b))
        b[off] = rnd.randrange(256)
        offs.append(off)
    return "flips at %s" % offs[:8], bytes(b)


def verdict(code, out, err):
    """None when a run answered as the core expects, else what went wrong."""
    if code != 0:
        return "exit status %s: %s" % (code, (err or out)[-300:])
    if err:
        return "standard error: %s" % err[-300:]
    try:
        data = json.loads(out)
    except ValueError:
        return "not JSON: %r" % out[:200]
    if not isinstance(data, dict):
        return "not an object"
    if "error" in data:
        if set(data) != {"error", "hint"} or not data["error"] or not data["hint"]:
            return "malformed error object: %r" % data
        # Running out of a gigabyte on a file of a few hundred kilobytes is a runaway walk,
        # however politely it is reported.
        if data["error"] == OUT_OF_MEMORY or "MemoryError" in data["error"]:
            return "ran out of memory"
        return None
    if not isinstance(data.get("compositions"), list) or not isinstance(data.get("mob_id_index"), dict):
        return "neither a result nor an error: %r" % list(data)
    return None


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run_script(path, scripts=SCRIPTS, python=sys.executable or "/usr/bin/python3"):
    """Runs read_aaf.py (of the folder `scripts`) on `path` as a child, as the core does;
    (verdict, seconds)."""
    t0 = time.monotonic()
    try:
        p = subprocess.run([python, os.path.join(scripts, "read_aaf.py"), path],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIME_LIMIT_S, preexec_fn=_limit_memory)
    except subprocess.TimeoutExpired:
        return "no answer within %d s" % TIME_LIMIT_S, time.monotonic() - t0
    return (verdict(p.returncode, p.stdout.decode("utf-8", "replace"),
                    p.stderr.decode("utf-8", "replace")), time.monotonic() - t0)


class Forked(object):
    """read_aaf.answer() of one file in a forked copy of this process, under the same limits
    (no interpreter start per run: fast enough for the test suite)."""

    def __init__(self, path):
        self.t0 = time.monotonic()
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: answer, print, leave without running the parent's cleanup
            code = 0
            try:
                os.close(rfd)
                _limit_memory()
                out = json.dumps(read_aaf.answer(path), ensure_ascii=False)
                data = out.encode("utf-8", "replace")
                while data:
                    data = data[os.write(wfd, data):]
            except BaseException:
                code = 3
            os._exit(code)
        os.close(wfd)
        self.pid, self.fd, self.chunks, self.status = pid, rfd, [], None

    def poll(self):
        """True once the child has answered (or was stopped)."""
        while True:
            ready, _, _ = select.select([self.fd], [], [], 0)
            if not ready:
                break
            data = os.read(self.fd, 1 << 16)
            if not data:
                os.close(self.fd)
                _, status = os.waitpid(self.pid, 0)
                self.status = status
                return True
            self.chunks.append(data)
        if time.monotonic() - self.t0 > TIME_LIMIT_S:
            os.kill(self.pid, signal.SIGKILL)
            os.close(self.fd)
            os.waitpid(self.pid, 0)
            self.status = "timeout"
            return True
        return False

    def verdict(self):
        if self.status == "timeout":
            return "no answer within %d s" % TIME_LIMIT_S
        code = os.waitstatus_to_exitcode(self.status)
        if code == 3:
            return "the reader raised (or ran out of memory outside its own guard)"
        return verdict(code, b"".join(self.chunks).decode("utf-8", "replace"), "")


def run_forked(samples, count, seed, jobs, workdir):
    """Runs mutations 0..count-1 of `seed`, spread over `samples` ((name, bytes) pairs), each
    in a forked child, `jobs` at a time. Returns the failures as (index, sample, mutation,
    verdict)."""
    failures, running, index = [], [], 0
    while index < count or running:
        while index < count and len(running) < jobs:
            name, image = samples[index % len(samples)]
            what, data = mutate(image, seed, index)
            path = os.path.join(workdir, "m%d.aaf" % index)
            with open(path, "wb") as f:
                f.write(data)
            running.append((index, name, what, path, Forked(path)))
            index += 1
        done = [r for r in running if r[4].poll()]
        for r in done:
            running.remove(r)
            i, name, what, path, child = r
            os.unlink(path)
            v = child.verdict()
            if v:
                failures.append((i, name, what, v))
        if not done:
            select.select([r[4].fd for r in running], [], [], 0.5)
    return failures


def main(argv):
    import argparse
    import tempfile
    from concurrent.futures import ThreadPoolExecutor
    ap = argparse.ArgumentParser(description="read_aaf.py on seeded damaged copies of AAF files")
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=19)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--scripts", default=SCRIPTS, help="the folder of the read_aaf.py to run")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args(argv[1:])
    files = args.files
    if not files:
        folder = os.path.join(os.path.dirname(REPO), "shared", "fixtures", "aaf")
        files = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".aaf"))
    samples = []
    for p in files:
        with open(p, "rb") as f:
            samples.append((os.path.basename(p), f.read()))
    kinds, slowest = {}, [0.0, None]
    with tempfile.TemporaryDirectory(prefix="aaf_mut_") as work:
        def one(i):
            name, image = samples[i % len(samples)]
            what, data = mutate(image, args.seed, i)
            path = os.path.join(work, "m%d.aaf" % i)
            with open(path, "wb") as f:
                f.write(data)
            v, secs = run_script(path, args.scripts)
            os.unlink(path)
            return i, name, what, v, secs
        failures = []
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for i, name, what, v, secs in pool.map(one, range(args.count)):
                k = what.split(" ")[0]
                kinds[k] = kinds.get(k, 0) + 1
                if secs > slowest[0]:
                    slowest[:] = [secs, i]
                if v:
                    failures.append(i)
                    print("FAIL %d %s (%s): %s" % (i, name, what, v), flush=True)
    print("%d runs (seed %d) over %d files: %d failed; slowest run %.2f s (mutation %s); kinds %s"
          % (args.count, args.seed, len(samples), len(failures), slowest[0], slowest[1],
             json.dumps(kinds, sort_keys=True)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
