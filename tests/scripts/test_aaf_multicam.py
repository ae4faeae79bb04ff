"""read_aaf.py on constructed AAF files: multicam selectors, essence groups, subclips,
and classes or properties the reader does not know."""

import os
import shutil
import tempfile
import unittest

import aaf_testlib as lib

import aaf_model as am
from aaf_model import AAFObject

TS = ((2024, 1, 1), (0, 0, 0, 0))
PIC = am.DATADEF["Picture"]


def slot(slot_id, segment, fps=25, name=None):
    s = AAFObject("TimelineMobSlot", SlotID=slot_id, EditRate=(fps, 1), Origin=0, Segment=segment)
    if name:
        s["SlotName"] = name
    return s


def clip(mobid, start, length, cls="SourceClip"):
    return AAFObject(cls, DataDefinition=PIC, Length=length, SourceID=mobid, SourceMobSlotID=1,
                     StartTime=start)


def master(name):
    mid = am.make_mobid("test/" + name)
    null = AAFObject("SourceClip", DataDefinition=PIC, Length=100000, SourceID=am.NULL_MOBID,
                     SourceMobSlotID=0, StartTime=0)
    return mid, AAFObject("MasterMob", MobID=mid, Name=name, LastModified=TS, CreationTime=TS,
                          Slots=[slot(1, null)])


def add_class(name, auid, parent, extra_props=()):
    """Registers an extension class in the shared model; returns a function undoing it."""
    m = am.model()
    c = am.ClassDef(m, name, auid, m.cls(parent).auid, True)
    for pname, pauid, pid, tname in extra_props:
        c.props.append(am.PropertyDef(m, c, pname, pauid, pid, m.type_by_name[tname].auid, True, False))
        m.prop_by_auid[pauid] = c.props[-1]
    m.classes[auid] = c
    m.class_by_name[name] = c

    def undo():
        del m.classes[auid]
        del m.class_by_name[name]
        for p in c.props:
            m.prop_by_auid.pop(p.auid, None)
    return undo


def build(path):
    undo = [add_class("VendorClip", "a1b2c3d4-0001-4000-8000-00000000000a", "SourceClip",
                      [("VendorNote", "a1b2c3d4-0002-4000-8000-00000000000a", 0xFFF0, "aafString")])]
    try:
        meta = am.build_metadictionary()      # knows VendorClip
        undo.append(add_class("VendorThing", "a1b2c3d4-0003-4000-8000-00000000000a", "Segment"))
        ids, mobs = {}, []
        for n in ("Cam A", "Cam B", "Cam C", "Proxy D"):
            ids[n], mob = master(n)
            mobs.append(mob)
        # A master clip whose picture is an essence group of two representations.
        ids["Cam E"] = am.make_mobid("test/Cam E")
        group_e = AAFObject("EssenceGroup", DataDefinition=PIC, Length=100000,
                            Choices=[clip(ids["Cam A"], 0, 100000), clip(ids["Proxy D"], 0, 100000)])
        mobs.append(AAFObject("MasterMob", MobID=ids["Cam E"], Name="Cam E", LastModified=TS,
                              CreationTime=TS, Slots=[slot(1, group_e)]))
        sub_id = am.make_mobid("test/subclip")
        sub = AAFObject("CompositionMob", MobID=sub_id, Name="Cam B subclip", LastModified=TS,
                        CreationTime=TS, UsageCode=am.USAGE["Usage_SubClip"],
                        Slots=[slot(1, clip(ids["Cam B"], 100, 200))])
        mobs.append(sub)
        selector = AAFObject("Selector", DataDefinition=PIC, Length=50,
                             Selected=clip(ids["Cam A"], 10, 50),
                             Alternates=[clip(ids["Cam B"], 10, 50), clip(ids["Cam C"], 12, 50)])
        group = AAFObject("EssenceGroup", DataDefinition=PIC, Length=25,
                          Choices=[clip(ids["Cam A"], 60, 25), clip(ids["Proxy D"], 60, 25)])
        vendor = clip(ids["Cam C"], 5, 10, cls="VendorClip")
        vendor["VendorNote"] = "ignored"
        thing = AAFObject("VendorThing", DataDefinition=PIC, Length=7)
        seq = AAFObject("Sequence", DataDefinition=PIC, Length=50 + 25 + 30 + 10 + 7 + 5 + 4, Components=[
            selector, group, clip(sub_id, 20, 30), vendor, thing,
            AAFObject("Filler", DataDefinition=PIC, Length=5), clip(ids["Cam E"], 3, 4)])
        comp = AAFObject("CompositionMob", MobID=am.make_mobid("test/comp"), Name="Multicam cut",
                         LastModified=TS, CreationTime=TS, UsageCode=am.USAGE["Usage_TopLevel"],
                         Slots=[slot(1, seq, name="V1")])
        mobs.append(comp)
        header = AAFObject(
            "Header", ByteOrder=0x4949, LastModified=TS, Version=(1, 1),
            Content=AAFObject("ContentStorage", Mobs=mobs),
            Dictionary=AAFObject("Dictionary", DataDefinitions=[
                AAFObject("DataDefinition", Identification=PIC, Name="Picture")]),
            IdentificationList=[AAFObject(
                "Identification", CompanyName="test", ProductName="test", ProductVersionString="1",
                ProductID="11111111-2222-3333-4444-555555555555", Date=TS,
                GenerationAUID="11111111-2222-3333-4444-666666666666")])
        data = am.serialize(header, meta)
    finally:
        for u in reversed(undo):
            u()
    with open(path, "wb") as f:
        f.write(data)
    return {n: am.mobid_to_urn(v) for n, v in ids.items()}, am.mobid_to_urn(sub_id)


class Constructed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="aaf_mc_")
        cls.path = os.path.join(cls.dir, "multicam.aaf")
        cls.ids, cls.sub = build(cls.path)
        code, cls.data, err = lib.run_json("read_aaf.py", cls.path)
        assert code == 0 and err == "", (code, err)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def rows(self):
        comp = self.data["compositions"][0]
        self.assertEqual(comp["name"], "Multicam cut")
        return comp["tracks"][0]["rows"]

    def test_model_is_restored(self):
        self.assertNotIn("VendorClip", am.model().class_by_name)

    def test_multicam_cut_lists_its_alternates(self):
        cut = self.rows()[0]
        self.assertEqual(cut["kind"], "clip")
        self.assertEqual((cut["src_mob_id"], cut["src_name"]), (self.ids["Cam A"], "Cam A"))
        self.assertEqual((cut["start_fr"], cut["src_start_fr"], cut["length_fr"]), (0, 10, 50))
        self.assertEqual([(a["src_mob_id"], a["src_name"], a["src_start_fr"], a["via"]) for a in cut["alternates"]],
                         [(self.ids["Cam B"], "Cam B", 10, "selector"),
                          (self.ids["Cam C"], "Cam C", 12, "selector")])
        for a in cut["alternates"]:
            self.assertIn(a["src_mob_id"], self.data["mob_id_index"])

    def test_essence_group_choices_are_alternates(self):
        cut = self.rows()[1]
        self.assertEqual((cut["src_name"], cut["start_fr"], cut["src_start_fr"]), ("Cam A", 50, 60))
        self.assertEqual([(a["src_name"], a["via"]) for a in cut["alternates"]],
                         [("Proxy D", "essence_group")])

    def test_subclip_resolves_to_its_master(self):
        cut = self.rows()[2]
        self.assertEqual((cut["src_name"], cut["src_start_fr"], cut["length_fr"], cut["start_fr"]),
                         ("Cam B", 120, 30, 75))
        self.assertEqual(cut["nested_in"], [self.sub])

    def test_unknown_classes_and_properties(self):
        rows = self.rows()
        vendor = rows[3]
        self.assertEqual((vendor["kind"], vendor["src_name"], vendor["start_fr"]), ("clip", "Cam C", 105))
        self.assertEqual((rows[4]["kind"], rows[4]["start_fr"]), ("unknown", 115))
        self.assertEqual((rows[5]["kind"], rows[5]["start_fr"], rows[5]["length_fr"]), ("filler", 122, 5))
        warnings = " | ".join(self.data["warnings"])
        self.assertIn("VendorClip read as SourceClip", warnings)
        self.assertIn("unknown class", warnings)

    def test_essence_group_of_a_master_clip(self):
        cut = self.rows()[6]
        self.assertEqual((cut["src_name"], cut["start_fr"], cut["src_start_fr"]), ("Cam E", 127, 3))
        self.assertEqual(cut["alternates"], [])
        self.assertEqual([c["src_name"] for c in cut["essence_choices"]], ["Cam A", "Proxy D"])

    def test_mob_id_index(self):
        idx = self.data["mob_id_index"]
        self.assertEqual(idx[self.ids["Cam A"]]["cuts"], 2)
        self.assertEqual(idx[self.ids["Cam E"]]["cuts"], 1)
        # Cam B: the subclip cut of the sequence and the subclip's own composition.
        self.assertEqual(idx[self.ids["Cam B"]]["cuts"], 2)
        self.assertEqual([c["usage"] for c in self.data["compositions"]],
                         ["Usage_TopLevel", "Usage_SubClip"])
        self.assertEqual(set(idx), set(self.ids.values()))
        self.assertTrue(all(e["kind"] == "MasterMob" and e["found"] for e in idx.values()))


if __name__ == "__main__":
    unittest.main()
