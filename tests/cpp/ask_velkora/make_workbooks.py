#!/usr/bin/python3
"""Writes the workbooks that the track-map reader's tests read: make_workbooks.py FOLDER
[NAME...] writes the files named (all of them when none is named) into FOLDER. Spreadsheet files come from python3-openpyxl (xlsx, xlsm) and python3-odf (ods);
cases that neither can write (shared strings with rich and phonetic runs, cached formula
results, broken or oversized parts) are zip packages put together here from their XML. Legacy
.xls files come from python3-xlwt, or record by record (binary_workbooks.py) where their records
must be laid out just so; .xlsb files always record by record."""

import datetime
import os
import struct
import sys
import zipfile

import binary_workbooks as bw
import openpyxl
import xlwt
from openpyxl.styles import Font
from odf.office import Annotation
from odf.opendocument import OpenDocumentSpreadsheet
from odf.table import CoveredTableCell, Table, TableCell, TableRow
from odf.text import LineBreak, P, S, Span, Tab

OUT = sys.argv[1]
CASES = {}


def case(name):
    """Registers the function that writes the file `name`."""
    def register(make):
        CASES[name] = make
        return make
    return register


def path(name):
    return os.path.join(OUT, name)


# ---- openpyxl ------------------------------------------------------------------------------


def new_workbook(title):
    """A workbook whose first sheet is named `title`, and that sheet."""
    wb = openpyxl.Workbook()
    wb.active.title = title
    return wb, wb.active


def example_workbook():
    """Sheet A: 1, empty, x / an empty row / y, empty, empty. Sheet B: empty."""
    wb, ws = new_workbook("A")
    ws["A1"] = 1
    ws["C1"] = "x"
    ws["A3"] = "y"
    wb.create_sheet("B")
    return wb


def make_macro_enabled(name):
    """Gives a saved workbook what a macro-enabled one carries: its content type and a VBA
    project part."""
    with zipfile.ZipFile(path(name)) as zin:
        parts = {n: zin.read(n) for n in zin.namelist()}
    types = parts["[Content_Types].xml"].decode()
    types = types.replace(
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
        "application/vnd.ms-excel.sheet.macroEnabled.main+xml")
    types = types.replace(
        "<Default Extension=\"xml\"",
        "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/>"
        "<Default Extension=\"xml\"")
    parts["[Content_Types].xml"] = types.encode()
    rels = parts["xl/_rels/workbook.xml.rels"].decode()
    rels = rels.replace(
        "</Relationships>",
        "<Relationship Id=\"rIdVba\" Type=\"http://schemas.microsoft.com/office/2006/"
        "relationships/vbaProject\" Target=\"vbaProject.bin\"/></Relationships>")
    parts["xl/_rels/workbook.xml.rels"] = rels.encode()
    parts["xl/vbaProject.bin"] = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504)
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as zout:
        for n, data in parts.items():
            zout.writestr(n, data)


@case("example.xlsx")
def example_xlsx():
    example_workbook().save(path("example.xlsx"))


@case("example.xlsm")
def example_xlsm():
    example_workbook().save(path("example.xlsm"))
    make_macro_enabled("example.xlsm")


@case("empty.xlsx")
def empty_xlsx():
    wb, _ = new_workbook("First")
    wb.create_sheet("Second")
    wb.save(path("empty.xlsx"))


@case("kinds.xlsx")
def kinds_xlsx():
    """One value per row, of every kind the cells can hold."""
    wb, ws = new_workbook("Kinds")
    for value in [3.0, 0.1, -2.5, 1e21, 1.5e-7, 42, True, False,
                  datetime.datetime(2021, 1, 1, 12, 0), datetime.date(2016, 10, 20),
                  "#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!",
                  "text", " padded ", "ISO 2 \u2014 Lav"]:
        ws.append([value])
    wb.save(path("kinds.xlsx"))


@case("offset.xlsx")
def offset_xlsx():
    """Values from C5 to E7 only; A1 has a style but no value."""
    wb, ws = new_workbook("Offset")
    ws["A1"].font = Font(bold=True)
    ws["C5"] = "c5"
    ws["E7"] = "e7"
    ws["D6"] = "   "
    wb.save(path("offset.xlsx"))


@case("cap_second_sheet.xlsx")
def cap_second_sheet_xlsx():
    """The cap is passed in the second sheet; the third never shows."""
    wb, ws = new_workbook("Small")
    ws.append(["Angle", "Track", "Name"])
    ws.append(["ISO 1", 1, "Boom"])
    ws = wb.create_sheet("Big")
    for i in range(1, 3001):
        ws.append([f"row {i:04d} " + "\u00e9" * 90])
    ws = wb.create_sheet("After")
    ws["A1"] = "never shown"
    wb.save(path("cap_second_sheet.xlsx"))


# ---- python3-odf ---------------------------------------------------------------------------


def text_cell(text, **attributes):
    cell = TableCell(valuetype="string", **attributes)
    cell.addElement(P(text=text))
    return cell


def add_empty_rows(table, count):
    """The empty rows that spreadsheet applications write to the end of a sheet: one element
    with counts."""
    row = TableRow(numberrowsrepeated=count)
    row.addElement(TableCell(numbercolumnsrepeated=16384))
    table.addElement(row)


@case("example.ods")
def example_ods():
    doc = OpenDocumentSpreadsheet()
    a = Table(name="A")
    row = TableRow()
    row.addElement(TableCell(valuetype="float", value="1"))
    row.addElement(TableCell())
    row.addElement(text_cell("x"))
    a.addElement(row)
    a.addElement(TableRow())
    row = TableRow()
    row.addElement(text_cell("y"))
    row.addElement(TableCell(numbercolumnsrepeated=2))
    a.addElement(row)
    doc.spreadsheet.addElement(a)
    doc.spreadsheet.addElement(Table(name="B"))
    doc.save(path("example.ods"))


@case("empty.ods")
def empty_ods():
    doc = OpenDocumentSpreadsheet()
    for name in ("First", "Second"):
        table = Table(name=name)
        add_empty_rows(table, 1048576)
        doc.spreadsheet.addElement(table)
    doc.save(path("empty.ods"))


@case("features.ods")
def features_ods():
    """What OpenDocument writes in its own ways: counts for repeated rows and cells, spaces,
    tabs and line breaks as elements, covered cells under a merged one, typed values."""
    doc = OpenDocumentSpreadsheet()
    t = Table(name="Features")
    row = TableRow()  # column A stays empty in the whole sheet
    row.addElement(TableCell())
    row.addElement(TableCell(valuetype="float", value="3.0"))
    row.addElement(TableCell(valuetype="float", value="0.1"))
    row.addElement(TableCell(valuetype="percentage", value="0.25"))
    row.addElement(TableCell(valuetype="currency", currency="GBP", value="-12.5"))
    row.addElement(TableCell(valuetype="boolean", booleanvalue="true"))
    row.addElement(TableCell(valuetype="date", datevalue="2021-01-01T10:10:10"))
    row.addElement(TableCell(valuetype="time", timevalue="PT10H10M10S"))
    row.addElement(TableCell(numbercolumnsrepeated=16376))
    t.addElement(row)
    row = TableRow(numberrowsrepeated=2)
    row.addElement(TableCell())
    row.addElement(text_cell("rep", numbercolumnsrepeated=3))
    t.addElement(row)
    row = TableRow()
    row.addElement(TableCell())
    cell = TableCell(valuetype="string", numbercolumnsspanned=2, numberrowsspanned=1)
    p = P(text="a")
    p.addElement(S(c=3))
    p.addText("b")
    p.addElement(Tab())
    p.addText("c")
    p.addElement(LineBreak())
    span = Span()
    span.addText("d")
    p.addElement(span)
    cell.addElement(p)
    cell.addElement(P(text="second paragraph"))
    note = Annotation()
    note.addElement(P(text="a comment, not cell text"))
    cell.addElement(note)
    row.addElement(cell)
    row.addElement(CoveredTableCell())
    row.addElement(TableCell(valuetype="string", stringvalue="from attribute"))
    t.addElement(row)
    row = TableRow()
    row.addElement(TableCell())
    row.addElement(TableCell(valuetype="float", value="7"))
    row.addElement(text_cell(" "))
    t.addElement(row)
    add_empty_rows(t, 1048570)
    doc.spreadsheet.addElement(t)
    doc.save(path("features.ods"))


@case("cap_first_sheet.ods")
def cap_first_sheet_ods():
    """The cap is passed in the first sheet; the second never shows."""
    doc = OpenDocumentSpreadsheet()
    big = Table(name="Big")
    for i in range(1, 2101):
        row = TableRow()
        row.addElement(text_cell(f"line {i:04d} " + "x" * 90))
        big.addElement(row)
    doc.spreadsheet.addElement(big)
    after = Table(name="After")
    row = TableRow()
    row.addElement(text_cell("never shown"))
    after.addElement(row)
    doc.spreadsheet.addElement(after)
    doc.save(path("cap_first_sheet.ods"))


# ---- packages put together from their XML --------------------------------------------------

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"


def package(name, sheets, shared_strings=None, prefix=""):
    """An xlsx from sheet XML texts: `sheets` is a list of (sheet name, sheetData inner XML or
    None for a sheet whose part is missing, or bytes used as the whole part)."""
    p = prefix + ":" if prefix else ""
    ns = f' xmlns:{prefix}="{MAIN}"' if prefix else f' xmlns="{MAIN}"'
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("_rels/.rels",
                   f'<Relationships xmlns="{PKG_REL}"><Relationship Id="rId1" '
                   f'Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        entries = "".join(
            f'<{p}sheet name="{sheet}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
            for i, (sheet, _) in enumerate(sheets))
        z.writestr("xl/workbook.xml",
                   f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   f'<{p}workbook{ns} xmlns:r="{REL}"><{p}sheets>{entries}</{p}sheets>'
                   f'</{p}workbook>')
        rels = "".join(
            f'<Relationship Id="rId{i + 1}" Type="{REL}/worksheet" '
            f'Target="/xl/worksheets/sheet{i + 1}.xml"/>' for i in range(len(sheets)))
        if shared_strings is not None:
            rels += (f'<Relationship Id="rIdS" Type="{REL}/sharedStrings" '
                     f'Target="sharedStrings.xml"/>')
            z.writestr("xl/sharedStrings.xml",
                       f'<sst xmlns="{MAIN}" count="9">{shared_strings}</sst>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   f'<Relationships xmlns="{PKG_REL}">{rels}</Relationships>')
        for i, (_, data) in enumerate(sheets):
            part = f"xl/worksheets/sheet{i + 1}.xml"
            if data is None:
                continue
            if isinstance(data, bytes):
                z.writestr(part, data)
            else:
                z.writestr(part,
                           f'<{p}worksheet{ns}><{p}dimension ref="A1:Z99"/>'
                           f'<{p}sheetData>{data}</{p}sheetData></{p}worksheet>')


@case("strings.xlsx")
def strings_xlsx():
    strings = (
        '<si><t>plain</t></si>'
        '<si><r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space="preserve"> and plain</t></r></si>'
        '<si><t>\u6771\u4eac</t><rPh sb="0" eb="2"><t>\u30c8\u30a6\u30ad\u30e7\u30a6</t>'
        '</rPh><phoneticPr fontId="1"/></si>'
        '<si><t xml:space="preserve">  </t></si>'
        '<si><t>line_x000D_\nbreak _x005F_x0041_</t></si>'
        '<si><t/></si>')
    package("strings.xlsx", [("Strings", (
        '<row r="2"><c r="B2" t="s"><v>0</v></c><c r="C2" t="s"><v>1</v></c></row>'
        '<row><c r="B3" t="s"><v>2</v></c><c t="s"><v>3</v></c><c t="s"><v>4</v></c></row>'
        '<row r="4"><c r="B4" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c>'
        '<c r="C4" t="str"><f>CONCATENATE("a","b")</f><v>ab</v></c>'
        '<c r="D4"><f>1/0</f></c><c r="E4" t="s"><v>5</v></c></row>'
        '<row r="5"><c r="B5" t="b"><v>1</v></c><c r="C5" t="e"><v>#DIV/0!</v></c>'
        '<c r="D5" t="d"><v>2021-01-01T10:10:10</v></c><c r="E5" t="n"><v>3.0</v></c></row>'
    ))], shared_strings=strings)


@case("prefixed.xlsx")
def prefixed_xlsx():
    package("prefixed.xlsx", [("Prefixed", (
        '<x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c><x:c r="B1" t="inlineStr"><x:is><x:t>two'
        '</x:t></x:is></x:c></x:row>'))], prefix="x")


@case("unreadable_only.xlsx")
def unreadable_only_xlsx():
    package("unreadable_only.xlsx", [("Broken", b"<worksheet><sheetData><row><c>")])


@case("unreadable_second.xlsx")
def unreadable_second_xlsx():
    package("unreadable_second.xlsx", [
        ("One", '<row r="1"><c r="A1"><v>1</v></c></row>'),
        ("Gone", None),
        ("Bad", '<row r="1"><c r="A1" t="s"><v>7</v></c></row>'),
        ("Three", '<row r="1"><c r="A1"><v>3</v></c></row>'),
    ])


@case("empty_shared_value.xlsx")
def empty_shared_value_xlsx():
    """Shared-string cells whose value is empty or blank: empty cells among read ones."""
    package("empty_shared_value.xlsx", [("Sparse", (
        '<row r="1"><c r="A1" t="s"><v/></c><c r="B1" t="s"><v>0</v></c></row>'
        '<row r="2"><c r="A2"><v>5</v></c><c r="B2" t="s"><v> </v></c></row>'))],
        shared_strings='<si><t>kept</t></si>')


@case("backslashes.xlsx")
def backslashes_xlsx():
    """Every part name written with '\\' between folders, in the archive and in a
    relationship target."""
    package("backslashes.xlsx", [("Slashed", (
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>2</v></c></row>'))],
        shared_strings='<si><t>found</t></si>')
    with zipfile.ZipFile(path("backslashes.xlsx")) as zin:
        parts = {n: zin.read(n) for n in zin.namelist()}
    rels = parts["xl/_rels/workbook.xml.rels"].decode()
    parts["xl/_rels/workbook.xml.rels"] = rels.replace(
        'Target="/xl/worksheets/sheet1.xml"', 'Target="worksheets\\sheet1.xml"').encode()
    with zipfile.ZipFile(path("backslashes.xlsx"), "w", zipfile.ZIP_DEFLATED) as zout:
        for n, data in parts.items():
            zout.writestr(n.replace("/", "\\"), data)


@case("not_a_zip.xlsx")
def not_a_zip_xlsx():
    with open(path("not_a_zip.xlsx"), "wb") as f:
        f.write(b"Angle,Track\nISO 1,1\n")


@case("bomb.xlsx")
def bomb_xlsx():
    """A sheet that expands to 300 MiB from a few hundred KiB."""
    package("bomb.xlsx", [("Bomb", None)])
    with zipfile.ZipFile(path("bomb.xlsx"), "a", zipfile.ZIP_DEFLATED) as z:
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as member:
            chunk = b" " * (1 << 20)
            for _ in range(300):
                member.write(chunk)



# ---- legacy .xls and binary .xlsb ------------------------------------------------------------


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


@case("example.xls")
def example_xls():
    wb = xlwt.Workbook()
    ws = wb.add_sheet("A")
    ws.write(0, 0, 1)
    ws.write(0, 2, "x")
    ws.write(2, 0, "y")
    wb.add_sheet("B")
    wb.save(path("example.xls"))


@case("example.xlsb")
def example_xlsb():
    bw.xlsb(path("example.xlsb"), [
        ("A", bw.row_header(0) + bw.bcell(2, 0, struct.pack("<I", bw.rk_int(1))) +
         bw.bcell(7, 2, struct.pack("<I", 0)) + bw.row_header(2) +
         bw.bcell(6, 0, bw.wide("y")) + bw.bcell(1, 1) + bw.bcell(1, 2)),
        ("B", b""),
    ], ["x"])


ERRORS = [("#NULL!", 0x00), ("#DIV/0!", 0x07), ("#VALUE!", 0x0F), ("#REF!", 0x17),
          ("#NAME?", 0x1D), ("#NUM!", 0x24), ("#N/A", 0x2A)]
LONG_TEXT = "".join(chr(0x41 + i % 26) for i in range(9000)) + "\u00e9\u6771"


@case("kinds.xls")
def kinds_xls():
    """What a spreadsheet program writes for each kind: numbers as RK (whole or hundredths)
    or NUMBER, dates as formatted numbers, booleans and errors, and shared strings, one of
    them long enough to run on into CONTINUE records."""
    wb = xlwt.Workbook()
    ws = wb.add_sheet("Kinds")
    date = xlwt.easyxf(num_format_str="YYYY-MM-DD hh:mm")
    values = [3.0, 0.1, -2.5, 1e21, 1.5e-7, 42, -7, 12.34, True, False,
              (datetime.datetime(2021, 1, 1, 12, 0), date),
              (datetime.date(2016, 10, 20), xlwt.easyxf(num_format_str="YYYY-MM-DD"))]
    row = 0
    for value in values:
        if isinstance(value, tuple):
            ws.write(row, 0, value[0], value[1])
        else:
            ws.write(row, 0, value)
        row += 1
    for _, code in ERRORS:
        ws.row(row).set_cell_error(0, code)
        row += 1
    for text in ["text", " padded ", "ISO 2 \u2014 Lav", LONG_TEXT]:
        ws.write(row, 0, text)
        row += 1
    wb.save(path("kinds.xls"))


def kinds_records():
    """The cell records of kinds.xls that need a hand layout: RK in all four forms, MULRK,
    cached formula results of every type, BOOLERR with each error code, a LABEL, a BLANK."""
    rows = [
        bw.rk(0, 0, bw.rk_int(42)) + bw.rk(0, 1, bw.rk_int(-7)) +
        bw.rk(0, 2, bw.rk_int(1234, True)) + bw.rk(0, 3, bw.rk_int(-5, True)) +
        bw.rk(0, 4, bw.rk_float(44197.5)) + bw.rk(0, 5, bw.rk_float(12.5, True)),
        bw.rec(0x00BD, struct.pack("<HH", 1, 0) +
               b"".join(struct.pack("<HI", 15, v)
                        for v in [bw.rk_int(1), bw.rk_int(250, True), bw.rk_float(0.75)]) +
               struct.pack("<H", 2)),
        bw.formula(2, 0, 2.5) + bw.formula_text(2, 1, "sum \u2014 ok") +
        bw.formula(2, 2, b"\1\0\1\0\0\0\xff\xff") +
        bw.formula(2, 3, b"\2\0\x17\0\0\0\xff\xff") +
        bw.formula(2, 4, b"\3\0\0\0\0\0\xff\xff") + bw.formula(2, 5, 44197.0),
        b"".join(bw.boolerr(3, i, code, True) for i, (_, code) in enumerate(ERRORS)) +
        bw.boolerr(3, 7, 0x2B, True),
        bw.boolerr(4, 0, 1) + bw.boolerr(4, 1, 0) + bw.label(4, 2, "label \u263a") +
        bw.rec(0x0201, bw.cell(4, 3)) + bw.number(4, 4, -0.001),
    ]
    return b"".join(rows)


@case("records.xls")
def records_xls():
    write("records.xls", bw.xls([("Records", kinds_records())]))


@case("continued.xls")
def continued_xls():
    """Shared strings broken across CONTINUE records: one whose characters change from one
    byte to two at the break, one whose header ends a record, one with formatting runs and
    phonetic data that run on over a break; and a formula text continued the same way."""
    first = "abc"
    second = "\u00e9t\u00e9"
    sst_body = struct.pack("<II", 4, 4)
    sst_body += struct.pack("<HB", 6, 0) + first.encode("latin-1")  # 3 of 6 characters
    cont1 = b"\1" + "\u6771\u4eac!".encode("utf-16-le")  # the other 3, two bytes each
    cont1 += struct.pack("<HB", len(second), 0)  # a header that ends the record
    cont2 = b"\0" + second.encode("latin-1")
    cont2 += struct.pack("<HBHI", 5, 0x0C, 1, 4) + b"ri"  # rich + phonetic, 2 of 5
    cont3 = b"\0" + b"ch"  # 4 of 5
    cont4 = b"\1" + "\u00ff".encode("utf-16-le") + b"\0\0"  # the last, half of the run
    cont5 = b"\1\0" + b"PHON" + struct.pack("<HB", 4, 0) + b"last"
    records = (bw.rec(0x00FC, sst_body) + b"".join(
        bw.rec(0x003C, c) for c in [cont1, cont2, cont3, cont4, cont5]))
    long_formula = (bw.formula(4, 0, b"\0\0\0\0\0\0\xff\xff") +
                    bw.rec(0x0207, struct.pack("<HB", 4, 0) + b"ab") +
                    bw.rec(0x003C, b"\1" + "\u00e9\u00e8".encode("utf-16-le")))
    cells = b"".join(bw.label_sst(i, 0, i) for i in range(4)) + long_formula
    write("continued.xls", bw.xls([("Strings", cells)], sst_records=records))


@case("offset.xls")
def offset_xls():
    """Values from C5 to E7 only; A1 and a row of B2:D2 are formatted but empty."""
    cells = (bw.rec(0x0201, bw.cell(0, 0)) +
             bw.rec(0x00BE, struct.pack("<HHHHHH", 1, 1, 15, 15, 15, 3)) +
             bw.label(4, 2, "c5") + bw.label(5, 3, "   ") + bw.label(6, 4, "e7"))
    write("offset.xls", bw.xls([("Offset", cells)]))


@case("encrypted.xls")
def encrypted_xls():
    filepass = bw.rec(0x002F, struct.pack("<HHH", 1, 1, 1) + bytes(48))
    write("encrypted.xls", bw.xls([("Secret", bw.number(0, 0, 1.0))], globals_before=filepass))


@case("kinds.xlsb")
def kinds_xlsb():
    def rk(col, value):
        return bw.bcell(2, col, struct.pack("<I", value))

    errors = b"".join(bw.bcell(3, i, bytes([code])) for i, (_, code) in enumerate(ERRORS))
    formula_tail = struct.pack("<HI", 0, 3) + b"\x1e\x01\x00" + struct.pack("<I", 0)
    records = (
        bw.row_header(0) + rk(0, bw.rk_int(42)) + rk(1, bw.rk_int(-7)) +
        rk(2, bw.rk_int(1234, True)) + rk(3, bw.rk_int(-5, True)) +
        rk(4, bw.rk_float(44197.5)) + rk(5, bw.rk_float(12.5, True)) +
        bw.row_header(1) + errors + bw.bcell(3, 7, b"\x2b") +
        bw.row_header(2) + bw.bcell(4, 0, b"\1") + bw.bcell(4, 1, b"\0") +
        bw.bcell(5, 2, struct.pack("<d", 0.1)) + bw.bcell(5, 3, struct.pack("<d", 1e21)) +
        bw.bcell(6, 4, bw.wide("inline \U0001F600")) + bw.bcell(7, 5, struct.pack("<I", 1)) +
        bw.bcell(62, 6, b"\1" + bw.wide("rich") + struct.pack("<I", 0)) + bw.bcell(1, 7) +
        bw.row_header(3) + bw.bcell(9, 0, struct.pack("<d", 2.5) + formula_tail) +
        bw.bcell(8, 1, bw.wide("sum") + formula_tail) + bw.bcell(10, 2, b"\1" + formula_tail) +
        bw.bcell(11, 3, b"\x17" + formula_tail) + bw.bcell(8, 4, bw.wide("") + formula_tail))
    bw.xlsb(path("kinds.xlsb"), [("Kinds", records)], ["shared \u00e9", " padded "])


@case("offset.xlsb")
def offset_xlsb():
    records = (bw.row_header(0) + bw.bcell(1, 0) + bw.row_header(4) +
               bw.bcell(6, 2, bw.wide("c5")) + bw.row_header(5) + bw.bcell(6, 3, bw.wide("   ")) +
               bw.row_header(6) + bw.bcell(6, 4, bw.wide("e7")))
    bw.xlsb(path("offset.xlsb"), [("Offset", records)])



@case("damaged_sheets.xls")
def damaged_sheets_xls():
    """Sheets that cannot be read between two that can; the last one ends without its EOF."""
    good = bw.number(0, 0, 1.0)
    stream = bw.workbook_stream([
        ("One", good),
        ("Missing string", bw.label_sst(0, 0, 3)),
        ("Odd error", bw.boolerr(0, 0, 0x99, True)),
        ("Rows back", bw.number(1, 0, 2.0) + bw.number(0, 0, 1.0)),
        ("Short record", bw.rec(0x0203, bw.cell(0, 0) + b"\0\0")),
        ("Two", bw.number(0, 0, 2.0)),
        ("Cut", good),
    ], sst_records=bw.sst(["only"]))
    # A sheet that points past the stream, and one whose records stop short.
    stream = stream[:-4] + bw.rec(0x0203, bw.cell(1, 0) + struct.pack("<d", 5.0))[:-3]
    write("damaged_sheets.xls", bw.compound_file([("Workbook", stream)]))


def regular_xls():
    """An .xls whose Workbook stream lies in regular sectors (5,000 cells)."""
    cells = b"".join(bw.number(i, 0, float(i)) for i in range(300))
    return bw.xls([("Big", cells)])


@case("damaged_files.xls")
def damaged_files_xls():
    """Containers that fail to open, written as damaged_<what>.xls."""
    whole = regular_xls()
    fat_at = 512 * (1 + struct.unpack_from("<I", whole, 76)[0])
    looped = bytearray(whole)
    struct.pack_into("<I", looped, fat_at + 4 * 3, 0)  # the fourth sector points back
    outside = bytearray(whole)
    struct.pack_into("<I", outside, fat_at + 4 * 3, 0x7FFF)
    no_workbook = bw.compound_file([("Sheet", b"x" * 100)])
    old = bw.compound_file([("Book", bw.rec(0x0809, struct.pack("<HH", 0x0500, 5)))])
    biff5 = bw.compound_file([("Workbook", bw.rec(0x0809, struct.pack("<HH", 0x0500, 5)))])
    header = bytearray(whole)
    struct.pack_into("<H", header, 30, 10)
    cases = {"loop": bytes(looped), "outside": bytes(outside), "no_workbook": no_workbook,
             "book": old, "biff5": biff5, "header": bytes(header),
             "cut": whole[:len(whole) // 2], "text": b"Angle,Track\n" * 100}
    for what, data in cases.items():
        write(f"damaged_{what}.xls", data)
    write("damaged_files.xls", whole)


@case("damaged_sheets.xlsb")
def damaged_sheets_xlsb():
    good = bw.row_header(0) + bw.bcell(5, 0, struct.pack("<d", 1.0))
    bw.xlsb(path("damaged_sheets.xlsb"), [
        ("One", good),
        ("Missing string", bw.row_header(0) + bw.bcell(7, 0, struct.pack("<I", 5))),
        ("Odd error", bw.row_header(0) + bw.bcell(3, 0, b"\x99")),
        ("Gone", None),
        ("Short cell", bw.row_header(0) + bw.bcell(5, 0, b"\0\0")),
        ("Long size", bw.row_header(0) + b"\x05\xff\xff\x03"),
        ("Two", good),
    ], ["only"])


for name in sys.argv[2:] or CASES:
    CASES[name]()
