"""The compound-file writer and the stored-object layout of aaf_model.py."""

import io
import struct
import unittest

import aaf_testlib

import aaf_model as am
import read_aaf

olefile = read_aaf.olefile
SCRIPTS = aaf_testlib.SCRIPTS  # importing aaf_testlib puts scripts/ on the import path


def tree(n_siblings=40, sizes=(0, 1, 63, 64, 65, 4095, 4096, 4097, 10000, 70000)):
    root = am._Storage("Root Entry", am.auid_bytes(am.ROOT_CLASS_AUID))
    expect = {}
    for i, size in enumerate(sizes):
        data = bytes((i * 7 + k) % 251 for k in range(size))
        root.children.append(am._Stream("s%d" % i, data))
        expect["s%d" % i] = data
    box = am._Storage("Box-1", am.auid_bytes("0d010101-0101-0f00-060e-2b3402060101"))
    root.children.append(box)
    for i in range(n_siblings):
        name = "Element{%x}" % i
        sub = am._Storage(name)
        sub.children.append(am._Stream("properties", b"p%d" % i))
        box.children.append(sub)
        expect["Box-1/%s/properties" % name] = b"p%d" % i
    return root, expect


def directory(image, sector):
    """(entries) of a compound-file image: list of dicts read from the directory chain."""
    hdr = image[:512]
    first_dir = struct.unpack_from("<I", hdr, 48)[0]
    fat_sectors = list(struct.unpack_from("<109I", hdr, 76))
    fat = []
    per = sector // 4
    n_fat = struct.unpack_from("<I", hdr, 44)[0]
    difat_next = struct.unpack_from("<I", hdr, 68)[0]
    while difat_next < 0xFFFFFFFA:
        off = sector * (1 + difat_next)
        vals = struct.unpack_from("<%dI" % per, image, off)
        fat_sectors += list(vals[:-1])
        difat_next = vals[-1]
    for s in fat_sectors[:n_fat]:
        fat += struct.unpack_from("<%dI" % per, image, sector * (1 + s))
    raw, s = b"", first_dir
    while s < 0xFFFFFFFA:
        raw += image[sector * (1 + s): sector * (2 + s)]
        s = fat[s]
    out = []
    for i in range(len(raw) // 128):
        e = raw[128 * i:128 * (i + 1)]
        nlen = struct.unpack_from("<H", e, 64)[0]
        out.append({"name": e[:max(0, nlen - 2)].decode("utf-16-le"), "type": e[66], "color": e[67],
                    "left": struct.unpack_from("<I", e, 68)[0], "right": struct.unpack_from("<I", e, 72)[0],
                    "child": struct.unpack_from("<I", e, 76)[0]})
    return out


def check_red_black(test, entries, root):
    def key(i):
        n = entries[i]["name"]
        return (len(n), n.upper())

    def walk(i, lo, hi):
        if i == 0xFFFFFFFF:
            return 1
        e = entries[i]
        k = key(i)
        test.assertTrue(lo is None or lo < k)
        test.assertTrue(hi is None or k < hi)
        if e["color"] == 0:  # red: both children black
            for c in (e["left"], e["right"]):
                test.assertTrue(c == 0xFFFFFFFF or entries[c]["color"] == 1)
        bl = walk(e["left"], lo, k)
        br = walk(e["right"], k, hi)
        test.assertEqual(bl, br)
        return bl + (1 if e["color"] == 1 else 0)

    if root != 0xFFFFFFFF:
        test.assertEqual(entries[root]["color"], 1)
        walk(root, None, None)


@unittest.skipIf(olefile is None, "python3-olefile is not installed")
class CompoundFile(unittest.TestCase):
    def read_back(self, image, expect):
        ole = olefile.OleFileIO(io.BytesIO(image))
        for path, data in expect.items():
            with self.subTest(stream=path):
                self.assertEqual(ole.openstream(path).read(), data)
        return ole

    def test_streams_storages_and_clsids(self):
        for sector in (4096, 512):
            with self.subTest(sector=sector):
                root, expect = tree()
                image = am.CompoundFileWriter(root, am.AAF_SIGNATURE_4K, sector).to_bytes()
                self.assertEqual(len(image) % sector, 0)
                self.assertEqual(image[8:24], am.AAF_SIGNATURE_4K)
                ole = self.read_back(image, expect)
                self.assertEqual(ole.root.clsid, am.ROOT_CLASS_AUID.upper())
                self.assertEqual(ole.getclsid("Box-1"), "0D010101-0101-0F00-060E-2B3402060101")
                entries = directory(image, sector)
                for e in entries:
                    if e["type"] in (1, 5):
                        check_red_black(self, entries, e["child"])

    def test_trees_of_every_size_are_red_black(self):
        for n in list(range(0, 70)) + [127, 128, 255, 1000]:
            root, _ = tree(n_siblings=n, sizes=())
            image = am.CompoundFileWriter(root).to_bytes()
            entries = directory(image, 4096)
            box = next(e for e in entries if e["name"] == "Box-1")
            check_red_black(self, entries, box["child"])

    def test_many_fat_sectors_use_the_difat(self):
        # 512-byte sectors: more than 109 FAT sectors need DIFAT sectors (about 7 MB).
        big = bytes(range(256)) * (8 * 4096)
        root = am._Storage("Root Entry")
        root.children.append(am._Stream("big", big))
        root.children.append(am._Stream("small", b"x" * 100))
        image = am.CompoundFileWriter(root, sector_size=512).to_bytes()
        self.assertGreater(struct.unpack_from("<I", image, 44)[0], 109)
        self.assertGreaterEqual(struct.unpack_from("<I", image, 72)[0], 1)
        self.read_back(image, {"big": big, "small": b"x" * 100})

    def test_deterministic(self):
        a = am.CompoundFileWriter(tree()[0]).to_bytes()
        b = am.CompoundFileWriter(tree()[0]).to_bytes()
        self.assertEqual(a, b)

    def test_rejects_bad_names(self):
        root = am._Storage("Root Entry")
        root.children.append(am._Stream("x" * 32, b""))
        with self.assertRaises(ValueError):
            am.CompoundFileWriter(root).to_bytes()
        root = am._Storage("Root Entry")
        root.children += [am._Stream("Same", b""), am._Stream("same", b"")]
        with self.assertRaises(ValueError):
            am.CompoundFileWriter(root).to_bytes()


class StoredNames(unittest.TestCase):
    def test_names_as_editors_write_them(self):
        cases = [("Mobs", 0x1901, 22, "Mobs-1901"),
                 ("ComponentAttributeList", 0xFFCA, 22, "Componen-uteList-ffca"),
                 ("IdentificationList", 0x3B06, 22, "Identifi-ionList-3b06"),
                 ("OperationDefinitions", 0x2603, 22, "Operatio-nitions-2603"),
                 ("MobAttributeList", 0xFFF9, 22, "MobAttributeList-fff9"),
                 ("ClassDefinitions", 0x0003, 22, "ClassDefinitions-3"),
                 ("EssenceDescription", 0x4701, 32, "EssenceDescription-4701"),
                 ("Header", 0x0002, 32, "Header-2")]
        for name, pid, size, want in cases:
            self.assertEqual(am.mangle_storage_name(name, pid, size), want)

    def test_reader_property_ids_match_the_model(self):
        m = am.model()
        owners = {"Header": "Header", "Ident": "Identification", "Content": "ContentStorage",
                  "Mob": "Mob", "SourceMob": "SourceMob", "Slot": "MobSlot",
                  "Timeline": "TimelineMobSlot", "Event": "Event", "Component": "Component",
                  "Sequence": "Sequence", "SourceRef": "SourceReference", "SourceClip": "SourceClip",
                  "Timecode": "Timecode", "Transition": "Transition", "OpGroup": "OperationGroup",
                  "NestedScope": "NestedScope", "ScopeRef": "ScopeReference", "Selector": "Selector",
                  "EssenceGroup": "EssenceGroup", "Pulldown": "Pulldown",
                  "DescriptiveMarker": "DescriptiveMarker", "TaggedValue": "TaggedValue",
                  "Def": "DefinitionObject", "Dict": "Dictionary", "Meta": "MetaDefinition",
                  "Class": "ClassDefinition", "MetaDict": "MetaDictionary",
                  "OpDef": "OperationDefinition", "Parameter": "Parameter",
                  "ConstantValue": "ConstantValue", "VaryingValue": "VaryingValue",
                  "ControlPoint": "ControlPoint", "Property": "PropertyDefinition"}
        renames = {"Slot.PhysicalTrack": "PhysicalTrackNumber", "SourceRef.SlotID": "SourceMobSlotID"}
        for key, pid in read_aaf.P.items():
            owner, prop = key.split(".")
            cls = "EventMobSlot" if key == "Event.EditRate" else owners[owner]
            with self.subTest(property=key):
                self.assertEqual(m.cls(cls).find(renames.get(key, prop)).pid, pid)

    def test_metadictionary_covers_the_classes_written(self):
        md = am.build_metadictionary()
        names = {cd["Name"] for cd in md["ClassDefinitions"]}
        for n in ("Header", "CompositionMob", "MasterMob", "SourceMob", "TimelineMobSlot",
                  "EventMobSlot", "Sequence", "SourceClip", "Timecode", "CommentMarker",
                  "TaggedValue", "CDCIDescriptor", "TapeDescriptor", "Selector", "EssenceGroup"):
            self.assertIn(n, names)


if __name__ == "__main__":
    unittest.main()
