#!/usr/bin/python3
"""Writes the workbooks that the track-map reader's tests read: make_workbooks.py FOLDER
[NAME...] writes the files named (all of them when none is named) into FOLDER. Spreadsheet files come from python3-openpyxl (xlsx, xlsm) and python3-odf (ods);
cases that neither can write (shared strings with rich and phonetic runs, cached formula
results, broken or oversized parts) are zip packages put together here from their XML."""

import datetime
import os
import sys
import zipfile

import openpyxl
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


for name in sys.argv[2:] or CASES:
    CASES[name]()
