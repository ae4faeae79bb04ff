"""Binary workbooks put together record by record, for the cases that no Debian tool writes:
every .xlsb file (no tool here writes the format), and .xls files whose records must be laid
out just so (cached formula results, a shared string broken across records, an encrypted
workbook, damaged containers). Also used by the fuzz seeds."""

import math
import struct
import zipfile

END_OF_CHAIN = 0xFFFFFFFE
FREE = 0xFFFFFFFF
FAT_SECTOR = 0xFFFFFFFD
SECTOR = 512


# ---- compound files ---------------------------------------------------------------------------


def compound_file(streams):
    """A version 3 compound file holding `streams` ([(name, bytes)]) in its root storage;
    streams under 4096 bytes go to the mini stream."""
    sectors, fat = [], []

    def alloc(data):
        if not data:
            return END_OF_CHAIN
        start = len(sectors)
        count = math.ceil(len(data) / SECTOR)
        for i in range(count):
            sectors.append(data[i * SECTOR:(i + 1) * SECTOR].ljust(SECTOR, b"\0"))
            fat.append(start + i + 1 if i < count - 1 else END_OF_CHAIN)
        return start

    mini_data, mini_fat, entries = b"", [], []
    for name, data in streams:
        if len(data) < 4096:
            start = len(mini_fat) if data else END_OF_CHAIN
            count = math.ceil(len(data) / 64)
            for i in range(count):
                mini_fat.append(start + i + 1 if i < count - 1 else END_OF_CHAIN)
            mini_data += data.ljust(count * 64, b"\0")
        else:
            start = alloc(data)
        entries.append((name, 2, start, len(data)))
    root_start = alloc(mini_data)
    mini_fat_start = alloc(b"".join(struct.pack("<I", x) for x in mini_fat))

    def entry(name, kind, start, size, right=FREE, child=FREE):
        encoded = (name + "\0").encode("utf-16-le")
        return (encoded.ljust(64, b"\0") + struct.pack("<HBB", len(encoded), kind, 1) +
                struct.pack("<III", FREE, right, child) + bytes(16 + 4 + 16) +
                struct.pack("<IQ", start, size))

    # The root's children hang off each other's right siblings: a valid, if lopsided, tree.
    directory = entry("Root Entry", 5, root_start, len(mini_data), child=1 if entries else FREE)
    for i, (name, kind, start, size) in enumerate(entries):
        right = i + 2 if i + 1 < len(entries) else FREE
        directory += entry(name, kind, start, size, right=right)
    directory = directory.ljust(math.ceil(len(directory) / SECTOR) * SECTOR, b"\0")
    directory_start = alloc(directory)

    fat_count = 1
    while fat_count * 128 < len(sectors) + fat_count:
        fat_count += 1
    assert fat_count <= 109
    fat_sectors = list(range(len(sectors), len(sectors) + fat_count))
    fat += [FAT_SECTOR] * fat_count
    fat += [FREE] * (fat_count * 128 - len(fat))
    table = b"".join(struct.pack("<I", x) for x in fat)
    for i in range(fat_count):
        sectors.append(table[i * SECTOR:(i + 1) * SECTOR])
    difat = fat_sectors + [FREE] * (109 - fat_count)
    header = (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(16) +
              struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + bytes(6) +
              struct.pack("<IIIIIIIII", 0, fat_count, directory_start, 0, 4096,
                          mini_fat_start, math.ceil(len(mini_fat) / 128), END_OF_CHAIN, 0) +
              b"".join(struct.pack("<I", x) for x in difat))
    assert len(header) == SECTOR
    return header + b"".join(sectors)


# ---- BIFF8 records ----------------------------------------------------------------------------


def rec(kind, body=b""):
    return struct.pack("<HH", kind, len(body)) + body


def xl_string(text, count_format="<H"):
    """A string with its character count and flag byte: one byte per character when every
    character fits in one, UTF-16 otherwise."""
    if all(ord(c) < 256 for c in text):
        return struct.pack(count_format, len(text)) + b"\0" + text.encode("latin-1")
    units = text.encode("utf-16-le")
    return struct.pack(count_format, len(units) // 2) + b"\1" + units


def bof(kind):
    return rec(0x0809, struct.pack("<HHHHII", 0x0600, kind, 0x0DBB, 0x07CC, 0, 0x0206))


def cell(row, col):
    return struct.pack("<HHH", row, col, 15)


def number(row, col, value):
    return rec(0x0203, cell(row, col) + struct.pack("<d", value))


def rk(row, col, value):
    return rec(0x027E, cell(row, col) + struct.pack("<I", value))


def label(row, col, text):
    return rec(0x0204, cell(row, col) + xl_string(text))


def label_sst(row, col, index):
    return rec(0x00FD, cell(row, col) + struct.pack("<I", index))


def boolerr(row, col, value, error=False):
    return rec(0x0205, cell(row, col) + struct.pack("<BB", value, 1 if error else 0))


def formula(row, col, result):
    """A formula (=1) whose cached result is `result`: a number, or 8 bytes as stored."""
    stored = struct.pack("<d", result) if isinstance(result, float) else result
    return rec(0x0006, cell(row, col) + stored + struct.pack("<HIH", 0, 0, 3) + b"\x1e\x01\x00")


def formula_text(row, col, text):
    return formula(row, col, b"\0\0\0\0\0\0\xff\xff") + rec(0x0207, xl_string(text))


def rk_int(n, hundredths=False):
    return ((n << 2) & 0xFFFFFFFF) | 2 | (1 if hundredths else 0)


def rk_float(x, hundredths=False):
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    assert bits & 0x3FFFFFFFF == 0, x
    return (bits >> 32) | (1 if hundredths else 0)


def sst(strings):
    return rec(0x00FC, struct.pack("<II", len(strings), len(strings)) +
               b"".join(xl_string(s) for s in strings))


def workbook_stream(sheets, globals_before=b"", sst_records=b""):
    """The Workbook stream: global records (BOUNDSHEETs pointing at each sheet, then the
    shared strings) and each sheet's records ([(name, records)]) framed in BOF and EOF."""
    def boundsheets(offsets):
        return b"".join(rec(0x0085, struct.pack("<IBB", offset, 0, 0) +
                            xl_string(name, "<B"))
                        for offset, (name, _) in zip(offsets, sheets))

    head = bof(5) + globals_before
    length = len(head) + len(boundsheets([0] * len(sheets))) + len(sst_records) + 4
    offsets, bodies = [], b""
    for name, records in sheets:
        offsets.append(length + len(bodies))
        bodies += bof(0x10) + records + rec(0x000A)
    return head + boundsheets(offsets) + sst_records + rec(0x000A) + bodies


def xls(sheets, globals_before=b"", sst_records=b""):
    return compound_file([("Workbook", workbook_stream(sheets, globals_before, sst_records))])


# ---- BIFF12 (xlsb) ----------------------------------------------------------------------------


def varint(value, limit):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        out += bytes([byte | (0x80 if value else 0)])
        if not value:
            assert len(out) <= limit
            return out


def brt(kind, body=b""):
    return varint(kind, 2) + varint(len(body), 4) + body


def wide(text):
    units = text.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def row_header(row):
    return brt(0, struct.pack("<I", row) + bytes(13))


def bcell(kind, col, value=b""):
    return brt(kind, struct.pack("<II", col, 0) + value)


def xlsb_sheet(records):
    return brt(129) + brt(145) + records + brt(146) + brt(130)


def xlsb(path, sheets, strings=None, extra=None, compression=zipfile.ZIP_DEFLATED):
    """Writes an .xlsb package: sheets [(name, records or None for a missing part)], shared
    strings (a list, or raw sharedStrings.bin bytes)."""
    rels = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
            'relationships">']
    book = brt(131) + brt(143)
    parts = {}
    base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    for i, (name, records) in enumerate(sheets, 1):
        book += brt(156, struct.pack("<II", 0, i) + wide(f"rId{i}") + wide(name))
        rels.append(f'<Relationship Id="rId{i}" Type="{base}worksheet" '
                    f'Target="worksheets/sheet{i}.bin"/>')
        if records is not None:
            parts[f"xl/worksheets/sheet{i}.bin"] = xlsb_sheet(records)
    book += brt(144) + brt(132)
    if strings is not None:
        rels.append(f'<Relationship Id="rIdS" Type="{base}sharedStrings" '
                    'Target="sharedStrings.bin"/>')
        if isinstance(strings, list):
            strings = (brt(159, struct.pack("<II", len(strings), len(strings))) +
                       b"".join(brt(19, b"\0" + wide(s)) for s in strings) + brt(160))
        parts["xl/sharedStrings.bin"] = strings
    rels.append("</Relationships>")
    parts["xl/workbook.bin"] = book
    parts["xl/_rels/workbook.bin.rels"] = "".join(rels).encode()
    parts["_rels/.rels"] = (
        '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
        'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
        f'Type="{base}officeDocument" Target="xl/workbook.bin"/></Relationships>').encode()
    parts["[Content_Types].xml"] = (
        '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.'
        'org/package/2006/content-types"><Default Extension="bin" ContentType="application/'
        'vnd.ms-excel.sheet.binary.macroEnabled.main"/><Default Extension="rels" ContentType='
        '"application/vnd.openxmlformats-package.relationships+xml"/></Types>').encode()
    parts.update(extra or {})
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in parts.items():
            z.writestr(name, data)
