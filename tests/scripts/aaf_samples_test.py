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

    def test_every_track_lays_its_rows_end_to_end(self):
        """What the page relies on: a track's rows (transitions aside) follow each other
        without gap or overlap and add up to the track's length."""
        for name, (_code, data, _err) in sorted(self.results.items()):
            for ci, comp in enumerate(data["compositions"]):
                for t in comp["tracks"]:
                    with self.subTest(file=name, composition=ci, slot=t["slot_id"]):
                        rows = [r for r in t["rows"] if r["kind"] != "transition"]
                        self.assertEqual([r["start_fr"] for r in rows],
                                         [sum(x["length_fr"] for x in rows[:i]) for i in range(len(rows))])
                        self.assertEqual(sum(r["length_fr"] for r in rows), t["length_fr"])

    def test_transitions_cut_each_clip_at_the_cut_point(self):
        comp = self.results["transitions.aaf"][1]["compositions"][0]
        self.assertEqual(comp["duration_fr"], 521)
        tracks = [t for t in comp["tracks"] if t["kind"] in ("V", "A")]
        self.assertEqual(len(tracks), 3)
        for t in tracks:
            with self.subTest(slot=t["slot_id"]):
                # A dissolve of 48 cut at 48 leaves the outgoing clip whole and starts the
                # incoming one 48 frames into its source; one of 24 cut at 12 trims both.
                self.assertEqual([(r["start_fr"], r["length_fr"], r["src_start_fr"])
                                  for r in t["rows"] if r["kind"] == "clip"],
                                 [(0, 117, 0), (117, 77, 123), (247, 144, 55), (391, 130, 0)])
        track = next(t for t in comp["tracks"] if t["kind"] == "V")
        gap = next(r for r in track["rows"] if r["kind"] == "filler")
        self.assertEqual((gap["start_fr"], gap["length_fr"]), (194, 53))
        dissolve = next(r for r in track["rows"] if r["kind"] == "transition" and r["start_fr"] == 69)
        self.assertEqual((dissolve["length_fr"], dissolve["cut_point"], dissolve["cut_fr"],
                          dissolve["effect"]), (48, 48, 117, "VideoDissolve_2"))
        # The source timecode follows the moved in point.
        self.assertEqual(lib.clip_rows(comp)[1]["src_tc"], "01:00:05:03")

    def test_speed_effects_take_their_length_on_the_timeline(self):
        comp = self.results["misc_speed_effects.aaf"][1]["compositions"][0]
        rows = lib.clip_rows(comp)
        self.assertEqual(sum(r["length_fr"] for r in rows), comp["duration_fr"])
        self.assertEqual(comp["duration_fr"], 88)
        # (timeline start, timeline length, source in, source frames covered, speed)
        self.assertEqual([(r["start_fr"], r["length_fr"], r["src_start_fr"], r.get("src_length_fr"),
                           r.get("speed")) for r in rows],
                         [(0, 8, 24, None, None),
                          (8, 8, 32, 1, 0.0),  # a freeze frame holds one frame for 8
                          (16, 8, 0, 15, 2.0), (24, 8, 0, 4, 0.5), (32, 8, 0, 22, 3.0),
                          (40, 8, 0, 3, 0.375), (48, 8, 0, 101, 14.375), (56, 8, 20, 3, 0.375),
                          (64, 8, 24, 8, -1.0),  # backwards over frames 31..24
                          (72, 16, 32, 14, 0.9375)])  # a speed ramp (time warp)
        self.assertEqual([r["freeze_frame"] for r in rows[1:3]], [True, False])
        self.assertEqual({r["time_warp"] for r in rows[1:]}, {"Motion Control"})

    def test_muted_clip_is_listed_as_not_enabled(self):
        data = self.results["test_muted_clip.aaf"][1]
        comp = data["compositions"][0]
        rows = lib.clip_rows(comp)
        self.assertEqual([(r["src_name"], r["start_fr"], r["length_fr"], r["enabled"]) for r in rows],
                         [("Frame Debugger 0h.mov", 0, 120, False)])
        self.assertEqual(data["warnings"],
                         ['muted clip "Frame Debugger 0h.mov" at frame 0 listed with "enabled": false'])
        self.assertTrue(all(r["enabled"] for r in lib.clip_rows(self.results["simple.aaf"][1]["compositions"][0])))

    def test_layered_nest_shows_the_topmost_clip(self):
        comp = self.results["multitrack.aaf"][1]["compositions"][0]
        video = [t for t in comp["tracks"] if t["kind"] == "V"]
        self.assertEqual(len(video), 1)
        # V1 holds three clips with gaps, V2 one clip from 482, V3 one from 1198; the upper
        # layers show the ones below around their clips.
        self.assertEqual([(r["kind"], r["start_fr"], r["length_fr"], r.get("src_start_fr"), r.get("layer"))
                          for r in video[0]["rows"]],
                         [("clip", 0, 482, 0, 1), ("clip", 482, 480, 0, 2), ("clip", 962, 236, 159, 1),
                          ("clip", 1198, 640, 0, 3), ("filler", 1838, 119, None, None),
                          ("clip", 1957, 720, 0, 1), ("filler", 2677, 605, None, None)])
        self.assertEqual(video[0]["rows"][1]["src_name"], "t-hawk (loop)-HD.mp4")
        self.assertEqual([len([r for r in x["rows"] if r["kind"] == "clip"]) for x in video[0]["layers"]],
                         [3, 1, 1])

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
