"""export_aaf.py writes an AAF that read_aaf.py reads back into the same cuts."""

import math
import os
import re
import shutil
import tempfile
import unittest

import aaf_testlib as lib

import aaf_model as am
import export_aaf
import read_aaf

def frames(seconds, fps=25):
    return int(math.floor(seconds * fps + 0.5))


URN = re.compile(r"^urn:smpte:umid:([0-9a-f]{8}\.){7}[0-9a-f]{8}$")


def select(clip, roll, t_in, t_out, note="", tc="01:00:00:00", fps=25):
    return {"trackLabel": roll, "diskLabel": roll, "clipName": clip, "sourceTC": tc, "fps": fps,
            "inTime": t_in, "outTime": t_out, "note": note}


FIVE = {
    "name": "Rough cut 2025-03-04",
    "fps": 25,
    "selects": [
        select("Scene 1", "A001", 2.5, 6.0),
        select("Scene 2", "A001", 10, 12.4, note="best take"),
        select("Scène 3 – ✓", "B002", 0, 1),
        select("Scene 1", "A001", 7.04, 9.0),
        select("Scene 5", "C003", 100.2, 130.96, note="ends on the door"),
    ],
}


class Exporting(unittest.TestCase):
    """Exports documents and reads the files back (no tests of its own)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="aaf_rt_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def export(self, doc, name="out.aaf", child=False):
        """Runs the export as the core does (child=True) or through the module."""
        src = os.path.join(self.dir, "in.json")
        lib.write_json(src, doc)
        out = os.path.join(self.dir, name)
        if child:
            code, summary, err = lib.run_json("export_aaf.py", src, out)
            self.assertEqual(code, 0, err)
            self.assertEqual(err, "")
        else:
            summary = export_aaf.export(src, out)
        self.assertTrue(summary["ok"])
        return out, summary

    def read(self, path, child=False):
        if child:
            code, data, err = lib.run_json("read_aaf.py", path)
            self.assertEqual(code, 0, err)
            self.assertEqual(err, "")
        else:
            data = read_aaf.answer(path)
        self.assertNotIn("error", data, data)
        return data


class ExportThenRead(Exporting):
    def test_five_selects_round_trip(self):
        out, summary = self.export(FIVE, child=True)
        self.assertEqual(summary["clips"], 5)
        self.assertEqual(summary["fps"], 25)
        self.assertEqual(summary["bytes"], os.path.getsize(out))
        data = self.read(out, child=True)
        self.assertEqual(len(data["compositions"]), 1)
        comp = data["compositions"][0]
        self.assertEqual(comp["name"], "Rough cut 2025-03-04")
        self.assertEqual((comp["fps"], comp["fps_den"]), (25, 1))
        self.assertEqual(comp["usage"], "Usage_TopLevel")
        self.assertEqual(comp["start_tc"], "01:00:00:00")
        rows = lib.clip_rows(comp)
        self.assertEqual(len(rows), 5)
        pos = 0
        for row, sel in zip(rows, FIVE["selects"]):
            fin, fout = frames(sel["inTime"]), frames(sel["outTime"])
            self.assertEqual(row["src_name"], sel["clipName"])
            self.assertEqual(row["src_start_fr"], fin)
            self.assertEqual(row["length_fr"], fout - fin)
            self.assertEqual(row["start_fr"], pos)
            self.assertEqual(row["tape_name"], sel["diskLabel"])
            self.assertEqual(row["src_mob_kind"], "MasterMob")
            self.assertTrue(row["src_found"])
            self.assertEqual(row["alternates"], [])
            self.assertEqual(row["note"], sel["note"])
            # 01:00:00:00 at the clip start, plus the in point.
            self.assertEqual(row["src_tc_fr"], 90000 + fin)
            self.assertRegex(row["src_mob_id"], URN)
            self.assertIn(row["src_mob_id"], data["mob_id_index"])
            pos += fout - fin
        self.assertEqual(comp["duration_fr"], pos)
        self.assertEqual(summary["durationFrames"], pos)
        # Both uses of Scene 1 refer to the same master clip; four master clips in all.
        self.assertEqual(rows[0]["src_mob_id"], rows[3]["src_mob_id"])
        self.assertEqual(len(data["mob_id_index"]), 4)
        self.assertEqual(data["mob_id_index"][rows[0]["src_mob_id"]]["cuts"], 2)
        self.assertEqual(rows[0]["src_tc"], "01:00:02:13")
        notes = [m["comment"] for m in comp["markers"]]
        self.assertEqual(notes, ["best take", "ends on the door"])
        self.assertEqual(rows[1]["comments"].get("Camroll"), "A001")
        self.assertEqual(data["file"]["product"], "Velkora Desktop")
        self.assertEqual(data["warnings"], [])
        # The compound file is clean: its only oddity is the AAF signature where plain
        # compound files keep a null class id.
        ole = read_aaf.olefile.OleFileIO(out, raise_defects=read_aaf.olefile.DEFECT_FATAL)
        self.assertEqual([str(m) for _e, m in ole.parsing_issues], ["incorrect CLSID in OLE header"])
        self.assertEqual(ole.root.clsid, am.ROOT_CLASS_AUID.upper())
        ole.close()

    def test_output_is_deterministic(self):
        a, sa = self.export(FIVE, "a.aaf", child=True)
        b, sb = self.export(FIVE, "b.aaf")
        with open(a, "rb") as fa, open(b, "rb") as fb:
            self.assertEqual(fa.read(), fb.read())
        self.assertEqual(sa["compositionMobId"], sb["compositionMobId"])
        other = dict(FIVE, name="Another cut")
        c, sc = self.export(other, "c.aaf")
        self.assertNotEqual(sa["compositionMobId"], sc["compositionMobId"])

    def test_replaces_existing_file(self):
        out = os.path.join(self.dir, "out.aaf")
        with open(out, "wb") as f:
            f.write(b"old content")
        self.export(FIVE, "out.aaf")
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), bytes.fromhex("d0cf11e0a1b11ae1"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.json", "out.aaf"])

    def test_other_rates(self):
        for fps in (24, 30, 50):
            doc = {"name": "r%d" % fps, "fps": fps,
                   "selects": [select("A", "R1", 1, 2, fps=fps, tc="10:00:00:00")]}
            out, _s = self.export(doc, "r%d.aaf" % fps)
            comp = self.read(out)["compositions"][0]
            self.assertEqual((comp["fps"], comp["fps_den"]), (fps, 1))
            row = lib.clip_rows(comp)[0]
            self.assertEqual((row["src_start_fr"], row["length_fr"]), (fps, fps))
            self.assertEqual(row["src_tc"], "10:00:01:00")

    def test_fractional_rate_is_rounded(self):
        doc = {"name": "x", "fps": 23.976, "selects": [select("A", "R", 0, 1, fps=23.976)]}
        out, summary = self.export(doc)
        self.assertEqual(summary["fps"], 24)
        self.assertTrue(summary["warnings"])
        self.assertEqual(self.read(out)["compositions"][0]["fps"], 24)

    def test_lenient_input(self):
        doc = {"name": "  ", "selects": [
            {"clipName": "only name", "inTime": "1.5", "outTime": 3},
            {"inTime": 5, "outTime": 5},            # zero length: skipped
            "not an object",                         # skipped
            {"clipName": None, "inTime": -3, "outTime": 0.2, "sourceTC": "garbage"},
        ]}
        out, summary = self.export(doc)
        self.assertEqual(summary["name"], "Untitled sequence")
        self.assertEqual(summary["fps"], 25)
        self.assertEqual(summary["clips"], 2)
        self.assertEqual([s["index"] for s in summary["skipped"]], [1, 2])
        rows = lib.clip_rows(self.read(out)["compositions"][0])
        self.assertEqual([(r["src_name"], r["src_start_fr"], r["length_fr"]) for r in rows],
                         [("only name", 38, 37), ("Clip 4", 0, 5)])  # 1.5 s -> 37.5 -> 38

    def test_no_selects_gives_an_empty_sequence(self):
        out, summary = self.export({"name": "empty", "fps": 25, "selects": []})
        self.assertEqual(summary["clips"], 0)
        data = self.read(out)
        self.assertEqual(lib.clip_rows(data["compositions"][0]), [])
        self.assertEqual(data["mob_id_index"], {})

    def test_bad_input_fails_with_json(self):
        src = os.path.join(self.dir, "in.json")
        out = os.path.join(self.dir, "out.aaf")
        with open(src, "w") as f:
            f.write("{not json")
        code, data, err = lib.run_json("export_aaf.py", src, out)
        self.assertEqual(code, 1)
        self.assertFalse(data["ok"])
        self.assertIn("JSON", data["error"])
        self.assertTrue(err)
        self.assertFalse(os.path.exists(out))
        lib.write_json(src, [1, 2])
        self.assertEqual(lib.run_json("export_aaf.py", src, out)[0], 1)
        lib.write_json(src, FIVE)
        code, data, _err = lib.run_json("export_aaf.py", src, os.path.join(self.dir, "no", "x.aaf"))
        self.assertEqual(code, 1)
        self.assertIn("cannot write", data["error"])

    def test_wrong_command_line(self):
        code, data, _err = lib.run_json("export_aaf.py")
        self.assertEqual(code, 2)
        self.assertFalse(data["ok"])
        code, data, _err = lib.run_json("read_aaf.py")
        self.assertEqual(code, 2)
        self.assertIn("error", data)


class ExportEdges(Exporting):
    def chain(self, row, kind="SourceMob"):
        return [h for h in row["source_chain"] if h["kind"] == kind]

    def test_tape_running_past_midnight(self):
        doc = {"name": "m", "fps": 25, "selects": [
            select("Night", "N1", 5, 20, tc="23:59:50:00"),
            select("Night", "N1", 15, 25, tc="23:59:50:00")]}
        out, summary = self.export(doc, child=True)
        self.assertEqual(summary["warnings"], [])
        rows = lib.clip_rows(self.read(out, child=True)["compositions"][0])
        self.assertEqual([(r["src_start_fr"], r["length_fr"], r["src_tc"]) for r in rows],
                         [(125, 375, "23:59:55:00"), (375, 250, "00:00:05:00")])
        # The file source starts on the tape 10 s before midnight and the tape lasts as
        # long as it needs to.
        file_hop, tape_hop = self.chain(rows[1])
        self.assertEqual(tape_hop["start_fr"], (24 * 3600 - 10) * 25 + 375)

    def test_drop_frame_source_timecode(self):
        doc = {"name": "df", "fps": 29.97, "selects": [
            select("A", "R1", 0, 1, tc="00:59:59;28", fps=29.97),
            select("B", "R2", 1 / 30.0, 2, tc="00:00:59;28", fps=29.97),
            select("C", "R3", 0, 1, tc="00:59:59:28", fps=29.97),
            select("D", "R4", 0, 1, tc="00:01:00;01", fps=29.97)]}
        out, summary = self.export(doc)
        self.assertEqual(summary["warnings"], [
            "frame rate 29.97 written as 30",
            "select 3: source timecode '00:01:00;01' not understood, 00:00:00:00 used"])
        rows = lib.clip_rows(self.read(out)["compositions"][0])
        # Drop-frame labels come back as written, and counting on from one skips the
        # labels that drop-frame timecode leaves out; a non-drop label stays non-drop.
        self.assertEqual([r["src_tc"] for r in rows],
                         ["00:59:59;28", "00:00:59;29", "00:59:59:28", "00:00:00:00"])
        # 00:59:59;28 is 108 frames fewer than the same non-drop label.
        self.assertEqual(rows[0]["src_tc_fr"], rows[2]["src_tc_fr"] - 108)
        out, _s = self.export({"name": "df", "fps": 30, "selects": [
            select("B", "R2", 2 / 30.0, 3, tc="00:00:59;28", fps=30)]}, "df2.aaf")
        self.assertEqual(lib.clip_rows(self.read(out)["compositions"][0])[0]["src_tc"], "00:01:00;02")

    def test_drop_frame_at_another_rate(self):
        doc = {"name": "x", "fps": 25, "selects": [
            select("A", "R", 0, 1, tc="01:00:00;00", fps=25),
            select("B", "S", 0, 1, tc="00:10:00;00", fps=29.97)]}
        out, summary = self.export(doc)
        self.assertEqual(summary["warnings"], [
            "select 0: drop-frame source timecode '01:00:00;00' at 25 fps, where no frames are "
            "dropped: counted as non-drop"])
        rows = lib.clip_rows(self.read(out)["compositions"][0])
        # Ten minutes of drop-frame timecode are ten minutes at 25 fps.
        self.assertEqual([r["src_tc"] for r in rows], ["01:00:00:00", "00:10:00:00"])

    def test_values_it_cannot_store_fail_with_the_error_object(self):
        long_name = "n" * 70000
        cases = [
            ("fps", {"name": "x", "fps": 1e308, "selects": []}),
            ("selects[0].fps", {"name": "x", "fps": 25, "selects": [select("A", "R", 0, 1, fps=1e308)]}),
            ("fps", {"name": "x", "fps": "1e308", "selects": []}),
            ("selects[0].outTime", {"name": "x", "fps": 25, "selects": [select("A", "R", 0, 1e308)]}),
            ("name", {"name": long_name, "fps": 25, "selects": []}),
            ("selects[0].clipName", {"name": "x", "fps": 25, "selects": [select(long_name, "R", 0, 1)]}),
            ("selects[0].note", {"name": "x", "fps": 25, "selects": [select("A", "R", 0, 1, note=long_name)]}),
        ]
        src, out = os.path.join(self.dir, "in.json"), os.path.join(self.dir, "out.aaf")
        for field, doc in cases:
            with self.subTest(field=field):
                lib.write_json(src, doc)
                code, data, err = lib.run_json("export_aaf.py", src, out)
                self.assertEqual(code, 1)
                self.assertEqual(set(data), {"ok", "error"})
                self.assertFalse(data["ok"])
                self.assertTrue(data["error"].startswith(field + " "), data["error"])
                self.assertNotIn("Traceback", err)
                self.assertFalse(os.path.exists(out))

    def test_notes_too_long_together_stay_on_their_cuts(self):
        notes = ["%d" % i + "x" * 20000 for i in range(3)]
        doc = {"name": "x", "fps": 25, "selects": [select("A", "R", i, i + 1, note=n)
                                                   for i, n in enumerate(notes)]}
        out, summary = self.export(doc)
        self.assertEqual(summary["warnings"], [
            'a note of clip "A" was left off its master clip, whose notes together are too long '
            'to be stored'] * 2)
        rows = lib.clip_rows(self.read(out)["compositions"][0])
        self.assertEqual([r["note"] for r in rows], notes)


class MobIdText(unittest.TestCase):
    def test_urn_round_trip(self):
        for key in ("a", "b", "Scene 1"):
            raw = am.make_mobid(key)
            text = am.mobid_to_urn(raw)
            self.assertRegex(text, URN)
            self.assertEqual(am.urn_to_mobid(text), raw)
        self.assertEqual(am.make_mobid("x"), am.make_mobid("x"))
        self.assertNotEqual(am.make_mobid("x"), am.make_mobid("y"))

    def test_half_swapped_material(self):
        # A MobID whose material number is a half-swapped SMPTE label is written with the
        # label part first (as editors and relink tools do).
        raw = bytes.fromhex("060a2b340101010101010f0013000000"
                            "3b6a9e5ce9aca213060e2b347f7f2a80")
        text = "urn:smpte:umid:060a2b34.01010101.01010f00.13000000.060e2b34.7f7f2a80.5c9e6a3b.ace913a2"
        self.assertEqual(am.mobid_to_urn(raw), text)
        self.assertEqual(am.urn_to_mobid(text), raw)

    def test_uuid_material(self):
        raw = bytes.fromhex("060a2b340101010501010d1213b668c6"
                            "04f5071887088805ec24acde48001122")
        text = am.mobid_to_urn(raw)
        self.assertEqual(text, "urn:smpte:umid:060a2b34.01010105.01010d12.13b668c6."
                               "1807f504.08870588.ec24acde.48001122")
        self.assertEqual(am.urn_to_mobid(text), raw)


if __name__ == "__main__":
    unittest.main()
