#!/usr/bin/env python3
"""export_aaf.py - write an AAF rough cut from the page's AAF export document.

Command line (as the core runs it, arguments as a list, never through a shell):

    python3 export_aaf.py <input.json> <output.aaf>

<input.json>  the export document, UTF-8 JSON:
              {"name": text, "fps": number,
               "selects": [{"trackLabel", "diskLabel", "clipName", "sourceTC", "fps",
                            "inTime", "outTime", "note"}, ...]}
              (inTime/outTime: seconds from the start of the source clip, fractions allowed;
              sourceTC: the timecode of that start, "HH:MM:SS:FF", or "HH:MM:SS;FF" for
              drop-frame timecode at 29.97 or 59.94). Missing fields and fields that are not
              numbers or texts fall back to defaults. Numbers out of range (a frame rate
              outside 1..1000, times beyond 24 hours) and texts too long to be stored (over
              32,000 characters) stop the export with the failure object, naming the field.
<output.aaf>  the AAF file to write (created or replaced; written to a temporary file in
              the same folder first, then renamed over it).

Standard output: one JSON object on one line.
    success: {"ok": true, "path", "name", "fps", "clips", "durationFrames", "timecode",
              "compositionMobId", "masterClips", "tapes", "bytes", "skipped", "warnings"}
    failure: {"ok": false, "error": text}
Exit status: 0 when the AAF was written; 1 when the input cannot be read or the AAF cannot
be written (nothing is left at <output.aaf> then); 2 on a wrong command line.
Standard error: nothing on success; a short diagnostic on failure.

What is written: one composition (a top-level sequence) at the document's frame rate with
a timecode track starting at 01:00:00:00 and one picture track holding the selects in
order. Each select refers to a master clip named after its clipName, whose file source
refers to a tape source named after its diskLabel (else trackLabel) carrying the source
timecode; a select's note becomes a "Comments" tagged value of the cut and of its master
clip, and a comment marker at the cut on the sequence; its trackLabel becomes the master
clip's "Camroll". Selects of the same clip name, labels and timecode share one master clip.
Times are counted in frames of the document's rate, halves rounded up. Source timecodes
run on a 24-hour clock: a tape whose clips run past midnight carries timecode that starts
again at 00:00:00:00. A drop-frame source timecode is counted as drop-frame, and its tape
carries drop-frame timecode when the select's rate is the document's (other rates are
converted through the time it stands for). MobIDs are derived
from the content, so the same document always gives the same file, byte for byte.
The file's media are offline (no essence); the picture descriptor is a placeholder
1920x1080 8-bit 4:2:2 one.
"""

import json
import math
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import aaf_model as am  # noqa: E402
from aaf_model import AAFObject  # noqa: E402

PRODUCT_NAME = "Velkora Desktop"
COMPANY_NAME = "Velkora"
PRODUCT_VERSION = (0, 1, 7)
PRODUCT_ID = "4d7a6b1e-2c3d-5e8f-9a0b-1c2d3e4f5a6b"
# A fixed date for the header, the identification and the mobs: the file must not depend
# on when it was written.
FIXED_TIMESTAMP = ((2024, 1, 1), (0, 0, 0, 0))
SEQUENCE_START_HOURS = 1
TAPE_LENGTH_HOURS = 24
MAX_FPS = 1000
MAX_SECONDS = 24 * 3600  # a source clip longer than a day is not a clip
# A stored property holds at most 65,535 bytes; a text takes two per character and a null.
MAX_TEXT = 32000


class ExportError(Exception):
    pass


# --------------------------------------------------------------------------------------
# Reading the document
# --------------------------------------------------------------------------------------


def _text(v, default=""):
    if v is None:
        return default
    if isinstance(v, str):
        return v
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return ("%d" % v) if float(v).is_integer() else repr(v)
    return default


def _number(v, default=0.0):
    if isinstance(v, bool):
        return default
    if isinstance(v, (int, float)):
        f = float(v)
    elif isinstance(v, str):
        try:
            f = float(v.strip())
        except ValueError:
            return default
    else:
        return default
    return f if math.isfinite(f) else default


def _fps(v, default=25, field="fps"):
    """A whole frame rate; one that is no number gives the default, one out of range fails."""
    f = _number(v, None)
    if f is None:
        return default
    if not 0.5 <= f < MAX_FPS + 0.5:
        raise ExportError("%s %s is out of range: a frame rate is between 1 and %d frames per second"
                          % (field, _text(v) if isinstance(v, str) else repr(v), MAX_FPS))
    return int(round(f))


def _seconds(v, field):
    """A time in seconds from the start of a source: 0 when it is no number or negative;
    one beyond a day fails."""
    t = max(0.0, _number(v, 0.0))
    if t > MAX_SECONDS:
        raise ExportError("%s %s is out of range: a source time is at most %d seconds (24 hours)"
                          % (field, _text(v) if isinstance(v, str) else repr(v), MAX_SECONDS))
    return t


def _field_text(v, field, default=""):
    t = _text(v, default)
    if len(t.encode("utf-16-le", "surrogatepass")) // 2 > MAX_TEXT:
        raise ExportError("%s is too long to be stored (%d characters; at most %d)"
                          % (field, len(t), MAX_TEXT))
    return t


def _frames(seconds, fps):
    """Seconds to a whole frame count, halves rounded up (2.5 s at 25 fps is frame 63)."""
    return int(math.floor(seconds * fps + 0.5))


def is_drop_frame(text):
    """True for a timecode written with ';' (or ',') before its frames, the drop-frame form."""
    s = _text(text).strip()
    return len(s) > 3 and s[-3] in ";,"


def drop_frames(fps):
    """Frame numbers a drop-frame timecode skips each minute at a nominal `fps` (0: none)."""
    return {30: 2, 60: 4}.get(fps, 0)


def day_frames(fps, drop=False):
    """Frames in the 24 hours of a timecode clock."""
    return 24 * (fps * 3600 - (54 * drop_frames(fps) if drop else 0))


def parse_timecode(text, fps, drop=False):
    """'HH:MM:SS:FF' (';', ',' or '.' accepted before the frames) to a frame count at `fps`;
    with `drop`, counted as drop-frame timecode (at 30 or 60). None when it is not a valid
    timecode: hours from 24 on, or a frame label that drop-frame timecode skips."""
    s = _text(text).strip()
    if not s:
        return None
    for sep in (";", ".", ","):
        s = s.replace(sep, ":")
    parts = s.split(":")
    if len(parts) != 4 or not all(p.strip().isdigit() for p in parts):
        return None
    h, m, sec, fr = (int(p) for p in parts)
    if h >= 24 or m >= 60 or sec >= 60 or fr >= fps:
        return None
    nominal = ((h * 60 + m) * 60 + sec) * fps + fr
    d = drop_frames(fps) if drop else 0
    if not d:
        return nominal
    if sec == 0 and fr < d and m % 10:
        return None
    minutes = h * 60 + m
    return nominal - d * (minutes - minutes // 10)


def format_timecode(frames, fps, drop=False):
    """The timecode of a frame count, on a 24-hour clock."""
    frames = max(0, int(frames)) % day_frames(fps, drop)
    d = drop_frames(fps) if drop else 0
    if d:
        per10 = fps * 600 - 9 * d
        tens, rem = divmod(frames, per10)
        frames += 9 * d * tens + (d * ((rem - d) // (fps * 60 - d)) if rem >= d else 0)
    ff = frames % fps
    total = frames // fps
    return "%02d:%02d:%02d%s%02d" % (total // 3600, (total // 60) % 60, total % 60,
                                     ";" if d else ":", ff)


def read_document(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ExportError("cannot read %s: %s" % (path, e.strerror or e))
    try:
        doc = json.loads(raw.decode("utf-8-sig"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ExportError("the export document is not valid JSON: %s" % e)
    if not isinstance(doc, dict):
        raise ExportError("the export document must be a JSON object")
    return doc


def plan(doc):
    """The export plan: name, fps, cuts (with their master/tape keys), skipped, warnings."""
    warnings, skipped = [], []
    name = _field_text(doc.get("name"), "name").strip() or "Untitled sequence"
    fps = _fps(doc.get("fps"), 25)
    if doc.get("fps") is not None and _number(doc.get("fps"), -1) != fps:
        warnings.append("frame rate %s written as %d" % (_text(doc.get("fps")), fps))
    selects = doc.get("selects")
    if selects is None:
        selects = []
    if not isinstance(selects, list):
        raise ExportError("'selects' must be a list")
    cuts = []
    for i, s in enumerate(selects):
        if not isinstance(s, dict):
            skipped.append({"index": i, "reason": "not an object"})
            continue
        field = "selects[%d]." % i
        sel_fps = _fps(s.get("fps"), fps, field + "fps")
        t_in = _seconds(s.get("inTime"), field + "inTime")
        t_out = _seconds(s.get("outTime"), field + "outTime")
        in_fr = _frames(t_in, fps)
        out_fr = _frames(t_out, fps)
        if out_fr <= in_fr:
            skipped.append({"index": i, "reason": "out point not after in point"})
            continue
        tc_text = _field_text(s.get("sourceTC"), field + "sourceTC").strip()
        drop = is_drop_frame(tc_text)
        if drop and not drop_frames(sel_fps):
            warnings.append("select %d: drop-frame source timecode %r at %d fps, where no frames "
                            "are dropped: counted as non-drop" % (i, tc_text, sel_fps))
            drop = False
        tc = parse_timecode(tc_text, sel_fps, drop)
        if tc is None:
            if tc_text:
                warnings.append("select %d: source timecode %r not understood, 00:00:00:00 used" % (i, tc_text))
            tc, drop = 0, False
        # Source timecode counted at the sequence rate; drop-frame timecode stands for
        # the time of its frames at 1000/1001 of the nominal rate.
        if sel_fps == fps:
            tc_fr = tc
        else:
            tc_fr = int(math.floor(tc * fps * (1001.0 if drop else 1000.0) / (sel_fps * 1000.0) + 0.5))
            drop = False
        track_label = _field_text(s.get("trackLabel"), field + "trackLabel").strip()
        disk_label = _field_text(s.get("diskLabel"), field + "diskLabel").strip()
        clip_name = _field_text(s.get("clipName"), field + "clipName").strip() or ("Clip %d" % (i + 1))
        note = _field_text(s.get("note"), field + "note").strip()
        tape = disk_label or track_label or clip_name
        cuts.append({
            "index": i, "clip": clip_name, "track": track_label, "disk": disk_label,
            "tape": tape, "tc_fr": tc_fr, "drop": drop, "in": in_fr, "out": out_fr, "note": note,
            "master_key": json.dumps([clip_name, track_label, disk_label, tape, tc_fr, fps]
                                     + ([True] if drop else [])),
        })
    return {"name": name, "fps": fps, "cuts": cuts, "skipped": skipped, "warnings": warnings}


# --------------------------------------------------------------------------------------
# Building the object tree
# --------------------------------------------------------------------------------------


def _comment(name, value):
    return AAFObject("TaggedValue", Name=name, Value=(am.TYPE_STRING, value))


def _timeline_slot(slot_id, name, fps, segment, track=None):
    slot = AAFObject("TimelineMobSlot", SlotID=slot_id, EditRate=(fps, 1), Origin=0, Segment=segment)
    if name:
        slot["SlotName"] = name
    if track is not None:
        slot["PhysicalTrackNumber"] = track
    return slot


def _mob(cls, mobid, name, slots, stamp):
    mob = AAFObject(cls, MobID=mobid, Slots=slots, LastModified=stamp, CreationTime=stamp)
    if name:
        mob["Name"] = name
    return mob


def build(p):
    fps = p["fps"]
    stamp = FIXED_TIMESTAMP
    picture = am.DATADEF["Picture"]
    tcdef = am.DATADEF["Timecode"]
    descdef = am.DATADEF["DescriptiveMetadata"]
    mobs = []

    # Master clips (and their file sources), one per distinct source of the selects.
    masters = {}
    order = []
    for c in p["cuts"]:
        m = masters.get(c["master_key"])
        if m is None:
            m = {"cut": c, "length": 0, "notes": [],
                 "master": am.make_mobid("velkora-aaf/master/" + c["master_key"]),
                 "file": am.make_mobid("velkora-aaf/file/" + c["master_key"])}
            masters[c["master_key"]] = m
            order.append(m)
        m["length"] = max(m["length"], c["out"])
        if c["note"] and c["note"] not in m["notes"]:
            m["notes"].append(c["note"])

    # Tape sources, one per tape name (and kind of timecode): 24 hours of picture and
    # timecode from 00:00:00:00, longer when a clip starting before midnight runs past it,
    # its timecode then starting again from 00:00:00:00.
    tapes, tape_order = {}, []
    for m in order:
        c = m["cut"]
        key = (c["tape"], c["drop"])
        if key not in tapes:
            tapes[key] = {"name": c["tape"], "drop": c["drop"], "length": day_frames(fps, c["drop"]),
                          "mobid": am.make_mobid("velkora-aaf/tape/%s" % json.dumps(
                              [c["tape"], fps] + ([True] if c["drop"] else [])))}
            tape_order.append(tapes[key])
        tapes[key]["length"] = max(tapes[key]["length"], c["tc_fr"] + m["length"])
    for t in tape_order:
        day, length = day_frames(fps, t["drop"]), t["length"]
        null_clip = AAFObject("SourceClip", DataDefinition=picture, Length=length,
                              SourceID=am.NULL_MOBID, SourceMobSlotID=0, StartTime=0)
        days = [AAFObject("Timecode", DataDefinition=tcdef, Length=min(day, length - start), Start=0,
                          FPS=fps, Drop=t["drop"]) for start in range(0, length, day)]
        tc = days[0] if len(days) == 1 else AAFObject("Sequence", DataDefinition=tcdef, Length=length,
                                                       Components=days)
        mob = _mob("SourceMob", t["mobid"], t["name"], [
            _timeline_slot(1, "V1", fps, null_clip, 1),
            _timeline_slot(2, "TC1", fps, tc, 1),
        ], stamp)
        mob["EssenceDescription"] = AAFObject("TapeDescriptor")
        mobs.append(mob)

    for m in order:
        c, length = m["cut"], m["length"]
        to_tape = AAFObject("SourceClip", DataDefinition=picture, Length=length,
                            SourceID=tapes[(c["tape"], c["drop"])]["mobid"], SourceMobSlotID=1,
                            StartTime=c["tc_fr"])
        fmob = _mob("SourceMob", m["file"], c["clip"], [_timeline_slot(1, "V1", fps, to_tape, 1)], stamp)
        fmob["EssenceDescription"] = AAFObject(
            "CDCIDescriptor", SampleRate=(fps, 1), Length=length,
            StoredHeight=1080, StoredWidth=1920, FrameLayout="FullFrame", VideoLineMap=[42, 0],
            ImageAspectRatio=(16, 9), ComponentWidth=8, HorizontalSubsampling=2,
            VerticalSubsampling=1)
        to_file = AAFObject("SourceClip", DataDefinition=picture, Length=length,
                            SourceID=m["file"], SourceMobSlotID=1, StartTime=0)
        mmob = _mob("MasterMob", m["master"], c["clip"], [_timeline_slot(1, "V1", fps, to_file, 1)], stamp)
        comments = []
        notes = m["notes"]
        while len(" / ".join(notes)) > MAX_TEXT:  # each fits; all of them may not
            notes = notes[:-1]
            p["warnings"].append('a note of clip "%s" was left off its master clip, whose notes '
                                 'together are too long to be stored' % c["clip"])
        if notes:
            comments.append(_comment("Comments", " / ".join(notes)))
        if c["track"]:
            comments.append(_comment("Camroll", c["track"]))
        if comments:
            mmob["UserComments"] = comments
        mobs.append(mmob)
        mobs.append(fmob)

    # The sequence.
    components, markers, pos = [], [], 0
    for c in p["cuts"]:
        length = c["out"] - c["in"]
        clip = AAFObject("SourceClip", DataDefinition=picture, Length=length,
                         SourceID=masters[c["master_key"]]["master"], SourceMobSlotID=1,
                         StartTime=c["in"])
        if c["note"]:
            clip["UserComments"] = [_comment("Comments", c["note"])]
            markers.append(AAFObject("CommentMarker", DataDefinition=descdef, Position=pos,
                                     Comment=c["note"]))
        components.append(clip)
        pos += length
    total = pos
    seq = AAFObject("Sequence", DataDefinition=picture, Length=total, Components=components)
    start = SEQUENCE_START_HOURS * 3600 * fps
    tc = AAFObject("Timecode", DataDefinition=tcdef, Length=total, Start=start, FPS=fps, Drop=False)
    slots = [_timeline_slot(1, "TC1", fps, tc, 1), _timeline_slot(2, "V1", fps, seq, 1)]
    if markers:
        ev = AAFObject("EventMobSlot", SlotID=1000, EditRate=(fps, 1), PhysicalTrackNumber=1,
                       Segment=AAFObject("Sequence", DataDefinition=descdef, Components=markers))
        slots.append(ev)
    comp_key = json.dumps([p["name"], fps, [[c["master_key"], c["in"], c["out"], c["note"]] for c in p["cuts"]]])
    comp_id = am.make_mobid("velkora-aaf/composition/" + comp_key)
    comp = _mob("CompositionMob", comp_id, p["name"], slots, stamp)
    comp["UsageCode"] = am.USAGE["Usage_TopLevel"]
    mobs.insert(0, comp)

    # Header, dictionary, identification.
    datadefs = [AAFObject("DataDefinition", Identification=am.DATADEF[n], Name=n)
                for n in ("Picture", "Timecode", "DescriptiveMetadata")]
    ident = AAFObject(
        "Identification", CompanyName=COMPANY_NAME, ProductName=PRODUCT_NAME,
        ProductVersion=PRODUCT_VERSION + (0, "VersionReleased"),
        ProductVersionString="%d.%d.%d" % PRODUCT_VERSION, ProductID=PRODUCT_ID,
        Date=stamp, ToolkitVersion=PRODUCT_VERSION + (0, "VersionReleased"), Platform="Linux",
        GenerationAUID=str(am.make_mobid_uuid("velkora-aaf/generation/" + comp_key)))
    header = AAFObject(
        "Header", ByteOrder=0x4949, LastModified=stamp, Version=(1, 1), ObjectModelVersion=1,
        OperationalPattern=am.OP_EDIT_PROTOCOL,
        Content=AAFObject("ContentStorage", Mobs=mobs),
        Dictionary=AAFObject("Dictionary", DataDefinitions=datadefs),
        IdentificationList=[ident])
    summary = {
        "compositionMobId": am.mobid_to_urn(comp_id), "durationFrames": total,
        "masterClips": len(order), "tapes": len(tapes),
        "timecode": format_timecode(start, fps),
    }
    return header, summary


def write_file(output_path, data):
    """Writes `data` to `output_path` through a temporary file in the same folder."""
    folder = os.path.dirname(os.path.abspath(output_path)) or "."
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(prefix=".velkora_aaf_", suffix=".tmp", dir=folder)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, output_path)
    except OSError as e:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        raise ExportError("cannot write %s: %s" % (output_path, e.strerror or e))


def export(input_path, output_path):
    p = plan(read_document(input_path))
    header, summary = build(p)
    try:
        data = am.serialize(header, am.build_metadictionary())
    except ValueError as e:  # a value the file format cannot hold
        raise ExportError("the AAF cannot hold this document: %s" % e)
    write_file(output_path, data)
    out = {"ok": True, "path": output_path, "name": p["name"], "fps": p["fps"],
           "clips": len(p["cuts"])}
    out.update(summary)
    out.update({"bytes": len(data), "skipped": p["skipped"], "warnings": p["warnings"]})
    return out


def _emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main(argv):
    if len(argv) != 3:
        _emit({"ok": False, "error": "usage: export_aaf.py <input.json> <output.aaf>"})
        return 2
    try:
        _emit(export(argv[1], argv[2]))
        return 0
    except ExportError as e:
        _emit({"ok": False, "error": str(e)})
        sys.stderr.write("export_aaf: %s\n" % e)
        return 1
    except Exception as e:  # an unexpected failure still answers in JSON
        _emit({"ok": False, "error": "AAF export failed: %s: %s" % (type(e).__name__, e)})
        import traceback
        traceback.print_exc()
        return 1


if __name__ == "__main__":
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(encoding="utf-8")
    sys.exit(main(sys.argv))
