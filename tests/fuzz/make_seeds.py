"""Writes the seed corpus of one fuzz target into a folder: small valid inputs made now (media
with ffmpeg, keys and signatures with minisign) and a few near misses.

    make_seeds.py <target> <folder>
"""

import base64
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile


def record_reader():
    texts = [
        '{"request":{"panes":[{"label":"A","path":"/m/a.mov","durationSec":12.5}],'
        '"outputPath":"/out/x.mp4","jobId":"j-1"}}',
        '[1,-2,3.5e2,18446744073709551615,-9223372036854775808,1.7976931348623157e308]',
        '{"a":1,"a":2,"b":{"c":[{"d":true,"d":false}]},"~/":null}',
        '"\\u00e9\\ud83c\\udfac\\n\\"quoted\\"\\\\"',
        '[[[[[[[[[[[[[[[[{"deep":[]}]]]]]]]]]]]]]]]]',
        '{"unterminated": [1, 2',
        '{"trailing": 1,}',
        '  null  ',
    ]
    return {f'text-{i}.json': t.encode() for i, t in enumerate(texts)}


def mp4_timecode():
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        clips = {
            'tmcd-ndf.mov': ['-r', '25', '-timecode', '01:00:00:00'],
            'tmcd-df.mov': ['-r', '30000/1001', '-timecode', '00:59:59;28'],
            'tmcd-faststart.mp4': ['-r', '24', '-timecode', '10:00:00:00', '-movflags',
                                   '+faststart'],
            'no-tmcd.mp4': ['-r', '25'],
        }
        for name, extra in clips.items():
            path = os.path.join(tmp, name)
            subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i',
                            'color=c=black:s=16x16:d=0.12', '-c:v', 'libx264', '-preset',
                            'ultrafast', '-pix_fmt', 'yuv420p'] + extra + [path],
                           check=True, timeout=120, stdin=subprocess.DEVNULL)
            with open(path, 'rb') as f:
                out[name] = f.read()
    whole = out['tmcd-ndf.mov']
    out['cut-half.mov'] = whole[:len(whole) // 2]
    return out


def byte_range():
    cases = [
        (1000, 'bytes=0-99'), (1000, 'bytes=900-'), (1000, 'bytes=-100'), (1000, 'bytes=0-0'),
        (1000, 'Bytes = 5 - 9'), (1000, 'bytes=0-9,20-29'), (1000, 'bytes=1000-'),
        (1000, 'items=0-1'), (0, 'bytes=-1'), (2**64 - 1, 'bytes=18446744073709551614-'),
        (5, None),
    ]
    return {f'range-{i}': struct.pack('<Q', size) + (header or '').encode()
            for i, (size, header) in enumerate(cases)}


def signed_material(tmp):
    """A minisign key pair, a package and its signatures (prehashed, and legacy with -l)."""
    pub, sec = os.path.join(tmp, 'key.pub'), os.path.join(tmp, 'key.sec')
    package = os.path.join(tmp, 'package.AppImage')
    subprocess.run(['minisign', '-G', '-W', '-p', pub, '-s', sec], check=True, timeout=60,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(package, 'wb') as f:
        f.write(b'\x7fELF package bytes \x00\x01\x02' * 8)
    signatures = {}
    for name, extra in (('prehashed', []), ('legacy', ['-l'])):
        sig = os.path.join(tmp, name + '.minisig')
        subprocess.run(['minisign', '-S', '-s', sec, '-m', package, '-x', sig,
                        '-t', 'release 0.2.0'] + extra,
                       check=True, timeout=60, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(sig, 'rb') as f:
            signatures[name] = f.read()
    with open(pub, 'rb') as f, open(package, 'rb') as g:
        return f.read(), signatures, g.read()


def minisign():
    with tempfile.TemporaryDirectory() as tmp:
        key, signatures, package = signed_material(tmp)
    out = {f'{name}.seed': key + b'\0' + sig + b'\0' + package
           for name, sig in signatures.items()}
    key_line = key.splitlines()[1]
    out['key-line-only.seed'] = key_line + b'\0' + signatures['legacy'] + b'\0' + package
    out['base64.seed'] = base64.b64encode(key) + b'\0' + base64.b64encode(key) + b'\0'
    return out


def update_manifest():
    with tempfile.TemporaryDirectory() as tmp:
        _key, signatures, _package = signed_material(tmp)
    signature = base64.b64encode(signatures['prehashed']).decode()
    manifests = {
        'newer': ('0.1.7', {'version': '0.2.0', 'notes': 'Fixes', 'date': '2024-05-01T10:00:00Z',
                            'platforms': {'linux-x86_64': {'url': 'https://u.invalid/p.AppImage',
                                                           'signature': signature}}}),
        'prerelease': ('1.0.0-rc.1', {'version': '1.0.0-rc.2+build.5', 'platforms': {
            'linux-x86_64': {'url': 'https://u.invalid/p', 'signature': signature}}}),
        'same': ('0.2.0', {'version': '0.2.0', 'platforms': {}}),
        'other-platform': ('0.1.0', {'version': '0.3.0', 'platforms': {
            'darwin-aarch64': {'url': 'https://u.invalid/p', 'signature': signature}}}),
        'bad-version': ('0.1.0', {'version': '1.0', 'platforms': {}}),
    }
    return {name + '.seed': current.encode() + b'\0' + json.dumps(manifest).encode()
            for name, (current, manifest) in manifests.items()}


def binary_workbook():
    """The real .xls and .xlsb files and ones put together record by record; the .xlsb parts
    stored, not deflated, so that a mutated byte reaches the record reader."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, '..', 'cpp', 'ask_velkora'))
    import binary_workbooks as bw
    out = {}
    fixtures = os.path.join(here, '..', '..', '..', 'shared', 'fixtures', 'workbooks')
    for name in sorted(os.listdir(fixtures)):
        if name.endswith(('.xls', '.xlsb')):
            with open(os.path.join(fixtures, name), 'rb') as f:
                out[name + '.seed'] = (b'\1' if name.endswith('.xlsb') else b'\0') + f.read()
    cells = (bw.rk(0, 0, bw.rk_int(42)) + bw.number(0, 1, 0.5) + bw.label(1, 0, 'label') +
             bw.label_sst(1, 1, 0) + bw.boolerr(2, 0, 7, True) + bw.formula_text(2, 1, 'f') +
             bw.rec(0x00BD, struct.pack('<HHHIHIH', 3, 0, 15, 2, 15, 6, 1)))
    out['records.xls.seed'] = b'\0' + bw.xls([('A', cells), ('B', b'')],
                                              sst_records=bw.sst(['shared', '\u6771']))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'book.xlsb')
        sheet = (bw.row_header(0) + bw.bcell(2, 0, struct.pack('<I', bw.rk_int(1))) +
                 bw.bcell(7, 1, struct.pack('<I', 0)) + bw.row_header(2) +
                 bw.bcell(6, 0, bw.wide('text')) + bw.bcell(3, 1, b'\x07') +
                 bw.bcell(5, 2, struct.pack('<d', 0.25)) + bw.bcell(4, 3, b'\1'))
        bw.xlsb(path, [('A', sheet), ('B', b'')], ['shared'], compression=zipfile.ZIP_STORED)
        with open(path, 'rb') as f:
            out['records.xlsb.seed'] = b'\1' + f.read()
    return out


SEEDS = {'record_reader': record_reader, 'mp4_timecode': mp4_timecode,
         'byte_range': byte_range, 'minisign': minisign, 'update_manifest': update_manifest,
         'binary_workbook': binary_workbook}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in SEEDS:
        sys.exit('usage: make_seeds.py {%s} <folder>' % '|'.join(SEEDS))
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS[sys.argv[1]]().items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
