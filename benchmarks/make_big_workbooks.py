#!/usr/bin/python3
"""make_big_workbooks.py FOLDER ROWS: writes track_map.xlsx (python3-openpyxl, write-only mode)
and track_map.ods (its content.xml written directly, in the form spreadsheet applications
write it) holding the same ROWS rows of an audio track map under a heading row."""

import sys
import zipfile
from xml.sax.saxutils import escape

import openpyxl

folder, rows = sys.argv[1], int(sys.argv[2])
HEADING = ["Angle", "Track", "Name", "Role", "Mic", "Notes", "Take", "Level"]


def row(i):
    return [f"ISO {i % 12}", i % 16 + 1, f"Person {i}", "TX (program)", f"Lav {i % 8}",
            "ok" if i % 3 else "", i, 0.25 * i]


wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Map")
ws.append(HEADING)
for i in range(rows):
    ws.append(row(i))
wb.save(f"{folder}/track_map.xlsx")


def cell(value):
    if value == "":
        return "<table:table-cell/>"
    if isinstance(value, str):
        return ('<table:table-cell office:value-type="string" calcext:value-type="string">'
                f"<text:p>{escape(value)}</text:p></table:table-cell>")
    return (f'<table:table-cell office:value-type="float" office:value="{value}" '
            f'calcext:value-type="float"><text:p>{value}</text:p></table:table-cell>')


NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"')
parts = [f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {NS} '
         'office:version="1.3"><office:body><office:spreadsheet><table:table table:name="Map">'
         '<table:table-column table:number-columns-repeated="1024"/>']
for values in [HEADING] + [row(i) for i in range(rows)]:
    parts.append("<table:table-row>" + "".join(cell(v) for v in values) +
                 '<table:table-cell table:number-columns-repeated="1016"/></table:table-row>')
parts.append('<table:table-row table:number-rows-repeated="1048575">'
             '<table:table-cell table:number-columns-repeated="1024"/></table:table-row>'
             "</table:table></office:spreadsheet></office:body></office:document-content>")
with zipfile.ZipFile(f"{folder}/track_map.ods", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
    z.writestr("content.xml", "".join(parts))
