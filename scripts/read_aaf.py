#!/usr/bin/env python3
"""read_aaf.py - read an AAF file into the timeline JSON of the AAF import dialog.

Command line (as the core runs it, arguments as a list, never through a shell):

    python3 read_aaf.py <file.aaf>

Standard output: exactly one JSON object (UTF-8, one line).

  A readable AAF gives
    {"compositions": [composition...], "mob_id_index": {MobID: info}, "file": {...},
     "warnings": [text...]}
  composition: {"mob_id", "name", "usage", "fps", "fps_den", "edit_rate", "duration_fr",
                "start_tc", "start_tc_fr", "tracks": [track...], "markers": [marker...]}
               (top-level sequences first; fps / fps_den is the picture edit rate)
  track:       {"slot_id", "kind" ("V" picture, "A" sound, "TC" timecode, "EC" edge code,
                "DM" descriptive, "D" other data), "name", "physical_track",
                "fps", "fps_den", "length_fr", "rows": [row...]}
               (a slot whose segment is a nested scope of several layers also has "layers":
                [{"layer" (from 1, the bottom one), "rows"}]; its own rows are what the
                layers show together: at each point the topmost enabled clip, "layer"
                telling which)
  row:         {"kind": "clip" | "filler" | "transition" | "timecode" | "effect" | ...,
                "start_fr", "length_fr", ...}; a "clip" row (a cut) also has
                "src_mob_id", "src_slot_id", "src_start_fr", "src_name", "src_mob_kind",
                "src_found", "enabled" (false for a muted clip), "alternates":
                [{"src_mob_id", "src_slot_id", "src_start_fr", "src_name", "length_fr",
                "via"}], "effects", "tape_name", "src_tc", "src_tc_fr", "source_chain",
                "comments", "note", and "essence_choices" when the clip's source holds an
                essence group (other representations of the same material; its choices are
                not alternates); a clip under a speed change, a freeze frame or a time warp
                adds "time_warp" (the effect), "speed" (source frames per frame, 0 for a
                freeze, negative backwards), "src_length_fr" (source frames it shows) and
                "freeze_frame"; a "transition" row has "cut_point" and "cut_fr" (where the
                cut falls on the track)
  A track's rows other than transitions follow each other without gaps or overlaps and
  add up to its length: "start_fr" and "length_fr" are the cut's place and length on the
  timeline. Where the file overlaps clips under a transition, the outgoing clip ends at
  the transition's cut point and the incoming one starts there.
  "src_mob_id" is the MobID the cut names (usually its master clip, the relink key) and
  "src_start_fr" the source frame the cut starts on (the lowest it shows, for one that
  plays backwards), in frames from the start of that source; "source_chain" lists the
  file and tape (or import) sources beneath it, "tape_name" and "src_tc" come from them.
  Frame counts are in the edit units of the track (the composition's for picture tracks).
  MobIDs are SMPTE UMID texts: "urn:smpte:umid:" and eight dot-separated hex groups.
  mob_id_index: every MobID a cut (or an alternate) of the listed compositions names, and
  every master clip of the file, each with {"name", "kind" ("MasterMob", "SourceMob",
  "CompositionMob" or "missing" when the file does not hold it), "found", "cuts" (the
  number of cuts of all listed compositions that name it)}.
  A cut that names a nested composition (a subclip or a nested sequence) is replaced by the
  cuts of that composition over the range it uses ("nested_in" lists the compositions).

  A file that cannot be read as AAF gives {"error": text, "hint": text}.

Exit status: 0 whenever a JSON object was printed, error objects included; 2 on a wrong
command line (an error object is printed too). Standard error: nothing, unless the
interpreter itself fails.

Files from other applications are read leniently: unknown classes are mapped to their
nearest known ancestor through the file's meta-dictionary (or skipped), unknown properties
are ignored, and a damaged part of the tree is reported in "warnings" and skipped. Every
walk over what the file holds is bounded by the file itself: each directory entry is
visited once, a stream cannot claim more bytes than the file has, and nesting, rows and
control points have fixed limits, so a damaged file gets an answer, not a hang.
"""

import bisect
import json
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import aaf_model as am  # noqa: E402


def _import_olefile():
    """python3-olefile; when this interpreter is not Debian's own (a virtual environment
    or another Python on the PATH), the pure-Python module is taken from the system's
    package folder."""
    try:
        import olefile as mod
        return mod
    except ImportError:
        pass
    for folder in ("/usr/lib/python3/dist-packages", "/usr/local/lib/python3/dist-packages",
                   "/usr/share/python3/dist-packages"):
        if os.path.isfile(os.path.join(folder, "olefile", "__init__.py")):
            sys.path.append(folder)
            try:
                import olefile as mod
                return mod
            except ImportError:
                sys.path.remove(folder)
    return None


olefile = _import_olefile()
if olefile is not None:
    # olefile reports oddities of the files it opens through logging; the answer on
    # standard output is all the caller reads.
    import logging
    logging.getLogger("olefile").addHandler(logging.NullHandler())
    logging.getLogger("olefile").propagate = False

MAX_DEPTH = 12
MAXREGSECT = 0xFFFFFFFA  # compound-file sector numbers from here up are markers
MAX_ROWS = 200000
MAX_POINTS = 10000  # control points of one parameter
TYPE_RATIONAL = "03010100-0000-0000-060e-2b3401040101"

# Local ids of the baseline properties this reader uses.
P = {
    "Header.Content": 0x3B03, "Header.Dictionary": 0x3B04, "Header.IdentificationList": 0x3B06,
    "Header.LastModified": 0x3B02,
    "Ident.CompanyName": 0x3C01, "Ident.ProductName": 0x3C02, "Ident.ProductVersionString": 0x3C04,
    "Content.Mobs": 0x1901,
    "Mob.MobID": 0x4401, "Mob.Name": 0x4402, "Mob.Slots": 0x4403, "Mob.UserComments": 0x4406,
    "Mob.UsageCode": 0x4408, "Mob.Attributes": 0x4409,
    "SourceMob.EssenceDescription": 0x4701,
    "Slot.SlotID": 0x4801, "Slot.SlotName": 0x4802, "Slot.Segment": 0x4803, "Slot.PhysicalTrack": 0x4804,
    "Timeline.EditRate": 0x4B01, "Timeline.Origin": 0x4B02, "Event.EditRate": 0x4901,
    "Component.DataDefinition": 0x0201, "Component.Length": 0x0202, "Component.UserComments": 0x0204,
    "Component.Attributes": 0x0205,
    "Sequence.Components": 0x1001,
    "SourceRef.SourceID": 0x1101, "SourceRef.SlotID": 0x1102, "SourceClip.StartTime": 0x1201,
    "Timecode.Start": 0x1501, "Timecode.FPS": 0x1502, "Timecode.Drop": 0x1503,
    "Transition.OperationGroup": 0x1801, "Transition.CutPoint": 0x1802,
    "OpGroup.Operation": 0x0B01, "OpGroup.InputSegments": 0x0B02, "OpGroup.Parameters": 0x0B03,
    "NestedScope.Slots": 0x0C01, "ScopeRef.RelativeScope": 0x0E01, "ScopeRef.RelativeSlot": 0x0E02,
    "Selector.Selected": 0x0F01, "Selector.Alternates": 0x0F02,
    "EssenceGroup.Choices": 0x0501,
    "Pulldown.InputSegment": 0x0D01,
    "Event.Position": 0x0601, "Event.Comment": 0x0602, "DescriptiveMarker.DescribedSlots": 0x6102,
    "TaggedValue.Name": 0x5001, "TaggedValue.Value": 0x5003,
    "Def.Identification": 0x1B01, "Def.Name": 0x1B02,
    "Dict.OperationDefinitions": 0x2603, "Dict.ParameterDefinitions": 0x2604,
    "Dict.DataDefinitions": 0x2605, "OpDef.IsTimeWarp": 0x1E02,
    "Parameter.Definition": 0x4C01, "ConstantValue.Value": 0x4D01, "VaryingValue.PointList": 0x4E02,
    "ControlPoint.Value": 0x1A02, "ControlPoint.Time": 0x1A03,
    "Meta.Identification": 0x0005, "Meta.Name": 0x0006, "Class.ParentClass": 0x0008,
    "Class.Properties": 0x0009, "Property.LocalIdentification": 0x000D,
    "MetaDict.ClassDefinitions": 0x0003,
}
# Operations that change time, by name, for files whose dictionary does not say so.
TIME_WARP_NAMES = {"motion control", "videospeedcontrol", "video speed control", "videorepeat",
                   "video repeat", "audiorepeat", "audio repeat", "timewarp", "time warp",
                   "freeze frame", "speed", "fit to fill", "timewarp effect"}
# Names, in the file's meta-dictionary, of the component attribute lists other editors add.
ATTRIBUTE_LIST_NAMES = ("ComponentAttributeList",)
# Component attributes that mark a clip (or a selector holding it) as muted.
DISABLED_ATTRIBUTES = ("_DISABLE_CLIP_FLAG",)

KIND_OF_DATADEF = {
    "Picture": "V", "LegacyPicture": "V", "Matte": "V", "PictureWithMatte": "V",
    "Sound": "A", "LegacySound": "A",
    "Timecode": "TC", "LegacyTimecode": "TC",
    "Edgecode": "EC", "LegacyEdgecode": "EC",
    "DescriptiveMetadata": "DM",
}
KIND_RANK = {"V": 0, "A": 1, "TC": 2, "EC": 3, "DM": 4, "D": 5}
USAGE_RANK = {"Usage_TopLevel": 0, None: 1, "Usage_LowerLevel": 2, "Usage_SubClip": 3,
              "Usage_AdjustedClip": 4, "Usage_Template": 5}


OUT_OF_MEMORY = "The AAF file is too large or damaged to be read."


class AAFReadError(Exception):
    """The file is not a readable AAF; carries the error and the hint for the page."""

    def __init__(self, error, hint):
        Exception.__init__(self, error)
        self.error, self.hint = error, hint


class Damaged(Exception):
    """A part of the object tree cannot be decoded."""


# --------------------------------------------------------------------------------------
# Stored objects (the AAF structured-storage layer)
# --------------------------------------------------------------------------------------


class StoredObject(object):
    __slots__ = ("file", "path", "clsid", "props", "le", "e")

    def __init__(self, f, path):
        self.file, self.path = f, path
        try:
            clsid = f.clsid(path)
            data = f.stream((path + "/properties") if path else "properties")
        except Exception as ex:
            raise Damaged("object %s cannot be opened: %s" % (path or "root", ex))
        self.clsid = (clsid or "").lower()
        if len(data) < 4 or data[0] not in (0x4C, 0x42):
            raise Damaged("object %s has no valid property index" % (path or "root"))
        self.le = data[0] == 0x4C
        self.e = "<" if self.le else ">"
        n = struct.unpack_from(self.e + "H", data, 2)[0]
        off = 4 + 6 * n
        if off > len(data):
            raise Damaged("object %s has a truncated property index" % (path or "root"))
        self.props = {}
        for i in range(n):
            pid, sf, ln = struct.unpack_from(self.e + "HHH", data, 4 + 6 * i)
            if off + ln > len(data):
                raise Damaged("object %s has truncated property values" % (path or "root"))
            self.props[pid] = (sf, data[off:off + ln])
            off += ln

    # raw access ---------------------------------------------------------------------
    def has(self, pid):
        return pid in self.props

    def raw(self, pid):
        v = self.props.get(pid)
        return None if v is None else v[1]

    def _child(self, name):
        return (self.path + "/" + name) if self.path else name

    def _name(self, pid):
        sf, v = self.props[pid]
        return _utf16(v, self.le)

    def strong(self, pid):
        v = self.props.get(pid)
        if v is None or v[0] != am.SF_STRONG:
            return None
        return self.file.obj(self._child(self._name(pid)))

    def strong_list(self, pid):
        """Elements of a strong-reference vector or set, in stored order (missing or
        damaged elements are skipped with a warning)."""
        v = self.props.get(pid)
        if v is None or v[0] not in (am.SF_STRONG_VECTOR, am.SF_STRONG_SET):
            if v is not None and v[0] == am.SF_STRONG:
                o = self.strong(pid)
                return [o] if o is not None else []
            return []
        name = self._name(pid)
        try:
            idx = self.file.stream(self._child(name + " index"))
        except Exception as ex:
            raise Damaged("collection %s cannot be opened: %s" % (self._child(name), ex))
        e = self.e
        if len(idx) < 12:
            raise Damaged("collection %s has a truncated index" % self._child(name))
        n = struct.unpack_from(e + "I", idx)[0]
        keys = []
        if v[0] == am.SF_STRONG_VECTOR:
            if 12 + 4 * n > len(idx):
                raise Damaged("collection %s has a truncated index" % self._child(name))
            keys = [struct.unpack_from(e + "I", idx, 12 + 4 * i)[0] for i in range(n)]
        else:
            if len(idx) < 15:
                raise Damaged("collection %s has a truncated index" % self._child(name))
            ks = idx[14]
            if 15 + n * (8 + ks) > len(idx):
                raise Damaged("collection %s has a truncated index" % self._child(name))
            keys = [struct.unpack_from(e + "I", idx, 15 + i * (8 + ks))[0] for i in range(n)]
        out = []
        for k in keys:
            path = self._child("%s{%x}" % (name, k))
            try:
                out.append(self.file.obj(path))
            except Damaged as ex:
                self.file.warn(str(ex))
        return out

    def weak_key(self, pid):
        v = self.props.get(pid)
        if v is None or v[0] != am.SF_WEAK or len(v[1]) < 5:
            return None
        return self.file.norm_key(v[1][5:], self.le)

    # typed values -----------------------------------------------------------------
    def text(self, pid):
        v = self.raw(pid)
        return None if v is None else _utf16(v, self.le)

    def int(self, pid, default=None):
        v = self.raw(pid)
        if v is None:
            return default
        fmt = {1: "b", 2: "h", 4: "i", 8: "q"}.get(len(v))
        if fmt is None:
            return default
        return struct.unpack(self.e + fmt, v)[0]

    def uint(self, pid, default=None):
        v = self.raw(pid)
        if v is None:
            return default
        fmt = {1: "B", 2: "H", 4: "I", 8: "Q"}.get(len(v))
        if fmt is None:
            return default
        return struct.unpack(self.e + fmt, v)[0]

    def rational(self, pid):
        v = self.raw(pid)
        if v is None or len(v) != 8:
            return None
        n, d = struct.unpack(self.e + "ii", v)
        return (n, d) if d else None

    def auid(self, pid):
        v = self.raw(pid)
        if v is None or len(v) != 16:
            return None
        return am.auid_text(self.file.norm_key(v, self.le))

    def mobid(self, pid):
        v = self.raw(pid)
        if v is None or len(v) != 32:
            return None
        return self.file.norm_key(v, self.le)

    def timestamp(self, pid):
        v = self.raw(pid)
        if v is None or len(v) != 8:
            return None
        y = struct.unpack(self.e + "h", v[:2])[0]
        mo, d, h, mi, s = v[2], v[3], v[4], v[5], v[6]
        if not (1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and s < 62):
            return None
        return "%04d-%02d-%02dT%02d:%02d:%02d" % (y, mo, d, h, mi, s)


def _utf16(raw, le=True):
    text = bytes(raw).decode("utf-16-le" if le else "utf-16-be", "replace")
    return text.split("\x00", 1)[0]


def _swap_auid(b):
    d1, d2, d3 = struct.unpack(">IHH", b[:8])
    return struct.pack("<IHH", d1, d2, d3) + b[8:16]


def _ole_class():
    """olefile's reader with its duplicate-stream check kept in sets (the stock check scans
    a list per stream, which is quadratic in the number of streams of a large AAF)."""
    class Ole(olefile.OleFileIO):
        def _check_duplicate_stream(self, first_sect, minifat=False):
            seen = self.__dict__.setdefault("_velkora_seen", (set(), set()))
            if minifat:
                used = seen[1]
            else:
                if first_sect in (olefile.DIFSECT, olefile.FATSECT, olefile.ENDOFCHAIN, olefile.FREESECT):
                    return
                used = seen[0]
            if first_sect in used:
                self._raise_defect(olefile.DEFECT_INCORRECT, "Stream referenced twice")
            else:
                used.add(first_sect)
    return Ole


class StoredFile(object):
    def __init__(self, path):
        self.path = path
        try:
            self.ole = _ole_class()(path)
        except AttributeError:  # another olefile version
            self.ole = olefile.OleFileIO(path)
        self.cache = {}
        self.warnings = []
        # Path -> directory entry, built once: looking names up storage by storage is
        # quadratic in the number of siblings (a sequence may hold thousands of cuts).
        # Each directory entry is visited once: in a damaged directory an entry can list an
        # entry above it (often the root) among its children, and the walk must not follow
        # such a loop.
        self.entries = {}
        self.size = os.path.getsize(path)
        visited = {self.ole.root.sid}
        stack = [("", self.ole.root)]
        while stack:
            prefix, node = stack.pop()
            for kid in node.kids:
                if kid.sid in visited:
                    continue
                visited.add(kid.sid)
                path_ = (prefix + "/" + kid.name) if prefix else kid.name
                key = path_.lower()
                if key in self.entries:
                    continue
                self.entries[key] = kid
                if kid.kids:
                    stack.append((path_, kid))

    def cut_short(self):
        """(length of the file, a length its own sector tables call for) when the file is
        shorter than its tables say (cut short while it was copied); None when every sector
        in use lies wholly inside the file. olefile reads a sector past the end of the file
        as a short or missing piece of its stream without failing, so a cut file would
        otherwise read as a good one with the tail of some stream silently gone.

        The sectors in use are those of the directory chain, the mini-FAT chain, the mini
        stream (which holds every small stream) and every stream stored in sectors, as far
        as its declared size reaches. The FAT and DIFAT sectors themselves are read by
        olefile, which fails on a missing one."""
        with open(self.path, "rb") as f:
            hdr = f.read(512)
            size = f.seek(0, os.SEEK_END)
        if len(hdr) < 512:
            return None
        S = 1 << struct.unpack_from("<H", hdr, 30)[0]
        first_dir, = struct.unpack_from("<I", hdr, 48)
        cutoff, first_minifat, n_minifat = struct.unpack_from("<III", hdr, 56)
        fat = self.ole.fat
        whole = size // S - 1  # sectors wholly present after the header sector
        seen = set()
        top = [-1]

        def walk(sect, count):
            # Follows a chain for `count` sectors (to its end when count is None); a sector
            # already walked stops it (chains of a sound file never share sectors).
            steps = len(fat) + 1 if count is None else min(count, len(fat) + 1)
            for _ in range(steps):
                if sect >= MAXREGSECT or sect in seen:
                    return
                seen.add(sect)
                if sect >= whole:
                    top[0] = max(top[0], sect)
                    return
                if sect >= len(fat):
                    return
                sect = fat[sect]

        walk(first_dir, None)
        walk(first_minifat, n_minifat)
        root = self.ole.root
        walk(root.isectStart, (root.size + S - 1) // S)
        for e in self.entries.values():
            if e.entry_type == olefile.STGTY_STREAM and e.size >= cutoff:
                walk(e.isectStart, (e.size + S - 1) // S)
        if top[0] < 0:
            return None
        return size, S * (top[0] + 2)

    def stream(self, path):
        """Bytes of the stream at `path` (case-insensitive)."""
        entry = self.entries.get(path.lower())
        if entry is None:
            raise Damaged("missing stream %s" % path)
        if entry.entry_type != olefile.STGTY_STREAM:
            raise Damaged("%s is not a stream" % path)
        if entry.size > self.size:
            raise Damaged("stream %s claims %d bytes in a file of %d" % (path, entry.size, self.size))
        try:
            return self.ole._open(entry.isectStart, entry.size).read()
        except AttributeError:  # another olefile version: the public (slower) way
            return self.ole.openstream(path).read()

    def clsid(self, path):
        if not path:
            return self.ole.root.clsid
        entry = self.entries.get(path.lower())
        if entry is None:
            raise Damaged("missing storage %s" % path)
        return entry.clsid

    def warn(self, text):
        if len(self.warnings) < 200 and text not in self.warnings:
            self.warnings.append(text)

    def obj(self, path):
        o = self.cache.get(path)
        if o is None:
            o = StoredObject(self, path)
            self.cache[path] = o
        return o

    @staticmethod
    def norm_key(b, le):
        """Keys (AUIDs, MobIDs) of a big-endian object to the little-endian stored form."""
        b = bytes(b)
        if le:
            return b
        if len(b) == 16:
            return _swap_auid(b)
        if len(b) == 32:
            return b[:16] + _swap_auid(b[16:])
        return b


# --------------------------------------------------------------------------------------
# The AAF object model on top
# --------------------------------------------------------------------------------------


class Reader(object):
    def __init__(self, path):
        self.path = path
        self.meta = am.model()
        try:
            self.sf = StoredFile(path)
        except Exception as ex:
            raise AAFReadError(
                "The AAF file is incomplete or damaged: %s cannot be opened as a "
                "structured-storage file (%s)." % (os.path.basename(path), _short(ex)),
                "The file may have been cut short while it was copied or downloaded. Export "
                "the AAF again, copy it completely and import the new file.")
        try:
            cut = self.sf.cut_short()
        except (AttributeError, OSError):  # another olefile version, or the file went away
            cut = None
        if cut is not None:
            self.close()
            raise AAFReadError(
                "The AAF file is incomplete or damaged: %s is %d bytes long, but its sector "
                "tables use data past its end (to byte %d at least)."
                % ((os.path.basename(path),) + cut),
                "The file may have been cut short while it was copied or downloaded. Export "
                "the AAF again, copy it completely and import the new file.")
        try:
            self._open()
        except AAFReadError:
            self.close()
            raise

    def close(self):
        try:
            self.sf.ole.close()
        except Exception:
            pass

    def _open(self):
        path = self.path
        try:
            self.root = self.sf.obj("")
            self.header = self.root.strong(am.PID_ROOT_HEADER)
            if self.header is None:
                raise Damaged("no header")
            self.content = self.header.strong(P["Header.Content"])
            if self.content is None:
                raise Damaged("no content storage")
        except Damaged as ex:
            if (self.sf.ole.root.clsid or "").lower() == am.ROOT_CLASS_AUID:
                raise AAFReadError(
                    "The AAF file is damaged: %s is marked as AAF, but its header cannot be "
                    "read (%s)." % (os.path.basename(path), ex),
                    "Export the AAF again, copy it completely and import the new file.")
            raise AAFReadError(
                "Not an AAF file: %s is a compound file but holds no AAF header (%s)."
                % (os.path.basename(path), ex),
                "This looks like another kind of compound file (an Office document, for "
                "example). Export an AAF from the editor and choose that file.")
        self.class_cache = {}
        self.isa_cache = {}
        self.mob_cache = {}
        self.file_parents = {}
        self.file_class_names = {}
        self.attribute_pids = [P["Component.Attributes"]]
        self._read_file_metadictionary()
        self.defs = {}
        self.time_warps = set()
        self._read_dictionary()
        self.mobs = {}
        self.slot_cache = {}

    @property
    def warnings(self):
        return self.sf.warnings

    def warn(self, text):
        self.sf.warn(text)

    # classes ------------------------------------------------------------------------
    def _read_file_metadictionary(self):
        try:
            md = self.root.strong(am.PID_ROOT_METADICTIONARY)
            if md is None:
                return
            for cd in md.strong_list(P["MetaDict.ClassDefinitions"]):
                a = cd.auid(P["Meta.Identification"])
                parent = cd.weak_key(P["Class.ParentClass"])
                if a:
                    self.file_class_names[a] = cd.text(P["Meta.Name"]) or a
                    if parent is not None and len(parent) == 16:
                        self.file_parents[a] = am.auid_text(parent)
                if not cd.has(P["Class.Properties"]):
                    continue
                for pd in cd.strong_list(P["Class.Properties"]):
                    pid = pd.uint(P["Property.LocalIdentification"])
                    if pid is not None and pd.text(P["Meta.Name"]) in ATTRIBUTE_LIST_NAMES \
                            and pid not in self.attribute_pids:
                        self.attribute_pids.append(pid)
        except Exception as ex:
            self.warn("meta-dictionary not read: %s" % _short(ex))

    def class_of(self, obj):
        """The nearest baseline ClassDef of a stored object (None when unknown)."""
        a = obj.clsid
        if a in self.class_cache:
            return self.class_cache[a]
        c, seen, cur = None, set(), a
        while cur and cur not in seen:
            seen.add(cur)
            c = self.meta.classes.get(cur)
            if c is not None:
                break
            cur = self.file_parents.get(cur)
        self.class_cache[a] = c
        if c is None:
            self.warn("unknown class %s skipped" % self.file_class_names.get(a, a))
        elif c.auid != a:
            self.warn("class %s read as %s" % (self.file_class_names.get(a, a), c.name))
        return c

    def is_a(self, obj, name):
        key = (obj.clsid, name)
        v = self.isa_cache.get(key)
        if v is None:
            c = self.class_of(obj)
            v = self.isa_cache[key] = c is not None and c.is_a(name)
        return v

    def cname(self, obj):
        c = self.class_of(obj)
        return c.name if c is not None else None

    # dictionary ---------------------------------------------------------------------
    def _read_dictionary(self):
        try:
            d = self.header.strong(P["Header.Dictionary"])
            if d is None:
                return
            for pid in (P["Dict.DataDefinitions"], P["Dict.OperationDefinitions"],
                        P["Dict.ParameterDefinitions"]):
                for o in d.strong_list(pid):
                    a = o.auid(P["Def.Identification"])
                    if a:
                        self.defs[a] = o.text(P["Def.Name"]) or ""
                        if pid == P["Dict.OperationDefinitions"] and o.uint(P["OpDef.IsTimeWarp"]):
                            self.time_warps.add(a)
        except Exception as ex:
            self.warn("dictionary not read: %s" % _short(ex))

    def datadef(self, obj):
        """(name, kind) of a component's data definition."""
        k = obj.weak_key(P["Component.DataDefinition"])
        if k is None or len(k) != 16:
            return ("", "D")
        a = am.auid_text(k)
        for n, v in am.DATADEF.items():
            if v == a:
                return (n, KIND_OF_DATADEF.get(n, "D"))
        name = self.defs.get(a, a)
        by_name = {"picture": "V", "video": "V", "sound": "A", "audio": "A",
                   "timecode": "TC", "edgecode": "EC", "descriptive metadata": "DM"}
        return (name, by_name.get(name.strip().lower(), "D"))

    def opname(self, opgroup):
        k = opgroup.weak_key(P["OpGroup.Operation"])
        if k is None or len(k) != 16:
            return ""
        a = am.auid_text(k)
        return self.defs.get(a) or a

    def is_time_warp(self, opgroup):
        k = opgroup.weak_key(P["OpGroup.Operation"])
        if k is None or len(k) != 16:
            return False
        a = am.auid_text(k)
        return a in self.time_warps or self.defs.get(a, "").strip().lower() in TIME_WARP_NAMES

    def attributes(self, obj):
        """The component attributes of `obj` (name -> value), from the baseline list and
        from the lists other editors declare in their meta-dictionary."""
        out = {}
        for pid in self.attribute_pids:
            if obj.has(pid):
                out.update(self.comments(obj, pid))
        return out

    def is_disabled(self, obj):
        a = self.attributes(obj)
        return any(_number(a.get(k)) for k in DISABLED_ATTRIBUTES)

    def parameters(self, opgroup):
        """name -> (constant value, or the control points [(time, value)] of a varying one),
        numbers only (integers and rationals); others are left out."""
        out = {}
        for p in opgroup.strong_list(P["OpGroup.Parameters"]):
            name = self.defs.get(p.auid(P["Parameter.Definition"]) or "", "")
            if not name:
                continue
            if p.has(P["ConstantValue.Value"]):
                v = _number(_indirect(p.raw(P["ConstantValue.Value"]), p.le))
                if v is not None:
                    out[name] = v
            elif p.has(P["VaryingValue.PointList"]):
                points = []
                for cp in p.strong_list(P["VaryingValue.PointList"])[:MAX_POINTS]:
                    t = cp.rational(P["ControlPoint.Time"])
                    v = _number(_indirect(cp.raw(P["ControlPoint.Value"]), cp.le))
                    if t is not None and v is not None:
                        points.append((t[0] / float(t[1]), v))
                if points:
                    out[name] = sorted(points)
        return out

    def warp(self, opgroup, length, input_length):
        """How a time-warping operation maps its timeline onto its input: control points
        [(timeline frame, input frame)], linear between points and beyond the ends.

        An offset map is taken first (timeline frame to input frame; its times count in
        edit units when the map says so by name or by its values, else as a fraction of
        the operation's length), then a speed ratio (output length over input length;
        0 holds one frame), else the two lengths."""
        length = max(0, length or 0)
        params = self.parameters(opgroup)
        for name, v in sorted(params.items()):
            if "OFFSET_MAP" not in name.upper() or not isinstance(v, list):
                continue
            in_units = "SPEED_OFFSET" in name.upper() or max(t for t, _ in v) > 1.0
            return [(t if in_units else t * length, x) for t, x in v]
        ratio = params.get("SpeedRatio")
        if isinstance(ratio, list):
            ratio = ratio[0][1]
        if ratio == 0:
            return [(0.0, 0.0)]
        if ratio is not None:
            speed = 1.0 / ratio
        elif length:
            speed = float(input_length or 0) / length
        else:
            speed = 1.0
        if speed < 0:
            last = max(0, (input_length or 1) - 1)
            return [(0.0, float(last)), (float(length), last + speed * length)]
        return [(0.0, 0.0), (float(length), speed * length)]

    # mobs ---------------------------------------------------------------------------
    def load_mobs(self):
        try:
            mobs = self.content.strong_list(P["Content.Mobs"])
        except Damaged as ex:
            raise AAFReadError(
                "The AAF file is damaged: its list of clips and sequences cannot be read (%s)." % ex,
                "Export the AAF again and copy it completely before importing it.")
        order = []
        for m in mobs:
            try:
                if not self.is_a(m, "Mob"):
                    continue
                mid = m.mobid(P["Mob.MobID"])
                if mid is None:
                    self.warn("a mob without MobID was skipped")
                    continue
                self.mobs[mid] = m
                order.append(m)
            except Exception as ex:
                self.warn("a mob was skipped: %s" % _short(ex))
        return order

    def slot(self, mob, slot_id):
        key = (mob.path, slot_id)
        if key in self.slot_cache:
            return self.slot_cache[key]
        found = None
        try:
            for s in mob.strong_list(P["Mob.Slots"]):
                if s.uint(P["Slot.SlotID"]) == slot_id:
                    found = s
                    break
        except Damaged as ex:
            self.warn(str(ex))
        self.slot_cache[key] = found
        return found

    def slot_rate(self, slot):
        r = slot.rational(P["Timeline.EditRate"]) or slot.rational(P["Event.EditRate"])
        return r if r and r[0] > 0 and r[1] > 0 else None

    def comments(self, obj, pid):
        key = ("comments", obj.path, pid)
        if key not in self.mob_cache:
            self.mob_cache[key] = self._comments(obj, pid)
        return dict(self.mob_cache[key])

    def _comments(self, obj, pid):
        out = {}
        try:
            for tv in obj.strong_list(pid):
                name = tv.text(P["TaggedValue.Name"])
                if name is None:
                    continue
                out[name] = _indirect(tv.raw(P["TaggedValue.Value"]), tv.le)
        except Exception as ex:
            self.warn("comments not read: %s" % _short(ex))
        return out

    def mob_kind(self, mob):
        key = ("kind", mob.path)
        if key not in self.mob_cache:
            self.mob_cache[key] = self._mob_kind(mob)
        return self.mob_cache[key]

    def _mob_kind(self, mob):
        c = self.class_of(mob)
        if c is None:
            return "Mob"
        for n in ("CompositionMob", "MasterMob", "SourceMob"):
            if c.is_a(n):
                return n
        return c.name

    def descriptor_name(self, mob):
        key = ("descriptor", mob.path)
        if key not in self.mob_cache:
            self.mob_cache[key] = self._descriptor_name(mob)
        return self.mob_cache[key]

    def _descriptor_name(self, mob):
        try:
            d = mob.strong(P["SourceMob.EssenceDescription"])
            if d is not None:
                return self.cname(d) or ""
        except Damaged:
            pass
        return ""

    # segments -----------------------------------------------------------------------
    def length(self, comp):
        return comp.int(P["Component.Length"])

    def component_at(self, seg, pos, depth=0):
        """The leaf component of `seg` covering `pos` and its position: (component, start)."""
        if depth > MAX_DEPTH or seg is None:
            return None, 0
        name = self.cname(seg)
        if name == "Sequence":
            p = 0
            for c in seg.strong_list(P["Sequence.Components"]):
                if self.is_a(c, "Transition"):
                    p -= self.length(c) or 0
                    continue
                n = self.length(c) or 0
                if p <= pos < p + n:
                    inner, start = self.component_at(c, pos - p, depth + 1)
                    return inner, p + start
                p += n
            return None, 0
        if name == "EssenceGroup":
            choices = seg.strong_list(P["EssenceGroup.Choices"])
            return self.component_at(choices[0], pos, depth + 1) if choices else (None, 0)
        if name == "Selector":
            return self.component_at(seg.strong(P["Selector.Selected"]), pos, depth + 1)
        if name == "NestedScope":
            slots = seg.strong_list(P["NestedScope.Slots"])
            return self.component_at(slots[-1], pos, depth + 1) if slots else (None, 0)
        if name == "OperationGroup":
            inputs = seg.strong_list(P["OpGroup.InputSegments"])
            return self.component_at(inputs[0], pos, depth + 1) if inputs else (seg, 0)
        if name == "Pulldown":
            return self.component_at(seg.strong(P["Pulldown.InputSegment"]), pos, depth + 1)
        return seg, 0

    def essence_choices(self, mob, slot_id):
        """The sources of an essence group that a mob's slot holds (other representations
        of the same material, such as several resolutions), when it holds one."""
        slot = self.slot(mob, slot_id)
        seg = slot.strong(P["Slot.Segment"]) if slot is not None else None
        if seg is None or self.cname(seg) != "EssenceGroup":
            return []
        out = []
        for c in seg.strong_list(P["EssenceGroup.Choices"]):
            leaf, _start = self.component_at(c, 0)
            if leaf is None or not self.is_a(leaf, "SourceClip"):
                continue
            mid = leaf.mobid(P["SourceRef.SourceID"])
            if mid is None or mid == am.NULL_MOBID:
                continue
            target = self.mobs.get(mid)
            out.append({"src_mob_id": am.mobid_to_urn(mid),
                        "src_name": (target.text(P["Mob.Name"]) or "") if target is not None else "",
                        "descriptor": self.descriptor_name(target) if target is not None else ""})
        return out if len(out) > 1 else []

    def timecode_in(self, mob):
        """(segment, slot rate) of a mob's first timecode slot, or (None, None)."""
        key = ("timecode", mob.path)
        if key not in self.mob_cache:
            self.mob_cache[key] = self._timecode_in(mob)
        return self.mob_cache[key]

    def _timecode_in(self, mob):
        try:
            for s in mob.strong_list(P["Mob.Slots"]):
                seg = s.strong(P["Slot.Segment"])
                if seg is None:
                    continue
                tc, _start = self.component_at(seg, 0)
                if tc is not None and self.is_a(tc, "Timecode"):
                    return seg, self.slot_rate(s)
        except Damaged as ex:
            self.warn(str(ex))
        return None, None

    def source_chain(self, mobid, slot_id, offset, rate):
        """Follows a source reference down its chain of source mobs (master clip, file
        source, tape or import source). Returns the hops and the source timecode."""
        hops, tc = [], None
        seen = set()
        while mobid is not None and len(hops) < MAX_DEPTH:
            if mobid == am.NULL_MOBID or (mobid, slot_id) in seen:
                break
            seen.add((mobid, slot_id))
            mob = self.mobs.get(mobid)
            if mob is None:
                break
            slot = self.slot(mob, slot_id)
            srate = self.slot_rate(slot) if slot is not None else None
            if srate and rate and srate != rate:
                offset = int(round(offset * srate[0] * rate[1] / float(srate[1] * rate[0])))
            if srate:
                rate = srate
            kind = self.mob_kind(mob)
            hop = {"mob_id": am.mobid_to_urn(mobid), "name": mob.text(P["Mob.Name"]) or "",
                   "kind": kind, "slot_id": slot_id, "start_fr": offset,
                   "descriptor": self.descriptor_name(mob) if kind == "SourceMob" else ""}
            hops.append(hop)
            tcseg, tcrate = self.timecode_in(mob)
            if tcseg is not None:
                off = offset
                if tcrate and rate and tcrate != rate:
                    off = int(round(offset * tcrate[0] * rate[1] / float(tcrate[1] * rate[0])))
                tcc, tcstart = self.component_at(tcseg, off)
                if tcc is None or not self.is_a(tcc, "Timecode"):
                    tcc, tcstart = self.component_at(tcseg, 0)
                fps = tcc.uint(P["Timecode.FPS"]) or 0
                drop = bool(tcc.uint(P["Timecode.Drop"]) or 0)
                tc = {"frames": (tcc.int(P["Timecode.Start"]) or 0) + off - tcstart,
                      "fps": fps, "drop": drop}
            if slot is None:
                break
            seg = slot.strong(P["Slot.Segment"])
            comp, cstart = self.component_at(seg, offset)
            if comp is None or not self.is_a(comp, "SourceClip"):
                break
            nxt = comp.mobid(P["SourceRef.SourceID"])
            if nxt is None or nxt == am.NULL_MOBID:
                break
            slot_id = comp.uint(P["SourceRef.SlotID"]) or 0
            offset = (comp.int(P["SourceClip.StartTime"]) or 0) + (offset - cstart)
            mobid = nxt
        return hops, tc


def _indirect(raw, le=True):
    """Value of an indirect-typed property (a TaggedValue's value)."""
    if raw is None or len(raw) < 17:
        return None
    order = "<" if raw[0] == 0x4C else ">"
    t = raw[1:17]
    if order == ">":
        t = _swap_auid(t)
    type_auid = am.auid_text(t)
    v = raw[17:]
    if type_auid == am.TYPE_STRING:
        return _utf16(v, order == "<")
    ints = {"01010100": "B", "01010200": "H", "01010300": "I", "01010400": "Q",
            "01010500": "b", "01010600": "h", "01010700": "i", "01010800": "q"}
    fmt = ints.get(type_auid[:8]) if type_auid.endswith("-0000-0000-060e-2b3401040101") else None
    if fmt and struct.calcsize(fmt) == len(v):
        return struct.unpack(order + fmt, v)[0]
    if type_auid == TYPE_RATIONAL and len(v) == 8:
        return struct.unpack(order + "ii", v)
    return v.hex()


def _number(v):
    """A number read from an attribute or a parameter (rationals as fractions), else None."""
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, (int, float)):
        return v if v == v and abs(v) != float("inf") else None
    if isinstance(v, tuple) and len(v) == 2 and v[1]:
        return v[0] / float(v[1])
    return None


def _short(ex):
    s = str(ex) or type(ex).__name__
    return s if len(s) < 300 else s[:300] + "..."


def format_tc(frames, fps, drop=False):
    """HH:MM:SS:FF of a frame count (';' before the frames of drop-frame timecode), on a
    24-hour clock."""
    if not fps or fps <= 0:
        return None
    f = int(frames)
    neg = f < 0
    f = abs(f)
    if drop and fps in (30, 60):
        d = 2 if fps == 30 else 4
        per10 = fps * 600 - d * 9
        per1 = fps * 60 - d
        tens, rem = divmod(f, per10)
        if rem < d:
            extra = 0
        else:
            extra = d * ((rem - d) // per1)
        f = f + d * 9 * tens + extra
    ff = f % fps
    s = f // fps
    text = "%02d:%02d:%02d%s%02d" % ((s // 3600) % 24, (s // 60) % 60, s % 60, ";" if drop else ":", ff)
    return ("-" + text) if neg else text


# --------------------------------------------------------------------------------------
# The timeline
# --------------------------------------------------------------------------------------


def _at(points, t):
    """The value at `t` of a line through control points [(t, value)] sorted by t, straight
    beyond the first and the last."""
    if len(points) == 1:
        return points[0][1]
    i = min(max(bisect.bisect_right(points, (t, float("inf"))), 1), len(points) - 1)
    (t0, x0), (t1, x1) = points[i - 1], points[i]
    if t1 == t0:
        return x1 if t >= t1 else x0
    return x0 + (x1 - x0) * (t - t0) / (t1 - t0)


def _apply_warp(row):
    """Sets a warped clip's source fields from its warp: the first source frame it shows
    (the lowest, when it plays backwards), how many source frames it covers and its speed."""
    base, points = row["_warp"]
    n = row["length_fr"]
    last = max(0, n - 1)
    xs = [_at(points, 0), _at(points, last)] + [x for t, x in points if 0 < t < last]
    lo = int(math.floor(min(xs) + 1e-6))
    hi = int(math.floor(max(xs) + 1e-6))
    row["src_start_fr"] = base + lo
    row["src_length_fr"] = hi - lo + 1
    row["speed"] = round((_at(points, n) - _at(points, 0)) / n, 6) if n else 0.0
    row["freeze_frame"] = hi == lo and n > 1


def _cut(row, a, b):
    """A copy of `row` covering only [a, b) of its span. The source in point of a clip (and
    its source timecode) moves with the frames cut off its head."""
    head = a - row["start_fr"]
    row = dict(row, start_fr=a, length_fr=b - a)
    if row.get("kind") != "clip":
        return row
    before = row.get("src_start_fr") or 0
    if "_warp" in row:
        base, points = row["_warp"]
        row["_warp"] = (base, [(t - head, x) for t, x in points])
        _apply_warp(row)
    else:
        row["src_start_fr"] = before + head
    moved = row["src_start_fr"] - before
    if moved and row.get("src_tc_fr") is not None:
        row["src_tc_fr"] += moved
        if row.get("_tc"):
            row["src_tc"] = format_tc(row["src_tc_fr"], *row["_tc"])
    return row


def _window(rows, lo, hi):
    """The rows cut to the span [lo, hi) (rows of no length are kept when they lie in it)."""
    out = []
    for row in rows:
        s, n = row.get("start_fr", 0), row.get("length_fr", 0) or 0
        a, b = max(s, lo), min(s + n, hi)
        if b > a:
            out.append(row if (a, b) == (s, s + n) else _cut(row, a, b))
        elif n == 0 and (lo <= s < hi or s == lo == hi):
            out.append(row)
    return out


def _rescale(rows, pos, k):
    """Copies of rows placed from `pos`, their spans stretched by `k` (ends rounded, so that
    rows that tiled still tile)."""
    out = []
    for row in rows:
        a = pos + int(round((row["start_fr"] - pos) * k))
        b = pos + int(round((row["start_fr"] + row["length_fr"] - pos) * k))
        out.append(dict(row, start_fr=a, length_fr=max(0, b - a)))
    return out


def _composite(layers, lo, hi):
    """What layered rows show over [lo, hi): at each point the topmost layer's enabled clip,
    else a gap; consecutive pieces of one clip stay one row, marked with its layer."""
    if hi <= lo:
        return []
    bounds = {lo, hi}
    starts = []
    for rows in layers:
        spans = sorted((x["start_fr"], x["start_fr"] + x["length_fr"], i)
                       for i, x in enumerate(rows) if x.get("length_fr", 0) > 0)
        starts.append(spans)
        for a, b, _i in spans:
            bounds.update(v for v in (a, b) if lo < v < hi)
    bounds = sorted(bounds)
    pieces = []  # [layer, row index, first frame, end]
    for a, b in zip(bounds, bounds[1:]):
        pick = None
        for li in range(len(layers) - 1, -1, -1):
            spans = starts[li]
            k = bisect.bisect_right(spans, (a, float("inf"), 0)) - 1
            if k < 0 or not spans[k][0] <= a < spans[k][1]:
                continue
            row = layers[li][spans[k][2]]
            if row.get("kind") == "clip" and row.get("enabled", True):
                pick = (li, spans[k][2])
                break
        if pieces and pieces[-1][:2] == list(pick or (None, None)) and pieces[-1][3] == a:
            pieces[-1][3] = b
        else:
            pieces.append(list(pick or (None, None)) + [a, b])
    out = []
    for li, i, a, b in pieces:
        if li is None:
            out.append({"kind": "filler", "start_fr": a, "length_fr": b - a})
            continue
        row = layers[li][i]
        row = _cut(row, a, b) if (a, b) != (row["start_fr"], row["start_fr"] + row["length_fr"]) else dict(row)
        row["layer"] = li + 1
        out.append(row)
    return out


class Timeline(object):
    def __init__(self, reader):
        self.r = reader
        self.mob_uses = {}
        self.rows = 0

    def walk(self, seg, pos, rate, out, ctx, depth=0):
        """Appends the rows of segment `seg`, placed at `pos`, to `out`."""
        r = self.r
        if seg is None:
            return
        if depth > MAX_DEPTH:
            r.warn("segments nested too deeply; the rest was skipped")
            return
        if self.rows > MAX_ROWS:
            r.warn("the file holds more than %d components; the rest was skipped" % MAX_ROWS)
            return
        try:
            name = r.cname(seg)
            length = r.length(seg)
            if name == "Sequence":
                self.sequence(seg, pos, rate, out, ctx, depth)
            elif name == "SourceClip":
                self.clip(seg, pos, length, rate, out, ctx, depth)
            elif name == "Filler":
                self.add(out, {"kind": "filler", "start_fr": pos, "length_fr": length or 0})
            elif name == "OperationGroup":
                self.operation(seg, pos, length, rate, out, ctx, depth)
            elif name == "Selector":
                alts = seg.strong_list(P["Selector.Alternates"])
                self.choice(seg.strong(P["Selector.Selected"]), alts, "selector",
                            pos, length, rate, out, ctx, depth, muted=r.is_disabled(seg))
            elif name == "EssenceGroup":
                choices = seg.strong_list(P["EssenceGroup.Choices"])
                if choices:
                    self.choice(choices[0], choices[1:], "essence_group", pos, length, rate,
                                out, ctx, depth)
            elif name == "NestedScope":
                seen, _layers = self.scope(seg, pos, length, rate, ctx, depth)
                out.extend(seen)
            elif name == "Pulldown":
                # The input counts in the frames of another rate; its rows are spread over
                # the pulldown's own length.
                inp = seg.strong(P["Pulldown.InputSegment"])
                rows = []
                self.walk(inp, pos, rate, rows, ctx, depth + 1)
                inner = r.length(inp) if inp is not None else None
                if length is not None and inner and inner > 0 and inner != length:
                    rows = _rescale(rows, pos, length / float(inner))
                out.extend(rows)
            elif name == "Timecode":
                fps = seg.uint(P["Timecode.FPS"]) or 0
                drop = bool(seg.uint(P["Timecode.Drop"]) or 0)
                start = seg.int(P["Timecode.Start"]) or 0
                self.add(out, {"kind": "timecode", "start_fr": pos, "length_fr": length or 0,
                               "tc_start_fr": start, "tc_fps": fps, "drop": drop,
                               "tc": format_tc(start, fps, drop)})
            elif name == "ScopeReference":
                self.add(out, {"kind": "scope_reference", "start_fr": pos, "length_fr": length or 0,
                               "relative_scope": seg.uint(P["ScopeRef.RelativeScope"]),
                               "relative_slot": seg.uint(P["ScopeRef.RelativeSlot"])})
            elif name is None:
                self.add(out, {"kind": "unknown", "start_fr": pos, "length_fr": length or 0})
            else:
                self.add(out, {"kind": _snake(name), "start_fr": pos, "length_fr": length or 0})
        except Exception as ex:  # a damaged or unexpected component: skipped, reported
            r.warn(str(ex) if isinstance(ex, Damaged) else "a component was skipped: %s" % _short(ex))
            self.add(out, {"kind": "unreadable", "start_fr": pos, "length_fr": 0})

    def add(self, out, row):
        self.rows += 1
        out.append(row)

    def sequence(self, seg, pos, rate, out, ctx, depth):
        """The rows of a sequence laid end to end. A transition overlaps the components on
        either side of it in the file; on the timeline the outgoing one ends at the
        transition's cut point and the incoming one starts there, so each component is cut
        to that span (a cut head moves the clip's source in point with it)."""
        r = self.r
        parts = []  # [rows, first frame, end] of each component, or a transition row
        p = pos
        head = None  # where the component after a transition starts
        for c in seg.strong_list(P["Sequence.Components"]):
            if self.rows > MAX_ROWS:
                break
            if r.cname(c) == "Transition":
                n = max(0, r.length(c) or 0)
                p -= n
                cut = c.int(P["Transition.CutPoint"])
                at = p + min(max(cut if cut is not None else n // 2, 0), n)
                row = {"kind": "transition", "start_fr": p, "length_fr": n, "cut_point": cut,
                       "cut_fr": at}
                og = c.strong(P["Transition.OperationGroup"])
                if og is not None:
                    row["effect"] = r.opname(og)
                if parts and isinstance(parts[-1], list):
                    parts[-1][2] = max(parts[-1][1], min(parts[-1][2], at))
                head = at
                self.rows += 1
                parts.append(row)
                continue
            n = r.length(c) or 0
            rows = []
            self.walk(c, p, rate, rows, ctx, depth + 1)
            lo = p if head is None else min(max(p, head), p + max(n, 0))
            parts.append([rows, lo, p + n])
            head = None
            p += n
        for part in parts:
            if isinstance(part, list):
                out.extend(_window(part[0], part[1], part[2]))
            else:
                out.append(part)

    def scope(self, seg, pos, length, rate, ctx, depth):
        """(what the scope shows, the rows of each of its layers, bottom first). At each
        point the picture is the topmost layer holding an enabled clip there; a layer that
        shows the one below (a scope reference), a gap, or a muted clip lets the layers
        below show through."""
        layers = []
        for sl in seg.strong_list(P["NestedScope.Slots"]):
            rows = []
            self.walk(sl, pos, rate, rows, ctx, depth + 1)
            layers.append(rows)
        if not layers:
            return [], []
        if len(layers) == 1:
            return layers[0], layers
        end = pos + length if length is not None else max(
            [x["start_fr"] + x["length_fr"] for rows in layers for x in rows] or [pos])
        return _composite(layers, pos, end), layers

    def clip(self, sc, pos, length, rate, out, ctx, depth):
        r = self.r
        src = sc.mobid(P["SourceRef.SourceID"])
        slot_id = sc.uint(P["SourceRef.SlotID"]) or 0
        start = sc.int(P["SourceClip.StartTime"]) or 0
        length = length or 0
        if src is None or src == am.NULL_MOBID:
            self.add(out, {"kind": "empty_clip", "start_fr": pos, "length_fr": length})
            return
        mob = r.mobs.get(src)
        if mob is not None and r.mob_kind(mob) == "CompositionMob" and depth < MAX_DEPTH \
                and src not in ctx.get("nesting", ()):
            nested = self.through_composition(mob, src, slot_id, start, length, pos, rate, ctx, depth)
            if nested is not None:
                out.extend(nested)
                return
        row = self.clip_row(src, slot_id, start, pos, length, rate, ctx)
        comments = r.comments(sc, P["Component.UserComments"])
        if comments:
            row["comments"].update(comments)
        self.add(out, row)

    def clip_row(self, src, slot_id, start, pos, length, rate, ctx):
        r = self.r
        mob = r.mobs.get(src)
        urn = am.mobid_to_urn(src)
        row = {"kind": "clip", "start_fr": pos, "length_fr": length, "src_mob_id": urn,
               "src_slot_id": slot_id, "src_start_fr": start,
               "src_name": (mob.text(P["Mob.Name"]) or "") if mob is not None else "",
               "src_mob_kind": r.mob_kind(mob) if mob is not None else "missing",
               "src_found": mob is not None, "enabled": True, "alternates": [],
               "effects": list(ctx.get("effects", ())), "tape_name": "", "src_tc": None,
               "src_tc_fr": None, "source_chain": [], "comments": {}}
        if ctx.get("nesting"):
            row["nested_in"] = [am.mobid_to_urn(m) for m in ctx["nesting"]]
        self.mob_uses[urn] = self.mob_uses.get(urn, 0) + 1
        if mob is None:
            return row
        try:
            hops, tc = r.source_chain(src, slot_id, start, rate)
            row["source_chain"] = hops[1:]
            for h in hops[1:]:
                if h["kind"] == "SourceMob" and h["descriptor"] in (
                        "TapeDescriptor", "ImportDescriptor", "PhysicalDescriptor", "FilmDescriptor",
                        "RecordingDescriptor", "BWFImportDescriptor"):
                    row["tape_name"] = h["name"]
                    break
            if tc is not None and tc["fps"]:
                row["src_tc_fr"] = tc["frames"]
                row["src_tc"] = format_tc(tc["frames"], tc["fps"], tc["drop"])
                row["_tc"] = (tc["fps"], tc["drop"])
            row["comments"] = r.comments(mob, P["Mob.UserComments"])
            choices = r.essence_choices(mob, slot_id)
            if choices:
                row["essence_choices"] = choices
        except Damaged as ex:
            r.warn(str(ex))
        return row

    def through_composition(self, mob, src, slot_id, start, length, pos, rate, ctx, depth):
        """Rows of a nested composition (a nested sequence or a subclip) over the range the
        clip uses, placed on the outer track; None when it cannot be resolved."""
        r = self.r
        slot = r.slot(mob, slot_id)
        if slot is None:
            return None
        srate = r.slot_rate(slot) or rate
        scale = 1.0
        if srate and rate and srate != rate:
            scale = srate[0] * rate[1] / float(srate[1] * rate[0])
        inner = []
        sub = dict(ctx)
        sub["nesting"] = tuple(ctx.get("nesting", ())) + (src,)
        self.walk(slot.strong(P["Slot.Segment"]), 0, srate, inner, sub, depth + 1)
        lo = int(round(start * scale))
        hi = int(round((start + length) * scale))
        out = []
        for row in _window(inner, lo, hi):
            a, b = row["start_fr"], row["start_fr"] + row["length_fr"]
            row = dict(row)
            # Ends rounded, not lengths, so that the rows still tile the outer span.
            row["start_fr"] = pos + int(round((a - lo) / scale))
            row["length_fr"] = pos + int(round((b - lo) / scale)) - row["start_fr"]
            out.append(row)
        if not any(x.get("kind") == "clip" for x in out):
            return None
        return out

    def operation(self, og, pos, length, rate, out, ctx, depth):
        """The rows of an effect's first input that holds a clip, over the effect's span.
        A time-warping effect (a speed change, a freeze frame, a time warp) shows its
        input's source over its own length: the clip row gets that length, with the source
        frames it covers ("speed" source frames per timeline frame, "src_length_fr")."""
        r = self.r
        effect = r.opname(og)
        sub = dict(ctx)
        sub["effects"] = tuple(ctx.get("effects", ())) + (effect,)
        inputs = og.strong_list(P["OpGroup.InputSegments"])
        for inp in inputs:
            rows = []
            self.walk(inp, pos, rate, rows, sub, depth + 1)
            if not any(x.get("kind") == "clip" for x in rows):
                continue
            if length is None:
                out.extend(rows)
                return
            if r.is_time_warp(og) or any(k == "SpeedRatio" or "OFFSET_MAP" in k.upper()
                                         for k in r.parameters(og)):
                rows = self.warped(og, rows, pos, length, r.length(inp), effect)
            out.extend(_window(rows, pos, pos + length))
            return
        self.add(out, {"kind": "effect", "start_fr": pos, "length_fr": length or 0, "effect": effect})

    def warped(self, og, rows, pos, length, input_length, effect):
        clips = [x for x in rows if x.get("kind") == "clip"]
        if input_length is None:
            input_length = max(x["start_fr"] + x["length_fr"] for x in rows) - pos
        if len(clips) == 1:
            row = dict(clips[0])
            # The source frame shown at input frame x of the effect.
            base = (row.get("src_start_fr") or 0) - (row["start_fr"] - pos)
            row["start_fr"], row["length_fr"] = pos, max(0, length)
            row["_warp"] = (base, self.r.warp(og, length, input_length))
            row["time_warp"] = effect
            _apply_warp(row)
            return [row]
        # Several pieces in one warped input: each keeps its share of the effect's length.
        k = length / float(input_length) if input_length > 0 else 1.0
        out = _rescale(rows, pos, k)
        for row in out:
            if row.get("kind") == "clip" and row["length_fr"]:
                row["_warp"] = (row.get("src_start_fr") or 0, [(0.0, 0.0), (1.0, 1.0 / k)])
                row["time_warp"] = effect
                _apply_warp(row)
        return out

    def choice(self, selected, alternates, via, pos, length, rate, out, ctx, depth, muted=False):
        """A selector or an essence group: the rows of its selection, each clip listing the
        other choices as alternates. A muted selection (a clip switched off in the
        sequence) is listed with "enabled" false; when the selection holds no clip, the
        first alternate that does is read instead."""
        rows = []
        self.walk(selected, pos, rate, rows, ctx, depth + 1)
        candidates = []
        for a in alternates:
            arows = []
            self.walk(a, pos, rate, arows, ctx, depth + 1)
            candidates.append(arows)
        clips = [x for x in rows if x.get("kind") == "clip"]
        used = None
        if not clips:
            used = next((i for i, c in enumerate(candidates)
                         if any(x.get("kind") == "clip" for x in c)), None)
            if used is not None:
                rows = candidates[used]
                clips = [x for x in rows if x.get("kind") == "clip"]
                if muted:
                    self.r.warn('muted clip "%s" at frame %d listed with "enabled": false'
                                % (clips[0].get("src_name", ""), clips[0]["start_fr"]))
                else:
                    self.r.warn("a %s without a usable selection was read from its %s"
                                % (via, "first alternate" if used == 0 else "alternate %d" % (used + 1)))
        alts = []
        for i, arows in enumerate(candidates):
            first = next((x for x in arows if x.get("kind") == "clip"), None)
            if first is None or i == used:
                continue
            alts.append({"src_mob_id": first["src_mob_id"], "src_slot_id": first["src_slot_id"],
                         "src_start_fr": first["src_start_fr"], "src_name": first["src_name"],
                         "length_fr": first["length_fr"], "tape_name": first.get("tape_name", ""),
                         "src_tc": first.get("src_tc"), "via": via})
        for x in clips:
            x["alternates"] = x.get("alternates", []) + alts
            if muted:
                x["enabled"] = False
        out.extend(rows if length is None else _window(rows, pos, pos + length))

    # compositions -------------------------------------------------------------------
    def composition(self, mob):
        r = self.r
        tracks, markers = [], []
        for index, s in enumerate(mob.strong_list(P["Mob.Slots"])):
            try:
                cname = r.cname(s)
                if cname is None:
                    continue
                if r.is_a(s, "EventMobSlot"):
                    markers.extend(self.markers(s))
                    continue
                if not r.is_a(s, "TimelineMobSlot"):
                    continue
                seg = s.strong(P["Slot.Segment"])
                if seg is None:
                    continue
                rate = r.slot_rate(s) or (25, 1)
                ddname, kind = r.datadef(seg)
                base = {"slot_id": s.uint(P["Slot.SlotID"]), "kind": kind,
                        "name": s.text(P["Slot.SlotName"]) or "",
                        "physical_track": s.uint(P["Slot.PhysicalTrack"]),
                        "fps": rate[0], "fps_den": rate[1], "data_def": ddname,
                        "origin_fr": s.int(P["Timeline.Origin"]) or 0}
                t = dict(base)
                t["length_fr"] = r.length(seg) or 0
                if r.cname(seg) == "NestedScope":
                    t["rows"], layers = self.scope(seg, 0, r.length(seg), rate, {}, 0)
                    if len(layers) > 1:
                        t["layers"] = [{"layer": i + 1, "rows": rows} for i, rows in enumerate(layers)]
                else:
                    t["rows"] = []
                    self.walk(seg, 0, rate, t["rows"], {}, 0)
                t["_order"] = (KIND_RANK.get(kind, 9), base["physical_track"] or 0, index)
                tracks.append(t)
            except Damaged as ex:
                r.warn(str(ex))
            except Exception as ex:
                r.warn("a track was skipped: %s" % _short(ex))
        tracks.sort(key=lambda t: t["_order"])
        for t in tracks:
            del t["_order"]
            for rows in [t["rows"]] + [x["rows"] for x in t.get("layers", [])]:
                for row in rows:
                    row.pop("_warp", None)
                    row.pop("_tc", None)
        pic = next((t for t in tracks if t["kind"] == "V"), None) or (tracks[0] if tracks else None)
        fps, den = (pic["fps"], pic["fps_den"]) if pic else (25, 1)
        duration = max([t["length_fr"] for t in tracks if t["kind"] in ("V", "A")] or
                       [t["length_fr"] for t in tracks] or [0])
        start_tc, start_tc_fr = None, None
        for t in tracks:
            if t["kind"] == "TC":
                tcrow = next((x for x in t["rows"] if x["kind"] == "timecode"), None)
                if tcrow:
                    start_tc, start_tc_fr = tcrow["tc"], tcrow["tc_start_fr"]
                    break
        self.attach_notes(tracks, markers)
        usage = mob.auid(P["Mob.UsageCode"])
        usage_name = next((n for n, v in am.USAGE.items() if v == usage), usage)
        return {"mob_id": am.mobid_to_urn(mob.mobid(P["Mob.MobID"])),
                "name": mob.text(P["Mob.Name"]) or "", "usage": usage_name,
                "fps": fps, "fps_den": den, "edit_rate": "%d/%d" % (fps, den),
                "duration_fr": duration, "start_tc": start_tc, "start_tc_fr": start_tc_fr,
                "tracks": tracks, "markers": markers}

    def markers(self, slot):
        r = self.r
        out = []
        seg = slot.strong(P["Slot.Segment"])
        if seg is None:
            return out
        events = seg.strong_list(P["Sequence.Components"]) if r.cname(seg) == "Sequence" else [seg]
        for ev in events:
            if not r.is_a(ev, "Event"):
                continue
            m = {"slot_id": slot.uint(P["Slot.SlotID"]), "position_fr": ev.int(P["Event.Position"]) or 0,
                 "comment": ev.text(P["Event.Comment"]) or "", "kind": r.cname(ev)}
            raw = ev.raw(P["DescriptiveMarker.DescribedSlots"])
            if raw and len(raw) % 4 == 0:
                m["described_slots"] = list(struct.unpack(ev.e + "%dI" % (len(raw) // 4), raw))
            out.append(m)
        return out

    @staticmethod
    def attach_notes(tracks, markers):
        for t in tracks:
            for row in t["rows"]:
                if row.get("kind") != "clip":
                    continue
                note = ""
                c = row.get("comments") or {}
                for key in ("Comments", "Comment", "Note", "Notes"):
                    if c.get(key):
                        note = str(c[key])
                        break
                if not note:
                    for m in markers:
                        ds = m.get("described_slots")
                        if m["position_fr"] == row["start_fr"] and m["comment"] and \
                                (not ds or t["slot_id"] in ds):
                            note = m["comment"]
                            break
                row["note"] = note


def _snake(name):
    out = ""
    for i, ch in enumerate(name):
        if ch.isupper() and i and not name[i - 1].isupper():
            out += "_"
        out += ch.lower()
    return out


def read(path):
    """The timeline JSON object of an AAF file (raises AAFReadError)."""
    if olefile is None:
        raise AAFReadError("The AAF reader needs the Python module olefile, which is not installed.",
                           "Install it (on Debian: apt-get install python3-olefile) and try again.")
    if not os.path.exists(path):
        raise AAFReadError("AAF not found: %s" % path, "Check that the file still exists and try again.")
    if os.path.isdir(path):
        raise AAFReadError("Not an AAF file: %s is a folder." % path, "Choose an .aaf file.")
    try:
        with open(path, "rb") as f:
            magic = f.read(8)
    except OSError as ex:
        raise AAFReadError("The AAF file cannot be read: %s" % (ex.strerror or ex),
                           "Check the file's permissions and try again.")
    if magic != bytes.fromhex("d0cf11e0a1b11ae1"):
        hint = ("Choose an .aaf file exported from the editor (File > Export > AAF). EDL, XML, "
                "OMF and MXF files are not AAF.")
        if magic[:4] == b"\x06\x0e\x2b\x34":
            hint = ("This looks like an MXF or KLV-encoded file, which this reader does not take. "
                    "Export the sequence as an AAF in the structured-storage format.")
        raise AAFReadError("Not an AAF file: %s does not start like an AAF (structured storage) file."
                           % os.path.basename(path), hint)
    r = Reader(path)
    try:
        return _timeline(r, path)
    finally:
        r.close()


def _timeline(r, path):
    tl = Timeline(r)
    mobs = r.load_mobs()
    comps = []
    for i, m in enumerate(mobs):
        if r.mob_kind(m) != "CompositionMob":
            continue
        try:
            c = tl.composition(m)
            comps.append((USAGE_RANK.get(c["usage"], 6), i, c))
        except Damaged as ex:
            r.warn(str(ex))
        except Exception as ex:
            r.warn("composition skipped: %s" % _short(ex))
    comps.sort(key=lambda x: (x[0], x[1]))
    compositions = [c for _rank, _i, c in comps]
    index = {}
    for c in compositions:
        for t in c["tracks"]:
            for row in t["rows"]:
                if row.get("kind") != "clip":
                    continue
                ids = [(row["src_mob_id"], row)] + [(a["src_mob_id"], a) for a in row.get("alternates", [])]
                for urn, x in ids:
                    e = index.setdefault(urn, {"name": x.get("src_name", ""), "kind": None,
                                               "found": False, "cuts": 0})
                    if x is row:
                        e["cuts"] += 1
    for m in mobs:
        try:
            if r.mob_kind(m) != "MasterMob":
                continue
            urn = am.mobid_to_urn(m.mobid(P["Mob.MobID"]))
            index.setdefault(urn, {"name": m.text(P["Mob.Name"]) or "", "kind": None,
                                   "found": True, "cuts": 0})
        except Exception as ex:
            r.warn("master clip skipped: %s" % _short(ex))
    for urn, e in index.items():
        try:
            mob = r.mobs.get(am.urn_to_mobid(urn))
        except ValueError:
            mob = None
        e["found"] = mob is not None
        e["kind"] = r.mob_kind(mob) if mob is not None else "missing"
        if mob is not None and not e["name"]:
            e["name"] = mob.text(P["Mob.Name"]) or ""
    info = {"path": path, "byte_order": "little" if r.header.le else "big",
            "last_modified": r.header.timestamp(P["Header.LastModified"]), "mobs": len(mobs)}
    try:
        idents = r.header.strong_list(P["Header.IdentificationList"])
        if idents:
            last = idents[-1]
            info["product"] = last.text(P["Ident.ProductName"]) or ""
            info["company"] = last.text(P["Ident.CompanyName"]) or ""
            info["product_version"] = last.text(P["Ident.ProductVersionString"]) or ""
    except Exception as ex:
        r.warn("identification not read: %s" % _short(ex))
    return {"compositions": compositions, "mob_id_index": index, "file": info,
            "warnings": list(r.warnings)}


def answer(path):
    """What the script prints for `path`: the timeline object, or an error object."""
    try:
        return read(path)
    except AAFReadError as ex:
        return {"error": ex.error, "hint": ex.hint}
    except RecursionError:
        return {"error": "The AAF file is damaged: its object tree loops or is too deep.",
                "hint": "Export the AAF again and import the new file."}
    except MemoryError:
        return {"error": OUT_OF_MEMORY,
                "hint": "Export a smaller AAF (one sequence) and try again."}
    except Exception as ex:
        return {"error": "The AAF file could not be read: %s" % _short(ex),
                "hint": "The file may be damaged or incomplete. Export the AAF again, copy it "
                        "completely and import the new file."}


def main(argv):
    if len(argv) != 2:
        out = {"error": "usage: read_aaf.py <file.aaf>", "hint": "Give the path of one AAF file."}
        code = 2
    else:
        out, code = answer(argv[1]), 0
    data = json.dumps(out, ensure_ascii=False, separators=(",", ":"))
    try:
        sys.stdout.buffer.write(data.encode("utf-8", "replace") + b"\n")
        sys.stdout.flush()
    except (AttributeError, ValueError):
        sys.stdout.write(data + "\n")
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
