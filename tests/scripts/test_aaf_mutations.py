"""read_aaf on damaged copies of real AAF files: every run answers, in time and in memory."""

import json
import os
import shutil
import tempfile
import unittest

import aaf_mutations as mut
import aaf_testlib as lib

COUNT = 300  # the long run (tests/scripts/aaf_mutations.py) does 2,000 and more
SEED = 7


class Mutations(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="aaf_mut_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def samples(self):
        out = []
        for path in lib.fixtures():
            with open(path, "rb") as f:
                out.append((os.path.basename(path), f.read()))
        # One written by our own exporter as well: its tables sit in front of the streams.
        src, aaf = os.path.join(self.dir, "doc.json"), os.path.join(self.dir, "ours.aaf")
        lib.write_json(src, {"name": "s", "fps": 25, "selects": [
            {"clipName": "a", "diskLabel": "A", "inTime": 0, "outTime": 2, "sourceTC": "01:00:00:00"},
            {"clipName": "b", "diskLabel": "B", "inTime": 1, "outTime": 3, "note": "n"}]})
        code, _out, err = lib.run_script("export_aaf.py", src, aaf)
        self.assertEqual(code, 0, err)
        with open(aaf, "rb") as f:
            out.append(("ours.aaf", f.read()))
        return out

    def test_mutations_cover_the_sector_tables(self):
        """The damage lands in the directory and FAT sectors, not only in stream data."""
        samples = self.samples()
        kinds = {}
        for i in range(COUNT):
            what, data = mut.mutate(samples[i % len(samples)][1], SEED, i)
            kinds[what.split(" ")[0]] = kinds.get(what.split(" ")[0], 0) + 1
            self.assertEqual(mut.mutate(samples[i % len(samples)][1], SEED, i)[1], data)
        for kind in ("dir-zero-block", "dir-entry-field", "fat-entry", "fat-bytes", "header-field"):
            self.assertGreater(kinds.get(kind, 0), COUNT // 20, kinds)

    def test_every_damaged_file_gets_an_answer(self):
        failures = mut.run_forked(self.samples(), COUNT, SEED, 4, self.dir)
        self.assertEqual(failures, [])

    def test_a_directory_entry_pointing_back_at_the_root(self):
        """The damage first reported from the field: 512 zero bytes in the directory make
        an entry's child pointer 0, the root."""
        for name, image in self.samples():
            layout = mut.Layout(image)
            for sect in layout.dir_sectors[:2]:
                for at in (128, 512):
                    with self.subTest(sample=name, sector=sect, at=at):
                        b = bytearray(image)
                        off = layout.offset(sect) + at
                        b[off:off + 512] = bytes(min(512, len(b) - off))
                        path = os.path.join(self.dir, "zero.aaf")
                        with open(path, "wb") as f:
                            f.write(bytes(b))
                        child = mut.Forked(path)
                        while not child.poll():
                            mut.select.select([child.fd], [], [], 0.5)
                        self.assertIsNone(child.verdict())
                        data = json.loads(b"".join(child.chunks))
                        if "error" in data:
                            self.assertIn("damaged", data["error"])


if __name__ == "__main__":
    unittest.main()
