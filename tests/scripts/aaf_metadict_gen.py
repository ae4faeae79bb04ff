#!/usr/bin/env python3
"""Regenerates scripts/aaf_metadict.py, the baseline AAF class and type tables that
scripts/aaf_model.py builds its meta model from.

The tables are read from the meta-dictionaries of the sample AAF files in
../shared/fixtures/aaf/ (relative to the repository root): every class whose identifier is
an SMPTE-registered AAF class, with its properties that have static (baseline) local ids,
and every SMPTE-registered type. Private extensions (dynamic local ids, private labels)
are left out. Run from anywhere:

    /usr/bin/python3 tests/scripts/aaf_metadict_gen.py > scripts/aaf_metadict.py

Not a test; needs python3-olefile.
"""

import glob
import os
import struct
import sys
import uuid

import olefile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(os.path.dirname(REPO), "shared", "fixtures", "aaf")

META_KIND = {
    "0D010101-0204-0000-060E-2B3402060101": "Int",
    "0D010101-0205-0000-060E-2B3402060101": "StrongRef",
    "0D010101-0206-0000-060E-2B3402060101": "WeakRef",
    "0D010101-0207-0000-060E-2B3402060101": "Enum",
    "0D010101-0208-0000-060E-2B3402060101": "FixedArray",
    "0D010101-0209-0000-060E-2B3402060101": "VarArray",
    "0D010101-020A-0000-060E-2B3402060101": "Set",
    "0D010101-020B-0000-060E-2B3402060101": "String",
    "0D010101-020C-0000-060E-2B3402060101": "Stream",
    "0D010101-020D-0000-060E-2B3402060101": "Record",
    "0D010101-020E-0000-060E-2B3402060101": "Rename",
    "0D010101-0220-0000-060E-2B3402060101": "ExtEnum",
    "0D010101-0221-0000-060E-2B3402060101": "Indirect",
    "0D010101-0222-0000-060E-2B3402060101": "Opaque",
    "0D010101-0223-0000-060E-2B3402060101": "Character",
}


class Obj(object):
    def __init__(self, ole, path):
        self.ole, self.path = ole, path
        self.clsid = ole.getclsid(path) if path else ole.root.clsid
        d = ole.openstream((path + "/properties") if path else "properties").read()
        assert d[0] == 0x4C, "little-endian samples only"
        n = struct.unpack_from("<H", d, 2)[0]
        off = 4 + 6 * n
        self.props = {}
        for i in range(n):
            pid, sf, ln = struct.unpack_from("<HHH", d, 4 + 6 * i)
            self.props[pid] = d[off:off + ln]
            off += ln

    def child(self, name):
        return (self.path + "/" + name) if self.path else name

    def name_of(self, pid):
        return self.props[pid].decode("utf-16-le").split("\0")[0]

    def strong(self, pid):
        return Obj(self.ole, self.child(self.name_of(pid)))

    def strong_set(self, pid):
        if pid not in self.props:
            return []
        nm = self.name_of(pid)
        idx = self.ole.openstream(self.child(nm + " index")).read()
        n = struct.unpack_from("<I", idx)[0]
        ks = idx[14]
        out = []
        for i in range(n):
            k = struct.unpack_from("<I", idx, 15 + i * (8 + ks))[0]
            out.append(Obj(self.ole, self.child("%s{%x}" % (nm, k))))
        return out

    def weak_key(self, pid):
        return self.props[pid][5:]

    def weak_keys(self, pid):
        idx = self.ole.openstream(self.child(self.name_of(pid) + " index")).read()
        n = struct.unpack_from("<I", idx)[0]
        ks = idx[8]
        return [idx[9 + ks * i:9 + ks * (i + 1)] for i in range(n)]


def au(b):
    return str(uuid.UUID(bytes_le=bytes(b)))


def strs(b):
    parts = b.decode("utf-16-le").split("\0")
    return parts[:-1] if parts and parts[-1] == "" else parts


def registered(a):
    return "-060e-2b34" in a and not a.startswith("0e")


def main():
    classes, types = {}, {}
    for path in sorted(glob.glob(os.path.join(FIXTURES, "*.aaf"))):
        ole = olefile.OleFileIO(path)
        md = Obj(ole, "").strong(1)
        for c in md.strong_set(3):
            a = au(c.props[5])
            if not registered(a):
                continue
            props = {}
            for p in c.strong_set(9):
                pid = struct.unpack("<H", p.props[0x0D])[0]
                if pid >= 0x8000:
                    continue
                uniq = p.props.get(0x0E)
                props[pid] = (p.name_of(6), au(p.props[5]), pid, au(p.props[0x0B]),
                              p.props[0x0C][0] == 1, uniq is not None and uniq[0] == 1)
            old = classes.get(a)
            if old:
                props.update({q[2]: q for q in old[4] if q[2] not in props})
            classes[a] = (c.name_of(6), a, au(c.weak_key(8)), c.props[0x0A][0] == 1,
                          [props[k] for k in sorted(props)])
        for t in md.strong_set(4):
            a = au(t.props[5])
            if not registered(a):
                continue
            kind = META_KIND[t.clsid]
            if kind == "Int":
                pay = (t.props[0x0F][0], t.props[0x10][0] == 1)
            elif kind == "StrongRef":
                pay = au(t.weak_key(0x11))
            elif kind == "WeakRef":
                ts = t.props[0x13]
                pay = (au(t.weak_key(0x12)), [au(ts[i:i + 16]) for i in range(0, len(ts), 16)])
            elif kind == "Enum":
                names = strs(t.props[0x15])
                vals = [struct.unpack_from("<q", t.props[0x16], 8 * i)[0] for i in range(len(names))]
                pay = (au(t.weak_key(0x14)), list(zip(names, vals)))
            elif kind == "FixedArray":
                pay = (au(t.weak_key(0x17)), struct.unpack("<I", t.props[0x18])[0])
            elif kind in ("VarArray", "Set", "String", "Rename"):
                pay = au(t.weak_key({"VarArray": 0x19, "Set": 0x1A, "String": 0x1B, "Rename": 0x1E}[kind]))
            elif kind == "Record":
                pay = list(zip(strs(t.props[0x1D]), [au(k) for k in t.weak_keys(0x1C)]))
            elif kind == "ExtEnum":
                names = strs(t.props[0x1F])
                vals = t.props[0x20]
                pay = [(n, au(vals[16 * i:16 * i + 16])) for i, n in enumerate(names)]
            else:
                pay = None
            entry = (t.name_of(6), a, kind, pay)
            old = types.get(a)
            if old and old != entry:
                if kind == "ExtEnum":
                    merged = dict(old[3])
                    merged.update(dict(pay))
                    entry = (entry[0], a, kind, sorted(merged.items(), key=lambda x: x[1]))
                elif kind == "Enum" and len(old[3][1]) > len(pay[1]):
                    entry = old
            types[a] = entry

    problems = []
    for c in classes.values():
        if c[2] not in classes:
            problems.append("parent of %s" % c[0])
        for p in c[4]:
            if p[3] not in types:
                problems.append("type of %s.%s" % (c[0], p[0]))
    if problems:
        sys.exit("incomplete tables: " + ", ".join(problems))

    w = sys.stdout.write
    w('"""Baseline AAF classes and types (generated by tests/scripts/aaf_metadict_gen.py from\n'
      'the meta-dictionaries of the sample files; do not edit by hand).\n\n'
      'CLASSES: (name, class AUID, parent class AUID, concrete, properties), each property\n'
      '(name, property AUID, local id, type AUID, optional, unique identifier).\n'
      'TYPES: (name, type AUID, kind, details); details by kind: Int (size, signed),\n'
      'StrongRef class AUID, WeakRef (class AUID, target path of property AUIDs),\n'
      'Enum (element type, [(name, value)]), FixedArray (element type, count),\n'
      'VarArray/Set/String/Rename element type, Record [(member, type)], ExtEnum [(name, AUID)].\n'
      '"""\n\n')
    w("CLASSES = [\n")
    for a in sorted(classes):
        c = classes[a]
        w("    (%r, %r, %r, %r, [\n" % c[:4])
        for p in c[4]:
            w("        (%r, %r, 0x%04X, %r, %r, %r),\n" % p)
        w("    ]),\n")
    w("]\n\nTYPES = [\n")
    for a in sorted(types):
        w("    %r,\n" % (types[a],))
    w("]\n")


if __name__ == "__main__":
    main()
