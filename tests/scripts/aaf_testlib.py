"""Helpers shared by the test_aaf_*.py tests (not a test module itself)."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(REPO, "scripts")
# The sample AAF files live beside the repository, in shared/ (CI clones the repository
# into another folder with a copy of shared/ beside it).
FIXTURES = os.path.join(os.path.dirname(REPO), "shared", "fixtures", "aaf")
PYTHON = sys.executable or "/usr/bin/python3"

if SCRIPTS not in sys.path:
    sys.path.insert(0, SCRIPTS)


def fixtures():
    """Sorted paths of the sample AAF files (empty when the folder is absent)."""
    if not os.path.isdir(FIXTURES):
        return []
    return sorted(os.path.join(FIXTURES, n) for n in os.listdir(FIXTURES) if n.lower().endswith(".aaf"))


def run_script(name, *args):
    """Runs scripts/<name> as the core does; returns (exit status, stdout text, stderr text)."""
    p = subprocess.run([PYTHON, os.path.join(SCRIPTS, name)] + list(args),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def run_json(name, *args):
    code, out, err = run_script(name, *args)
    return code, json.loads(out), err


def write_json(path, obj):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, separators=(",", ":"))


def clip_rows(composition, kind="V"):
    rows = []
    for t in composition["tracks"]:
        if t["kind"] == kind:
            rows.extend(r for r in t["rows"] if r["kind"] == "clip")
    return rows
