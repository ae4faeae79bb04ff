"""How read_aaf.py lays out a track: a small AAF built here puts a transition, a speed change,
selectors and a layered nest side by side."""

import os
import shutil
import tempfile
import unittest

import aaf_testlib as lib

import aaf_model as am
from aaf_model import AAFObject
import read_aaf

PICTURE = am.DATADEF["Picture"]
SPEED = "8a1e1a72-0001-4c4e-9d5c-0a1b2c3d4e5f"  # a time-warping operation of this file
DISSOLVE = "8a1e1a72-0002-4c4e-9d5c-0a1b2c3d4e5f"
STAMP = ((2024, 1, 1), (0, 0, 0, 0))


def clip(source, start, length):
    return AAFObject("SourceClip", DataDefinition=PICTURE, Length=length, SourceID=source,
                     SourceMobSlotID=1, StartTime=start)


def master(key, name):
    mobid = am.make_mobid("timeline-test/" + key)
    empty = AAFObject("SourceClip", DataDefinition=PICTURE, Length=1000, SourceID=am.NULL_MOBID,
                      SourceMobSlotID=0, StartTime=0)
    slot = AAFObject("TimelineMobSlot", SlotID=1, EditRate=(25, 1), Origin=0, Segment=empty)
    return mobid, AAFObject("MasterMob", MobID=mobid, Name=name, Slots=[slot], LastModified=STAMP,
                            CreationTime=STAMP)


def muted(selected, alternates):
    sel = AAFObject("Selector", DataDefinition=PICTURE, Length=selected["Length"], Selected=selected,
                    Alternates=alternates)
    sel["Attributes"] = [AAFObject("TaggedValue", Name="_DISABLE_CLIP_FLAG", Value=(am.TYPE_INT32, 1))]
    return sel


def scope_ref(length):
    return AAFObject("ScopeReference", DataDefinition=PICTURE, Length=length, RelativeScope=0,
                     RelativeSlot=1)


def sequence(components):
    length = 0
    for c in components:
        length += -c["Length"] if c.cls.name == "Transition" else c["Length"]
    return AAFObject("Sequence", DataDefinition=PICTURE, Length=length, Components=components)


def build():
    a, mob_a = master("a", "A")
    b, mob_b = master("b", "B")
    # Slot 1: A for 20, a dissolve of 6 cut 2 frames in, B at double speed for 10 (20 source
    # frames from 40), and a selector whose selection is a gap: its second alternate is A.
    speed = AAFObject("OperationGroup", DataDefinition=PICTURE, Length=10, Operation=SPEED,
                      InputSegments=[clip(b, 40, 20)])
    dissolve = AAFObject("Transition", DataDefinition=PICTURE, Length=6, CutPoint=2,
                         OperationGroup=AAFObject("OperationGroup", DataDefinition=PICTURE, Length=6,
                                                  Operation=DISSOLVE))
    gap = AAFObject("Filler", DataDefinition=PICTURE, Length=10)
    chooser = AAFObject("Selector", DataDefinition=PICTURE, Length=10, Selected=gap,
                        Alternates=[AAFObject("Filler", DataDefinition=PICTURE, Length=10), clip(a, 7, 10)])
    cut = sequence([clip(a, 0, 20), dissolve, speed, chooser])
    # Slot 2, two layers: A from 100 below; above it a muted B, the layer below, then B.
    below = sequence([clip(a, 100, 30)])
    above = sequence([muted(scope_ref(10), [clip(b, 0, 10)]), scope_ref(10), clip(b, 60, 10)])
    nest = AAFObject("NestedScope", DataDefinition=PICTURE, Length=30, Slots=[below, above])
    slots = [AAFObject("TimelineMobSlot", SlotID=i + 1, EditRate=(25, 1), Origin=0, Segment=seg,
                       PhysicalTrackNumber=i + 1) for i, seg in enumerate((cut, nest))]
    comp = AAFObject("CompositionMob", MobID=am.make_mobid("timeline-test/comp"), Name="T",
                     Slots=slots, UsageCode=am.USAGE["Usage_TopLevel"], LastModified=STAMP,
                     CreationTime=STAMP)
    ops = [AAFObject("OperationDefinition", Identification=SPEED, Name="Speed change",
                     DataDefinition=PICTURE, IsTimeWarp=True, NumberInputs=1),
           AAFObject("OperationDefinition", Identification=DISSOLVE, Name="Dissolve",
                     DataDefinition=PICTURE, IsTimeWarp=False, NumberInputs=2)]
    header = AAFObject(
        "Header", ByteOrder=0x4949, Version=(1, 1), ObjectModelVersion=1,
        LastModified=STAMP,
        Content=AAFObject("ContentStorage", Mobs=[comp, mob_a, mob_b]),
        Dictionary=AAFObject("Dictionary", DataDefinitions=[
            AAFObject("DataDefinition", Identification=PICTURE, Name="Picture")],
            OperationDefinitions=ops),
        IdentificationList=[AAFObject(
            "Identification", CompanyName="Test", ProductName="Test", ProductVersionString="1",
            ProductID=SPEED, Date=STAMP, GenerationAUID=DISSOLVE)])
    return am.serialize(header, am.build_metadictionary())


class TrackLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="aaf_tl_")
        path = os.path.join(cls.dir, "t.aaf")
        with open(path, "wb") as f:
            f.write(build())
        cls.data = read_aaf.answer(path)
        cls.tracks = {t["slot_id"]: t for t in cls.data["compositions"][0]["tracks"]}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def rows(track):
        return [(r["kind"], r["start_fr"], r["length_fr"], r.get("src_name"), r.get("src_start_fr"))
                for r in track["rows"] if r["kind"] != "transition"]

    def test_transition_speed_change_and_empty_selection(self):
        track = self.tracks[1]
        # A ends at the dissolve's cut point (14 + 2); the speed change starts there, two
        # frames (four source frames) into its clip, and keeps its double speed.
        self.assertEqual(self.rows(track), [("clip", 0, 16, "A", 0), ("clip", 16, 8, "B", 44),
                                            ("clip", 24, 10, "A", 7)])
        self.assertEqual(track["length_fr"], 34)
        warped = lib.clip_rows({"tracks": [track]})[1]
        self.assertEqual((warped["speed"], warped["src_length_fr"], warped["time_warp"]),
                         (2.0, 15, "Speed change"))
        self.assertIn("a selector without a usable selection was read from its alternate 2",
                      self.data["warnings"])

    def test_layers_show_the_topmost_enabled_clip(self):
        track = self.tracks[2]
        # The muted B on the upper layer lets A show through; A stays one cut.
        self.assertEqual(self.rows(track), [("clip", 0, 20, "A", 100), ("clip", 20, 10, "B", 60)])
        self.assertEqual([r["layer"] for r in track["rows"]], [1, 2])
        upper = [r for r in track["layers"][1]["rows"] if r["kind"] == "clip"]
        self.assertEqual([(r["src_name"], r["enabled"]) for r in upper], [("B", False), ("B", True)])


if __name__ == "__main__":
    unittest.main()
