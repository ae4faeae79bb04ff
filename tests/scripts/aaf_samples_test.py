"""read_aaf.py on AAF files written by a commercial editor (../shared/fixtures/aaf/).

A test of its own (not found by the scripts' `test_*.py` discovery): without the samples it
exits 77, which CTest shows as skipped, and under CI (CI=true) it fails."""

import os
import re
import sys
import unittest

import aaf_testlib as lib

URN = re.compile(r"^urn:smpte:umid:([0-9a-f]{8}\.){7}[0-9a-f]{8}$")
FILES = lib.fixtures()
SKIP = "sample AAF files not found in %s" % lib.FIXTURES
SKIPPED = 77


def fixture(name):
    return os.path.join(lib.FIXTURES, name)


@unittest.skipUnless(FILES, SKIP)
class EveryFixture(unittest.TestCase):
    results = {}

    @classmethod
    def setUpClass(cls):
        for path in FILES:
            code, data, err = lib.run_json("read_aaf.py", path)
            cls.results[os.path.basename(path)] = (code, data, err)

    def test_every_file_gives_compositions_and_clip_rows(self):
        self.assertGreaterEqual(len(self.results), 8)
        for name, (code, data, err) in sorted(self.results.items()):
            with self.subTest(file=name):
                self.assertEqual(code, 0)
                self.assertEqual(err, "")
                self.assertNotIn("error", data)
                self.assertTrue(data["compositions"])
                first = data["compositions"][0]
                self.assertEqual(first["usage"], "Usage_TopLevel")
                self.assertGreater(first["fps"], 0)
                self.assertGreater(first["fps_den"], 0)
                clips = [r for t in first["tracks"] for r in t["rows"] if r["kind"] == "clip"]
                self.assertTrue(clips)
                self.assertTrue(lib.clip_rows(first, "V"))
                for r in clips:
                    self.assertRegex(r["src_mob_id"], URN)
                    self.assertIn(r["src_mob_id"], data["mob_id_index"])
                    self.assertIsInstance(r["src_start_fr"], int)
                    self.assertGreater(r["length_fr"], 0)
                    self.assertIsInstance(r["alternates"], list)
                for t in first["tracks"]:
                    self.assertIn(t["kind"], ("V", "A", "TC", "EC", "DM", "D"))

    def test_one_clip(self):
        code, data, _ = self.results["one_clip.aaf"]
        comp = data["compositions"][0]
        self.assertEqual((comp["fps"], comp["fps_den"], comp["duration_fr"]), (24, 1, 10))
        v = lib.clip_rows(comp)[0]
        self.assertEqual(v["src_name"], "ppjoshm_1 (SIM1)")
        self.assertEqual(v["src_mob_kind"], "MasterMob")
        self.assertEqual((v["src_start_fr"], v["length_fr"]), (0, 10))
        self.assertEqual(v["tape_name"], "ppjoshm_1.SIM1.02")
        self.assertEqual(v["src_tc"], "01:00:04:05")
        self.assertEqual(
            v["src_mob_id"],
            "urn:smpte:umid:060a2b34.01010101.01010f00.13000000.060e2b34.7f7f2a80.5c9e6962.cd005cc5")
        self.assertEqual([m["comment"] for m in comp["markers"]], ["ppjoshm_1.gt_1"])
        self.assertEqual(comp["mob_id"],
                         "urn:smpte:umid:060a2b34.01010101.01010f00.13000000.060e2b34.7f7f2a80.5c9e6a3b.ace913a2")

    def test_drop_frame(self):
        comp = self.results["2997fps-DFTC.aaf"][1]["compositions"][0]
        self.assertEqual((comp["fps"], comp["fps_den"]), (30000, 1001))
        self.assertEqual(comp["start_tc"], "05:00:00;00")
        v = lib.clip_rows(comp)[0]
        self.assertEqual(v["length_fr"], 2989)
        self.assertTrue(v["src_found"])
        self.assertEqual(v["src_mob_kind"], "MasterMob")
        self.assertEqual(v["src_name"], "58982c7f-78b3-4cf9-8432-729fc4eafd55.mov")
        self.assertEqual(v["tape_name"], "Import58982c7f-78b3-4cf9-8432-729fc4eafd55.mov")
        # A MobID whose material number is a UUID keeps its natural order.
        self.assertEqual(v["src_mob_id"], "urn:smpte:umid:060a2b34.01010105.01010d12.13b668c6."
                                          "1807f504.08870588.ec24acde.48001122")
        # Seven cuts (one picture, six sound) name the same master clip.
        self.assertEqual(self.results["2997fps-DFTC.aaf"][1]["mob_id_index"][v["src_mob_id"]]["cuts"], 7)

    def test_transitions(self):
        comp = self.results["transitions.aaf"][1]["compositions"][0]
        track = next(t for t in comp["tracks"] if t["kind"] == "V")
        kinds = [r["kind"] for r in track["rows"]]
        self.assertEqual(kinds.count("transition"), 5)
        self.assertEqual(kinds.count("clip"), 4)
        clips = [r for r in track["rows"] if r["kind"] == "clip"]
        # A transition overlaps its neighbours: the second cut starts 48 frames early.
        self.assertEqual([c["start_fr"] for c in clips], [0, 69, 223, 391])
        self.assertEqual(clips[1]["src_start_fr"], 75)
        dissolve = next(r for r in track["rows"] if r["kind"] == "transition" and r["start_fr"] == 69)
        self.assertEqual((dissolve["length_fr"], dissolve["effect"]), (48, "VideoDissolve_2"))

    def test_layers_of_a_nested_scope(self):
        comp = self.results["multitrack.aaf"][1]["compositions"][0]
        video = [t for t in comp["tracks"] if t["kind"] == "V"]
        self.assertEqual([t["layer"] for t in video], [1, 2, 3])
        self.assertEqual([len([r for r in t["rows"] if r["kind"] == "clip"]) for t in video], [3, 1, 1])
        self.assertEqual(video[1]["rows"][1]["src_name"], "t-hawk (loop)-HD.mp4")

    def test_operation_groups_pass_through(self):
        comp = self.results["nesting_test.aaf"][1]["compositions"][0]
        rows = lib.clip_rows(comp)
        self.assertEqual([(r["start_fr"], r["length_fr"], r["src_start_fr"]) for r in rows],
                         [(0, 16, 24), (16, 8, 40), (24, 8, 24), (32, 16, 32)])
        self.assertEqual([r["effects"] for r in rows], [[], ["Submaster"], ["Submaster"], []])
        comp = self.results["essence_group.aaf"][1]["compositions"][0]
        title = lib.clip_rows(comp)[0]
        self.assertEqual(title["src_name"], "ATL")
        self.assertEqual(title["effects"], ["Title_2"])

    def test_unicode_names(self):
        comp = self.results["utf8.aaf"][1]["compositions"][0]
        self.assertTrue(comp["name"].startswith("Sequence_ABCXYZñçêœ•∑´®†¥"))

    def test_mob_id_index(self):
        data = self.results["simple.aaf"][1]
        ids = {r["src_mob_id"] for r in lib.clip_rows(data["compositions"][0])}
        self.assertEqual(len(ids), 5)
        for urn in ids:
            entry = data["mob_id_index"][urn]
            self.assertEqual(entry["kind"], "MasterMob")
            self.assertTrue(entry["found"])
            self.assertGreaterEqual(entry["cuts"], 1)


@unittest.skipUnless(FILES, SKIP)
class InProcess(unittest.TestCase):
    """The reader's module interface, without a child process."""

    def test_module_read(self):
        import read_aaf
        data = read_aaf.read(fixture("simple.aaf"))
        self.assertEqual(data["file"]["byte_order"], "little")
        self.assertEqual(len(lib.clip_rows(data["compositions"][0])), 5)


def main():
    if not FILES:
        if os.environ.get("CI") == "true":
            print("FAILED: %s; a CI run needs them beside the repository "
                  "(../shared/fixtures/aaf)" % SKIP, file=sys.stderr)
            sys.exit(1)
        print("\n" + "!" * 78 + "\nSKIPPED: the AAF sample tests did not run: %s\n" % SKIP
              + "!" * 78, file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
