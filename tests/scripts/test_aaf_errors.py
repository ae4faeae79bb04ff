"""read_aaf.py answers {"error", "hint"} with exit status 0 for files it cannot read."""

import os
import random
import shutil
import tempfile
import unittest

import aaf_testlib as lib

import aaf_model as am
import read_aaf


def sample_bytes(workdir):
    """Bytes of a real AAF: a sample file when present, else one written by export_aaf."""
    files = lib.fixtures()
    if files:
        with open(files[0], "rb") as f:
            return f.read()
    return exported_bytes(workdir)


def samples(workdir):
    """(name, bytes) of the real AAFs to cut: the first sample file when the samples are
    present, and always one written by export_aaf. The two lay their sector tables out
    differently (the samples' FAT sits behind the streams, ours in front of them), so the
    same cut breaks a table in one and only stream data in the other."""
    out = []
    files = lib.fixtures()
    if files:
        with open(files[0], "rb") as f:
            out.append((os.path.basename(files[0]), f.read()))
    out.append(("exported.aaf", exported_bytes(workdir)))
    return out


def exported_bytes(workdir):
    """Bytes of an AAF written by export_aaf.py (one clip)."""
    src = os.path.join(workdir, "doc.json")
    out = os.path.join(workdir, "sample.aaf")
    lib.write_json(src, {"name": "s", "fps": 25, "selects": [
        {"clipName": "a", "diskLabel": "A", "inTime": 0, "outTime": 2, "sourceTC": "01:00:00:00"}]})
    code, _out, err = lib.run_script("export_aaf.py", src, out)
    assert code == 0, err
    with open(out, "rb") as f:
        return f.read()


class Unreadable(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="aaf_err_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertErrorObject(self, path, child=False):
        """The answer for `path` is an error object; with child=True the script runs as the
        core runs it (exit status 0, nothing on standard error)."""
        if child:
            code, data, err = lib.run_json("read_aaf.py", path)
            self.assertEqual(code, 0)
            self.assertEqual(err, "")
        else:
            data = read_aaf.answer(path)
        self.assertEqual(set(data), {"error", "hint"}, data)
        self.assertTrue(data["error"])
        self.assertTrue(data["hint"])
        return data

    def test_random_bytes(self):
        rnd = random.Random(7)
        data = self.assertErrorObject(self.write("r.aaf", bytes(rnd.randrange(256) for _ in range(20000))),
                                      child=True)
        self.assertIn("Not an AAF file", data["error"])

    def test_random_bytes_behind_a_compound_signature(self):
        rnd = random.Random(8)
        body = bytes.fromhex("d0cf11e0a1b11ae1") + bytes(rnd.randrange(256) for _ in range(20000))
        self.assertErrorObject(self.write("r2.aaf", body), child=True)

    def test_empty_and_text_files(self):
        self.assertErrorObject(self.write("empty.aaf", b""))
        self.assertErrorObject(self.write("edl.aaf", b"TITLE: cut\n001  A001 V C 01:00:00:00 01:00:01:00\n"))

    def test_truncated_files(self):
        for name, raw in samples(self.dir):
            with self.subTest(sample=name, size=len(raw)):
                self.assertIn("compositions", read_aaf.answer(self.write(name, raw)))
            for n in (8, 511, 512, 4096, 4097, len(raw) // 3, len(raw) // 2, len(raw) - 4096,
                      len(raw) - 1):
                with self.subTest(sample=name, size=n):
                    data = self.assertErrorObject(self.write("t%d.aaf" % n, raw[:n]), child=n == 4097)
                    if n >= 512:
                        self.assertIn("incomplete or damaged", data["error"])

    def test_cut_compound_file_is_damaged_before_it_is_foreign(self):
        """A cut through a stream stored in sectors, or through the padding of its last
        sector, is reported as damage, not as a compound file of another kind."""
        for sector in (512, 4096):
            root = am._Storage("Root Entry")
            root.children.append(am._Stream("WordDocument", b"word" * 2500))  # in sectors
            root.children.append(am._Stream("small", b"x" * 100))  # in the mini stream
            raw = am.CompoundFileWriter(root, sector_size=sector).to_bytes()
            tail = 10000 % sector  # bytes of the stream in its last sector
            for n, damaged in ((len(raw), False), (len(raw) - 1, True),
                               (len(raw) - sector + tail, True), (len(raw) - sector, True)):
                with self.subTest(sector=sector, size=n):
                    data = self.assertErrorObject(self.write("c%d.aaf" % n, raw[:n]))
                    self.assertIn("incomplete or damaged" if damaged else "no AAF header",
                                  data["error"])

    def test_compound_file_that_is_not_aaf(self):
        root = am._Storage("Root Entry")
        root.children.append(am._Stream("WordDocument", b"hello" * 100))
        path = self.write("doc.aaf", am.CompoundFileWriter(root).to_bytes())
        data = self.assertErrorObject(path)
        self.assertIn("no AAF header", data["error"])

    def test_missing_path_and_folder(self):
        self.assertErrorObject(os.path.join(self.dir, "absent.aaf"))
        self.assertErrorObject(self.dir)

    def test_damaged_inside(self):
        """Bytes overwritten inside a real file: an answer either way, never a crash."""
        raw = sample_bytes(self.dir)
        rnd = random.Random(3)
        for i in range(6):
            b = bytearray(raw)
            for _ in range(60):
                b[rnd.randrange(4096, len(b))] = rnd.randrange(256)
            data = read_aaf.answer(self.write("d%d.aaf" % i, bytes(b)))
            self.assertTrue("error" in data or "compositions" in data)
            if "error" in data:
                self.assertIn("hint", data)


if __name__ == "__main__":
    unittest.main()
