#!/usr/bin/python3
"""openpyxl_read.py FILE [all|cap]: the baseline of track_map_bench. Reads the workbook with
python3-openpyxl in read-only mode and joins each row's values with tabs, as the track-map
reader does: every row (all), or only until the text passes 200,000 characters (cap)."""

import sys

import openpyxl

path = sys.argv[1]
stop_at_cap = len(sys.argv) > 2 and sys.argv[2] == "cap"
wb = openpyxl.load_workbook(path, read_only=True)
chars = 0
for ws in wb.worksheets:
    for values in ws.iter_rows(values_only=True):
        line = "\t".join("" if v is None else str(v) for v in values).rstrip()
        chars += len(line) + 1
        if stop_at_cap and chars > 200_000:
            sys.exit(0)
