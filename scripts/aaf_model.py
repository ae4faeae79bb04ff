"""Shared AAF object model for scripts/export_aaf.py and scripts/read_aaf.py.

Standard library only (the reader adds python3-olefile on its own side).

What is here:
- AUID and MobID helpers, including the SMPTE UMID text form
  ("urn:smpte:umid:" followed by eight dot-separated groups of hexadecimal digits),
  the form relink sidecars record as `sourceMobId`.
- `MetaModel`: the baseline AAF classes, properties and types, built from the tables in
  `aaf_metadict.py` (class and property identifiers, local property ids, types).
- `AAFObject` and `write_aaf`: an in-memory AAF object tree serialised into the AAF
  structured-storage layout (one storage per object, a "properties" stream per object,
  strong/weak reference collections with their index streams, the "referenced properties"
  table and the meta-dictionary), written by `CompoundFileWriter`, our own writer of the
  Microsoft compound file format (version 4, 4096-byte sectors).

Nothing here reads the clock, the environment or random numbers: the same object tree
always gives the same bytes.
"""

import struct
import uuid

from aaf_metadict import CLASSES as _CLASS_TABLE, TYPES as _TYPE_TABLE

# --------------------------------------------------------------------------------------
# Identifiers
# --------------------------------------------------------------------------------------

# Class id of the root storage of every AAF structured-storage file.
ROOT_CLASS_AUID = "b3b398a5-1c90-11d4-8053-080036210804"
# Bytes 8..23 of the compound-file header of an AAF file with 4096-byte sectors.
AAF_SIGNATURE_4K = bytes.fromhex("0102010d00020000060e2b3403020101")
# Property AUIDs of the root object (they appear in weak-reference target paths).
ROOT_METADICTIONARY_AUID = "0d010301-0101-0100-060e-2b3401010102"
ROOT_HEADER_AUID = "0d010301-0102-0100-060e-2b3401010102"
PID_ROOT_METADICTIONARY = 0x0001
PID_ROOT_HEADER = 0x0002

# Stored forms of the "properties" stream entries.
SF_DATA = 0x82
SF_DATA_STREAM = 0x42
SF_STRONG = 0x22
SF_STRONG_VECTOR = 0x32
SF_STRONG_SET = 0x3A
SF_WEAK = 0x02
SF_WEAK_VECTOR = 0x12
SF_WEAK_SET = 0x1A
SF_WEAK_STORED_OBJECT_ID = 0x03
SF_UNIQUE_OBJECT_ID = 0x86
SF_OPAQUE_STREAM = 0x40

STORED_FORMAT_VERSION = 32

# Data definitions (the kinds of essence a component carries).
DATADEF = {
    "Picture": "01030202-0100-0000-060e-2b3404010101",
    "Sound": "01030202-0200-0000-060e-2b3404010101",
    "Timecode": "01030201-0100-0000-060e-2b3404010101",
    "Edgecode": "01030201-0200-0000-060e-2b3404010101",
    "DescriptiveMetadata": "01030201-1000-0000-060e-2b3404010101",
    "Auxiliary": "01030203-0100-0000-060e-2b3404010105",
    "Data": "01030202-0300-0000-060e-2b3404010101",
    "LegacyPicture": "6f3c8ce1-6cef-11d2-807d-006008143e6f",
    "LegacySound": "78e1ebe1-6cef-11d2-807d-006008143e6f",
    "LegacyTimecode": "7f275e81-77e5-11d2-807f-006008143e6f",
    "LegacyEdgecode": "d2bb2af0-d234-11d2-89ee-006097116212",
    "Matte": "05cba731-1daa-11d3-80ad-006008143e6f",
    "PictureWithMatte": "05cba732-1daa-11d3-80ad-006008143e6f",
}

USAGE = {
    "Usage_SubClip": "0d010102-0101-0500-060e-2b3404010101",
    "Usage_AdjustedClip": "0d010102-0101-0600-060e-2b3404010101",
    "Usage_TopLevel": "0d010102-0101-0700-060e-2b3404010101",
    "Usage_LowerLevel": "0d010102-0101-0800-060e-2b3404010101",
    "Usage_Template": "0d010102-0101-0900-060e-2b3404010101",
}

# Operational pattern of an AAF edit-protocol file.
OP_EDIT_PROTOCOL = "0d011201-0100-0000-060e-2b3404010105"

# Types used by indirect values (TaggedValue.Value).
TYPE_STRING = "01100200-0000-0000-060e-2b3401040101"
TYPE_INT32 = "01010700-0000-0000-060e-2b3401040101"

# Labels of the basic UMIDs this program makes: SMPTE ST 330, material type not identified
# (0x0f), material number made by the UUID method (0x20), no instance number.
UMID_LABEL = bytes([0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0F, 0x20])
UMID_NAMESPACE = uuid.UUID("6b1f2d3e-4a5b-5c6d-8e7f-90a1b2c3d4e5")
NULL_MOBID = bytes(32)


def auid_bytes(text):
    """AUID text (canonical UUID spelling) to its 16 stored bytes (little-endian fields)."""
    return uuid.UUID(text).bytes_le


def auid_text(raw):
    """16 stored AUID bytes (little-endian fields) to the canonical lower-case text."""
    return str(uuid.UUID(bytes_le=bytes(raw)))


def make_mobid(key):
    """A basic UMID (32 bytes, as stored in a little-endian AAF file) whose material number
    is derived from `key` (a text): the same key always gives the same MobID."""
    material = uuid.uuid5(UMID_NAMESPACE, key)
    return UMID_LABEL + bytes([0x13, 0, 0, 0]) + material.bytes_le


def make_mobid_uuid(key):
    """A name-based UUID (text) derived from `key`, for AUIDs that must be stable."""
    return str(uuid.uuid5(UMID_NAMESPACE, key))


def mobid_to_urn(raw):
    """32 stored MobID bytes (little-endian material fields) to the SMPTE UMID text form.

    The material number is an AUID. When the label's last byte is 0 and the material's
    last eight bytes start with the SMPTE prefix 06 0e 2b 34 7f 7f (MobIDs whose material
    number is a half-swapped SMPTE label), those eight bytes are written first, as is usual
    for such MobIDs; otherwise the AUID is written in its natural order."""
    b = bytes(raw)
    if len(b) != 32:
        raise ValueError("a MobID has 32 bytes")
    label, length, inst = b[:12], b[12], b[13:16]
    d1, d2, d3 = struct.unpack_from("<IHH", b, 16)
    d4 = b[24:32]
    head = "%s.%s.%s.%02x%s" % (label[0:4].hex(), label[4:8].hex(), label[8:12].hex(), length, inst.hex())
    if label[11] == 0x00 and d4[:6] == bytes([0x06, 0x0E, 0x2B, 0x34, 0x7F, 0x7F]):
        tail = "%s.%s.%08x.%04x%04x" % (d4[:4].hex(), d4[4:].hex(), d1, d2, d3)
    else:
        tail = "%08x.%04x%04x.%s.%s" % (d1, d2, d3, d4[:4].hex(), d4[4:].hex())
    return "urn:smpte:umid:" + head + "." + tail


def urn_to_mobid(text):
    """The inverse of `mobid_to_urn`."""
    s = str(text).strip().lower()
    if s.startswith("urn:smpte:umid:"):
        s = s[len("urn:smpte:umid:"):]
    s = s.replace(".", "").replace("-", "")
    if len(s) != 64:
        raise ValueError("not a UMID: %r" % (text,))
    head = bytes.fromhex(s[:32])
    rest = bytes.fromhex(s[32:])
    if head[11] == 0x00 and rest[:6] == bytes([0x06, 0x0E, 0x2B, 0x34, 0x7F, 0x7F]):
        d4 = rest[:8]
        d1, d2, d3 = int(s[48:56], 16), int(s[56:60], 16), int(s[60:64], 16)
    else:
        d1, d2, d3 = int(s[32:40], 16), int(s[40:44], 16), int(s[44:48], 16)
        d4 = rest[8:16]
    return head + struct.pack("<IHH", d1, d2, d3) + d4


def utf16z(text):
    """A UTF-16LE string with its terminating null character, as AAF stores names."""
    return text.encode("utf-16-le", "surrogatepass") + b"\x00\x00"


def mangle_storage_name(name, pid, size):
    """The storage or stream name the AAF stored-object format gives a property:
    its name, "-", and its local id in hexadecimal. A name too long for `size` keeps its
    first and last characters around a "-" (collections use 22, so that an element suffix
    "{ffffffff}" still fits the 31 characters of a compound-file name; singletons use 32)."""
    p = "%x" % pid
    room = size - len(p) - 2
    if len(name) > room:
        half = room // 2
        name = name[:half] + "-" + name[len(name) - (room - half - 1):]
    return "%s-%s" % (name, p)


# --------------------------------------------------------------------------------------
# The meta model
# --------------------------------------------------------------------------------------


class TypeDef(object):
    __slots__ = ("name", "auid", "kind", "payload", "model")

    def __init__(self, model, name, auid, kind, payload):
        self.model, self.name, self.auid, self.kind, self.payload = model, name, auid, kind, payload

    def ref(self, auid):
        return self.model.types[auid]

    @property
    def element(self):
        if self.kind in ("VarArray", "Set", "String", "Rename"):
            return self.ref(self.payload)
        if self.kind in ("FixedArray", "Enum"):
            return self.ref(self.payload[0])
        raise TypeError("type %s has no element type" % self.name)

    def stored_form(self):
        k = self.kind
        if k == "StrongRef":
            return SF_STRONG
        if k == "WeakRef":
            return SF_WEAK
        if k == "Stream":
            return SF_DATA_STREAM
        if k in ("VarArray", "Set"):
            ek = self.element.kind
            if ek == "StrongRef":
                return SF_STRONG_VECTOR if k == "VarArray" else SF_STRONG_SET
            if ek == "WeakRef":
                return SF_WEAK_VECTOR if k == "VarArray" else SF_WEAK_SET
        return SF_DATA

    def fixed_size(self):
        """Size in bytes of a value of this type when it is fixed, else None."""
        k = self.kind
        if k == "Int":
            return self.payload[0]
        if k in ("Enum", "Rename"):
            return self.element.fixed_size()
        if k == "ExtEnum":
            return 16
        if k == "Character":
            return 2
        if k == "FixedArray":
            n = self.element.fixed_size()
            return None if n is None else n * self.payload[1]
        if k == "Record":
            total = 0
            for _name, m in self.payload:
                n = self.ref(m).fixed_size()
                if n is None:
                    return None
                total += n
            return total
        return None

    def encode(self, value):
        """Python value to the stored bytes of a data property (little-endian)."""
        if isinstance(value, Raw):
            return value.data
        k = self.kind
        if k == "Int":
            size, signed = self.payload
            fmt = {1: "b", 2: "h", 4: "i", 8: "q"}[size]
            return struct.pack("<" + (fmt if signed else fmt.upper()), int(value))
        if k == "Enum":
            if isinstance(value, str):
                for n, v in self.payload[1]:
                    if n == value:
                        value = v
                        break
                else:
                    raise ValueError("%s has no element %r" % (self.name, value))
            if isinstance(value, bool):
                value = int(value)
            return self.element.encode(value)
        if k == "ExtEnum":
            if isinstance(value, str) and len(value) != 36:
                for n, v in self.payload:
                    if n == value:
                        return auid_bytes(v)
                raise ValueError("%s has no element %r" % (self.name, value))
            return _auid_value(value)
        if k == "Rename":
            return self.element.encode(value)
        if k == "Character":
            return value.encode("utf-16-le")
        if k == "String":
            return utf16z(value)
        if k == "Record":
            if self.name in ("AUID",) or self.auid == "01030100-0000-0000-060e-2b3401040101":
                return _auid_value(value)
            if self.auid == "01030200-0000-0000-060e-2b3401040101":  # MobIDType
                b = bytes(value)
                if len(b) != 32:
                    raise ValueError("a MobID has 32 bytes")
                return b
            members = self.payload
            if isinstance(value, dict):
                value = [value[n] for n, _m in members]
            if len(value) != len(members):
                raise ValueError("record %s needs %d members" % (self.name, len(members)))
            return b"".join(self.ref(m).encode(v) for (_n, m), v in zip(members, value))
        if k == "FixedArray":
            if isinstance(value, (bytes, bytearray)) and self.element.fixed_size() == 1:
                data = bytes(value)
            else:
                data = b"".join(self.element.encode(v) for v in value)
            if len(data) != self.fixed_size():
                raise ValueError("fixed array %s has the wrong size" % self.name)
            return data
        if k in ("VarArray", "Set"):
            if isinstance(value, (bytes, bytearray)) and self.element.fixed_size() == 1:
                return bytes(value)
            return b"".join(self.element.encode(v) for v in value)
        if k == "Indirect":
            type_auid, inner = value
            t = self.model.types[type_auid]
            return b"L" + auid_bytes(t.auid) + t.encode(inner)
        raise TypeError("cannot encode a value of type %s (%s)" % (self.name, k))


def _auid_value(value):
    if isinstance(value, (bytes, bytearray)):
        if len(value) != 16:
            raise ValueError("an AUID has 16 bytes")
        return bytes(value)
    return auid_bytes(str(value))


class Raw(object):
    """Already encoded bytes for a data property (used for meta-definitions whose stored
    form differs from their declared type, such as lists of names)."""
    __slots__ = ("data",)

    def __init__(self, data):
        self.data = bytes(data)


class PropertyDef(object):
    __slots__ = ("name", "auid", "pid", "type_auid", "optional", "unique", "owner", "model")

    def __init__(self, model, owner, name, auid, pid, type_auid, optional, unique):
        self.model, self.owner = model, owner
        self.name, self.auid, self.pid = name, auid, pid
        self.type_auid, self.optional, self.unique = type_auid, optional, unique

    @property
    def type(self):
        return self.model.types[self.type_auid]


class ClassDef(object):
    __slots__ = ("name", "auid", "parent_auid", "concrete", "props", "model")

    def __init__(self, model, name, auid, parent_auid, concrete):
        self.model, self.name, self.auid = model, name, auid
        self.parent_auid, self.concrete = parent_auid, concrete
        self.props = []

    @property
    def parent(self):
        if self.parent_auid == self.auid:
            return None
        return self.model.classes.get(self.parent_auid)

    def lineage(self):
        """This class and its ancestors, the root class first."""
        out, c, seen = [], self, set()
        while c is not None and c.auid not in seen:
            seen.add(c.auid)
            out.append(c)
            c = c.parent
        return list(reversed(out))

    def is_a(self, name):
        return any(c.name == name for c in self.lineage())

    def all_props(self):
        for c in self.lineage():
            for p in c.props:
                yield p

    def find(self, name):
        for p in self.all_props():
            if p.name == name:
                return p
        raise KeyError("class %s has no property %s" % (self.name, name))

    def find_pid(self, pid):
        for p in self.all_props():
            if p.pid == pid:
                return p
        return None

    def unique_prop(self):
        for p in self.all_props():
            if p.unique:
                return p
        return None


# Classes that no sample file defines in its meta-dictionary but that readers meet.
_EXTRA_CLASSES = [
    ("Selector", "0d010101-0101-0e00-060e-2b3402060101", "0d010101-0101-0300-060e-2b3402060101", True, [
        ("Selected", "06010104-0209-0000-060e-2b3401010102", 0x0F01, "05020600-0000-0000-060e-2b3401040101", False, False),
        ("Alternates", "06010104-0608-0000-060e-2b3401010102", 0x0F02, "05060600-0000-0000-060e-2b3401040101", True, False),
    ]),
]


class MetaModel(object):
    """The baseline AAF classes and types (see aaf_metadict.py)."""

    def __init__(self):
        self.classes = {}
        self.types = {}
        self.class_by_name = {}
        self.type_by_name = {}
        for name, auid, kind, payload in _TYPE_TABLE:
            t = TypeDef(self, name, auid, kind, payload)
            self.types[auid] = t
            self.type_by_name[name] = t
        for name, auid, parent, concrete, props in list(_CLASS_TABLE) + _EXTRA_CLASSES:
            if auid in self.classes:
                continue
            c = ClassDef(self, name, auid, parent, concrete)
            for p in props:
                c.props.append(PropertyDef(self, c, *p))
            self.classes[auid] = c
            self.class_by_name[name] = c
        self.prop_by_auid = {}
        for c in self.classes.values():
            for p in c.props:
                self.prop_by_auid[p.auid] = p
        # The root object: its two properties are strong references.
        root = ClassDef(self, "Root", ROOT_CLASS_AUID, ROOT_CLASS_AUID, True)
        root.props.append(PropertyDef(self, root, "MetaDictionary", ROOT_METADICTIONARY_AUID,
                                      PID_ROOT_METADICTIONARY, "__root_metadictionary", False, False))
        root.props.append(PropertyDef(self, root, "Header", ROOT_HEADER_AUID,
                                      PID_ROOT_HEADER, "__root_header", False, False))
        self.types["__root_metadictionary"] = TypeDef(
            self, "MetaDictionaryStrongReference", "__root_metadictionary", "StrongRef",
            "0d010101-0225-0000-060e-2b3402060101")
        self.types["__root_header"] = TypeDef(
            self, "HeaderStrongReference", "__root_header", "StrongRef",
            "0d010101-0101-2f00-060e-2b3402060101")
        self.root_class = root
        self.prop_by_auid[ROOT_METADICTIONARY_AUID] = root.props[0]
        self.prop_by_auid[ROOT_HEADER_AUID] = root.props[1]

    def cls(self, name):
        return self.class_by_name[name]

    def class_name(self, auid):
        c = self.classes.get(auid)
        return c.name if c is not None else None


_MODEL = None


def model():
    """The shared MetaModel (built once)."""
    global _MODEL
    if _MODEL is None:
        _MODEL = MetaModel()
    return _MODEL


# --------------------------------------------------------------------------------------
# Objects and their stored form
# --------------------------------------------------------------------------------------


class AAFObject(object):
    """One AAF object: a class and property values set by property name.

    Values: Python ints/strs/tuples for data properties (encoded by the property's type),
    `Raw` for pre-encoded bytes, AAFObject (or a list of them) for strong references, and
    an AAFObject or the target's key (bytes / AUID text) for weak references."""

    def __init__(self, class_name, **values):
        self.cls = model().cls(class_name)
        if not self.cls.concrete and class_name != "Root":
            raise ValueError("class %s is abstract" % class_name)
        self.values = {}
        for k, v in values.items():
            self[k] = v

    def __setitem__(self, name, value):
        p = self.cls.find(name)
        if value is None:
            self.values.pop(p.pid, None)
        else:
            self.values[p.pid] = value

    def __getitem__(self, name):
        return self.values[self.cls.find(name).pid]

    def get(self, name, default=None):
        return self.values.get(self.cls.find(name).pid, default)

    def key(self):
        """Value of this object's unique identifier property, encoded."""
        p = self.cls.unique_prop()
        if p is None or p.pid not in self.values:
            raise ValueError("object of class %s has no unique identifier" % self.cls.name)
        return p.type.encode(self.values[p.pid])

    def check(self):
        for p in self.cls.all_props():
            if not p.optional and p.pid not in self.values and p.pid not in (0x0101, 0x0102):
                raise ValueError("%s.%s is required" % (self.cls.name, p.name))


class _Storage(object):
    __slots__ = ("name", "clsid", "children")

    def __init__(self, name, clsid=bytes(16)):
        self.name, self.clsid, self.children = name, clsid, []


class _Stream(object):
    __slots__ = ("name", "data")

    def __init__(self, name, data):
        self.name, self.data = name, bytes(data)


class _Serializer(object):
    def __init__(self):
        self.m = model()
        self.paths = []  # referenced property paths (tuples of pids); a weak ref's tag is the index

    def tag_for(self, typedef):
        target_class, target_set = typedef.payload
        path = []
        for a in target_set:
            p = self.m.prop_by_auid.get(a)
            if p is None:
                raise ValueError("unknown property %s in the target of %s" % (a, typedef.name))
            path.append(p.pid)
        path = tuple(path)
        if path not in self.paths:
            self.paths.append(path)
        return self.paths.index(path)

    def weak_parts(self, typedef, value):
        target = self.m.classes[typedef.payload[0]]
        kp = target.unique_prop()
        if kp is None:
            raise ValueError("class %s cannot be a weak reference target" % target.name)
        key = value.key() if isinstance(value, AAFObject) else kp.type.encode(value)
        return self.tag_for(typedef), kp.pid, key

    def object(self, obj, storage):
        obj.check()
        storage.clsid = auid_bytes(obj.cls.auid)
        entries, values = [], []
        for p in obj.cls.all_props():
            if p.pid not in obj.values:
                continue
            v = obj.values[p.pid]
            t = p.type
            sf = t.stored_form()
            if sf == SF_DATA:
                data = t.encode(v)
            elif sf == SF_STRONG:
                name = mangle_storage_name(p.name, p.pid, 32)
                child = _Storage(name)
                storage.children.append(child)
                self.object(v, child)
                data = utf16z(name)
            elif sf in (SF_STRONG_VECTOR, SF_STRONG_SET):
                name = mangle_storage_name(p.name, p.pid, 22)
                items = list(v)
                if sf == SF_STRONG_VECTOR:
                    index = struct.pack("<III", len(items), len(items), 0xFFFFFFFF)
                    for i, child_obj in enumerate(items):
                        index += struct.pack("<I", i)
                        child = _Storage("%s{%x}" % (name, i))
                        storage.children.append(child)
                        self.object(child_obj, child)
                else:
                    elem_class = self.m.classes[t.element.payload]
                    kp = elem_class.unique_prop()
                    keyed = sorted(((c.key(), c) for c in items), key=lambda kc: kc[0])
                    keys = [k for k, _c in keyed]
                    if len(set(keys)) != len(keys):
                        raise ValueError("duplicate keys in %s" % p.name)
                    ksize = len(keys[0]) if keys else kp.type.fixed_size()
                    index = struct.pack("<IIIHB", len(items), len(items), 0xFFFFFFFF, kp.pid, ksize)
                    for i, (k, child_obj) in enumerate(keyed):
                        index += struct.pack("<II", i, 1) + k
                        child = _Storage("%s{%x}" % (name, i))
                        storage.children.append(child)
                        self.object(child_obj, child)
                storage.children.append(_Stream(name + " index", index))
                data = utf16z(name)
            elif sf == SF_WEAK:
                tag, kpid, key = self.weak_parts(t, v)
                data = struct.pack("<HHB", tag, kpid, len(key)) + key
            elif sf in (SF_WEAK_VECTOR, SF_WEAK_SET):
                name = mangle_storage_name(p.name, p.pid, 22)
                parts = [self.weak_parts(t.element, x) for x in v]
                tag = parts[0][0] if parts else self.tag_for(t.element)
                target = self.m.classes[t.element.payload[0]]
                kp = target.unique_prop()
                ksize = len(parts[0][2]) if parts else kp.type.fixed_size()
                index = struct.pack("<IHHB", len(parts), tag, kp.pid, ksize)
                index += b"".join(k for _t, _p, k in parts)
                storage.children.append(_Stream(name + " index", index))
                data = utf16z(name)
            else:
                raise ValueError("property %s: stored form %#x is not written" % (p.name, sf))
            if len(data) > 0xFFFF:
                raise ValueError("property %s is too large (%d bytes)" % (p.name, len(data)))
            entries.append(struct.pack("<HHH", p.pid, sf, len(data)))
            values.append(data)
        stream = struct.pack("<BBH", 0x4C, STORED_FORMAT_VERSION, len(entries))
        stream += b"".join(entries) + b"".join(values)
        storage.children.append(_Stream("properties", stream))

    def referenced_properties(self):
        total = sum(len(p) + 1 for p in self.paths)
        out = struct.pack("<BHI", 0x4C, len(self.paths), total)
        for p in self.paths:
            out += b"".join(struct.pack("<H", pid) for pid in p) + b"\x00\x00"
        return out


def serialize(header, metadictionary):
    """The compound-file image (bytes) of an AAF file whose root holds `metadictionary`
    and `header` (AAFObjects of classes MetaDictionary and Header)."""
    ser = _Serializer()
    root = AAFObject.__new__(AAFObject)
    root.cls = ser.m.root_class
    root.values = {PID_ROOT_METADICTIONARY: metadictionary, PID_ROOT_HEADER: header}
    top = _Storage("Root Entry")
    # The header first: weak references into the meta-dictionary and the dictionary get
    # their tags while it is written; the meta-dictionary itself refers to its own sets.
    ser.object(root, top)
    top.clsid = auid_bytes(ROOT_CLASS_AUID)
    top.children.append(_Stream("referenced properties", ser.referenced_properties()))
    return CompoundFileWriter(top, AAF_SIGNATURE_4K).to_bytes()


# --------------------------------------------------------------------------------------
# The meta-dictionary
# --------------------------------------------------------------------------------------


def _names(names):
    return Raw(b"".join(utf16z(n) for n in names))


def build_metadictionary():
    """A MetaDictionary object describing every baseline class and type of the model."""
    m = model()
    class_defs = []
    for c in sorted(m.classes.values(), key=lambda c: c.auid):
        cd = AAFObject("ClassDefinition")
        cd["Identification"] = c.auid
        cd["Name"] = c.name
        cd["ParentClass"] = c.parent_auid
        cd["IsConcrete"] = bool(c.concrete)
        props = []
        for p in c.props:
            if p.type_auid.startswith("__"):
                continue
            pd = AAFObject("PropertyDefinition")
            pd["Identification"] = p.auid
            pd["Name"] = p.name
            pd["Type"] = p.type_auid
            pd["IsOptional"] = bool(p.optional)
            pd["LocalIdentification"] = p.pid
            if p.unique:
                pd["IsUniqueIdentifier"] = True
            props.append(pd)
        if props:
            cd["Properties"] = props
        class_defs.append(cd)
    type_defs = []
    kinds = {
        "Int": "TypeDefinitionInteger", "StrongRef": "TypeDefinitionStrongObjectReference",
        "WeakRef": "TypeDefinitionWeakObjectReference", "Enum": "TypeDefinitionEnumeration",
        "FixedArray": "TypeDefinitionFixedArray", "VarArray": "TypeDefinitionVariableArray",
        "Set": "TypeDefinitionSet", "String": "TypeDefinitionString",
        "Stream": "TypeDefinitionStream", "Record": "TypeDefinitionRecord",
        "Rename": "TypeDefinitionRename", "ExtEnum": "TypeDefinitionExtendibleEnumeration",
        "Indirect": "TypeDefinitionIndirect", "Opaque": "TypeDefinitionOpaque",
        "Character": "TypeDefinitionCharacter",
    }
    for t in sorted(m.types.values(), key=lambda t: t.auid):
        if t.auid.startswith("__"):
            continue
        td = AAFObject(kinds[t.kind])
        td["Identification"] = t.auid
        td["Name"] = t.name
        k, pay = t.kind, t.payload
        if k == "Int":
            td["Size"] = pay[0]
            td["IsSigned"] = bool(pay[1])
        elif k == "StrongRef":
            td["ReferencedType"] = pay
        elif k == "WeakRef":
            td["ReferencedType"] = pay[0]
            td["TargetSet"] = Raw(b"".join(auid_bytes(a) for a in pay[1]))
        elif k == "Enum":
            td["ElementType"] = pay[0]
            td["ElementNames"] = _names([n for n, _v in pay[1]])
            td["ElementValues"] = Raw(b"".join(struct.pack("<q", v) for _n, v in pay[1]))
        elif k == "FixedArray":
            td["ElementType"] = pay[0]
            td["ElementCount"] = pay[1]
        elif k in ("VarArray", "Set", "String"):
            td["ElementType"] = pay
        elif k == "Rename":
            td["RenamedType"] = pay
        elif k == "Record":
            td["MemberTypes"] = [a for _n, a in pay]
            td["MemberNames"] = _names([n for n, _a in pay])
        elif k == "ExtEnum":
            td["ElementNames"] = _names([n for n, _a in pay])
            td["ElementValues"] = Raw(b"".join(auid_bytes(a) for _n, a in pay))
        type_defs.append(td)
    md = AAFObject("MetaDictionary")
    md["ClassDefinitions"] = class_defs
    md["TypeDefinitions"] = type_defs
    return md


# --------------------------------------------------------------------------------------
# Compound file writer
# --------------------------------------------------------------------------------------

_FREESECT = 0xFFFFFFFF
_ENDOFCHAIN = 0xFFFFFFFE
_FATSECT = 0xFFFFFFFD
_DIFSECT = 0xFFFFFFFC
_NOSTREAM = 0xFFFFFFFF


def _cfb_key(name):
    # Sibling order of a compound file: shorter names first, then by upper-cased UTF-16.
    return (len(name.encode("utf-16-le")), "".join(ch.upper() if len(ch.upper()) == 1 else ch for ch in name))


class CompoundFileWriter(object):
    """Writes a tree of storages and streams as a compound file, deterministically (no
    timestamps, children ordered by name, sibling trees balanced red-black trees).
    Version 4 (4096-byte sectors) by default, version 3 (512-byte sectors) on request;
    streams below 4096 bytes live in the mini stream (64-byte mini sectors)."""

    MINI = 64
    CUTOFF = 4096

    def __init__(self, root, header_clsid=bytes(16), sector_size=4096):
        if sector_size not in (512, 4096):
            raise ValueError("sector size must be 512 or 4096")
        self.root = root
        self.header_clsid = bytes(header_clsid)
        self.SECTOR = sector_size

    def to_bytes(self):
        S = self.SECTOR
        # 1. directory entries in a stable order (depth first, children sorted).
        entries = []  # dicts

        def add(node, etype):
            e = {"node": node, "type": etype, "left": _NOSTREAM, "right": _NOSTREAM,
                 "child": _NOSTREAM, "color": 1, "start": 0, "size": 0}
            entries.append(e)
            return len(entries) - 1

        def walk(storage, sid):
            kids = sorted(storage.children, key=lambda n: _cfb_key(n.name))
            names = [k.name for k in kids]
            if len(set(_cfb_key(n) for n in names)) != len(names):
                raise ValueError("duplicate names in storage %r" % storage.name)
            ids = []
            for k in kids:
                if len(k.name) > 31:
                    raise ValueError("compound-file name too long: %r" % k.name)
                ids.append(add(k, 1 if isinstance(k, _Storage) else 2))
            entries[sid]["child"] = self._tree(entries, ids)
            for k, i in zip(kids, ids):
                if isinstance(k, _Storage):
                    walk(k, i)

        add(self.root, 5)
        walk(self.root, 0)

        # 2. stream contents: mini stream or regular sectors.
        mini = bytearray()
        minifat = []
        big = []  # (entry, data)
        for e in entries:
            if e["type"] != 2:
                continue
            data = e["node"].data
            e["size"] = len(data)
            if len(data) == 0:
                e["start"] = _ENDOFCHAIN
            elif len(data) < self.CUTOFF:
                first = len(mini) // self.MINI
                n = (len(data) + self.MINI - 1) // self.MINI
                mini += data + bytes(n * self.MINI - len(data))
                for i in range(n):
                    minifat.append(first + i + 1 if i < n - 1 else _ENDOFCHAIN)
                e["start"] = first
            else:
                big.append((e, data))

        def nsect(nbytes):
            return (nbytes + S - 1) // S

        n_dir = nsect(len(entries) * 128)
        n_minifat = nsect(len(minifat) * 4)
        n_mini = nsect(len(mini))
        n_big = sum(nsect(len(d)) for _e, d in big)
        data_sectors = n_dir + n_minifat + n_mini + n_big
        per = S // 4
        n_fat, n_difat = 1, 0
        while True:
            n_difat = 0 if n_fat <= 109 else (n_fat - 109 + per - 2) // (per - 1)
            if n_fat * per >= data_sectors + n_fat + n_difat:
                break
            n_fat += 1
        total = n_fat + n_difat + data_sectors
        fat = [_FREESECT] * (n_fat * per)
        pos = 0
        fat_secs = list(range(pos, pos + n_fat))
        for s in fat_secs:
            fat[s] = _FATSECT
        pos += n_fat
        difat_secs = list(range(pos, pos + n_difat))
        for s in difat_secs:
            fat[s] = _DIFSECT
        pos += n_difat

        def chain(count):
            nonlocal pos
            if count == 0:
                return _ENDOFCHAIN
            first = pos
            for i in range(count):
                fat[pos + i] = pos + i + 1 if i < count - 1 else _ENDOFCHAIN
            pos += count
            return first

        dir_start = chain(n_dir)
        minifat_start = chain(n_minifat)
        mini_start = chain(n_mini)
        for e, d in big:
            e["start"] = chain(nsect(len(d)))
        assert pos == total
        entries[0]["start"] = mini_start if n_mini else _ENDOFCHAIN
        entries[0]["size"] = len(mini)

        # 3. the image.
        out = bytearray(S * (1 + total))

        def put(sector, data):
            off = S * (1 + sector)
            out[off:off + len(data)] = data

        difat = fat_secs[:109] + [_FREESECT] * (109 - min(109, n_fat))
        hdr = bytearray(512)
        hdr[0:8] = bytes.fromhex("d0cf11e0a1b11ae1")
        hdr[8:24] = self.header_clsid
        v4 = S == 4096
        struct.pack_into("<HHHHH", hdr, 24, 0x003E, 4 if v4 else 3, 0xFFFE, 12 if v4 else 9, 6)
        struct.pack_into("<IIIIIIIII", hdr, 40, n_dir if v4 else 0, n_fat, dir_start, 0, self.CUTOFF,
                         minifat_start if n_minifat else _ENDOFCHAIN, n_minifat,
                         difat_secs[0] if n_difat else _ENDOFCHAIN, n_difat)
        struct.pack_into("<109I", hdr, 76, *difat)
        out[0:512] = hdr
        rest = fat_secs[109:]
        for i, s in enumerate(difat_secs):
            chunk = rest[i * (per - 1):(i + 1) * (per - 1)]
            chunk = chunk + [_FREESECT] * (per - 1 - len(chunk))
            nxt = difat_secs[i + 1] if i + 1 < n_difat else _ENDOFCHAIN
            put(s, struct.pack("<%dI" % per, *(chunk + [nxt])))
        for i, s in enumerate(fat_secs):
            put(s, struct.pack("<%dI" % per, *fat[i * per:(i + 1) * per]))
        d = bytearray()
        for e in entries:
            d += self._dir_entry(e)
        while len(d) % S:
            d += self._empty_entry()
        put(dir_start, d)
        if n_minifat:
            mf = minifat + [_FREESECT] * (n_minifat * per - len(minifat))
            put(minifat_start, struct.pack("<%dI" % len(mf), *mf))
        if n_mini:
            put(mini_start, bytes(mini))
        for e, data in big:
            put(e["start"], data)
        return bytes(out)

    @staticmethod
    def _tree(entries, ids):
        """Links `ids` (already in sibling order) into a balanced binary search tree whose
        deepest level is red and the rest black (a valid red-black tree). Returns the root."""
        if not ids:
            return _NOSTREAM
        depth = {}

        def build(lo, hi, d):
            if lo > hi:
                return _NOSTREAM
            mid = (lo + hi + 1) // 2
            i = ids[mid]
            depth[i] = d
            entries[i]["left"] = build(lo, mid - 1, d + 1)
            entries[i]["right"] = build(mid + 1, hi, d + 1)
            return i

        root = build(0, len(ids) - 1, 0)
        deepest = max(depth.values())
        for i, d in depth.items():
            entries[i]["color"] = 0 if (d == deepest and d > 0) else 1
        return root

    @staticmethod
    def _dir_entry(e):
        node = e["node"]
        name = node.name.encode("utf-16-le")
        raw = bytearray(128)
        raw[0:len(name)] = name
        struct.pack_into("<HBBIII", raw, 64, len(name) + 2, e["type"], e["color"],
                         e["left"], e["right"], e["child"])
        if isinstance(node, _Storage):
            raw[80:96] = node.clsid
        struct.pack_into("<IQ", raw, 116, e["start"], e["size"])
        return bytes(raw)

    @staticmethod
    def _empty_entry():
        raw = bytearray(128)
        struct.pack_into("<III", raw, 68, _NOSTREAM, _NOSTREAM, _NOSTREAM)
        return bytes(raw)
