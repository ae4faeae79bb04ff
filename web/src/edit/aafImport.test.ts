import { afterEach, describe, expect, it, vi } from 'vitest';
import type { RelinkScanResult } from '../core';
import { AAF_FILES, MOB, RUSHES_SCAN, TWO_CAM_TIMELINE, aafHandlers } from '../../test/fakeAafCore.mjs';
import { installFakeCore } from '../../test/fakeCore';
import { errorText } from '../services/errorText';
import {
  aafTimecode,
  buildRelinkIndex,
  compositionLine,
  importAaf,
  mobIdTail,
  parseAafAnswer,
  readImportPaths,
  resolveAafImport,
  type AafTimeline,
} from './aafImport';

const entry = (proxyPath: string, sourceMobId: string) => ({
  proxyPath,
  sidecar: { sourceMobId, fps: 25, fpsDen: 1, tcStart: '', tcDropFrame: false, shootDate: '', camera: '' },
  udtaFallback: false,
});
const scanOf = (...entries: ReturnType<typeof entry>[]): RelinkScanResult => ({ entries, missingSidecar: [], badSidecar: [] });

describe("the reader's answer", () => {
  it.each([
    ['an error with a hint', '{"error":"Not an AAF file","hint":"Export it as AAF"}', 'Not an AAF file — Export it as AAF'],
    ['an error without a hint', '{"error":"Not an AAF file"}', 'Not an AAF file'],
    ['an error with an empty hint', '{"error":"Not an AAF file","hint":""}', 'Not an AAF file'],
    ['an error beside a timeline', '{"error":"x","hint":"y","compositions":[]}', 'x — y'],
    ["the interpreter's trace", 'Traceback (most recent call last):', /^AAF reader returned non-JSON: .+/],
    ['nothing', '', /^AAF reader returned non-JSON: .+/],
    ['a list', '[]', 'AAF reader returned non-JSON: not a JSON object'],
    ['null', 'null', 'AAF reader returned non-JSON: not a JSON object'],
  ])('%s fails the import', (_case, text, message) => {
    expect(() => parseAafAnswer(text)).toThrow(message);
  });

  it('keeps every field of a timeline, those it does not read included', () => {
    expect(parseAafAnswer(AAF_FILES['/aaf/two-cam.aaf'])).toEqual(TWO_CAM_TIMELINE);
  });
});

describe('the relink index', () => {
  it('keeps the first proxy of a MobID and logs each later one once', () => {
    const lines: string[] = [];
    const index = buildRelinkIndex(RUSHES_SCAN, (line) => lines.push(line));
    expect(index.get(MOB.a)?.proxyPath).toBe('/rushes/A/A001_C002.mp4');
    expect([...index.keys()]).toEqual([MOB.a, MOB.b, MOB.c]);
    expect(lines).toEqual([
      `[aafRelink] duplicate sourceMobId ${MOB.a} — keeping first /rushes/A/A001_C002.mp4, ignoring /rushes/A/copy/A001_C002.mp4`,
    ]);
  });

  it('skips an empty MobID and matches only the exact text', () => {
    const lines: string[] = [];
    const upper = MOB.b.toUpperCase();
    const index = buildRelinkIndex(scanOf(entry('/r/empty.mp4', ''), entry('/r/empty2.mp4', ''), entry('/r/b.mp4', upper)), (l) =>
      lines.push(l),
    );
    expect([...index.keys()]).toEqual([upper]);
    expect(lines).toEqual([]);
    const timeline: AafTimeline = {
      compositions: [{ tracks: [{ kind: 'V', rows: [{ kind: 'clip', src_mob_id: MOB.b }, { kind: 'clip', src_mob_id: '' }] }] }],
    };
    expect(resolveAafImport(timeline, scanOf(), index).stats).toMatchObject({ cutsTotal: 2, cutsResolved: 0 });
  });

  it('logs through the console by default', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    buildRelinkIndex(RUSHES_SCAN);
    expect(warn.mock.calls).toEqual([[expect.stringMatching(/^\[aafRelink\] duplicate sourceMobId /)]]);
  });
});

describe('resolving the cuts', () => {
  it('matches every cut and alternate of the first composition and counts them', () => {
    const result = resolveAafImport(TWO_CAM_TIMELINE, RUSHES_SCAN, buildRelinkIndex(RUSHES_SCAN, () => {}));
    expect(result.resolvedTracks.map((t) => [t.track.kind, t.resolvedCount, t.totalClipCount])).toEqual([
      ['TC', 0, 0],
      ['V', 2, 3],
      ['A', 1, 1],
    ]);
    const [, picture] = result.resolvedTracks;
    expect(picture.cuts.map((c) => [c.src_name, c.src_start_fr, c.length_fr, c.resolved?.proxyPath ?? null])).toEqual([
      ['A001_C002 <i>wide</i>', 1800, 300, '/rushes/A/A001_C002.mp4'],
      ['B001_C004', 54_000, 600, '/rushes/B/B001_C004.mp4'],
      ['', 90, 870, null],
    ]);
    expect(picture.cuts[1].alternates.map((a) => [a.id.src_name, a.resolved?.proxyPath ?? null])).toEqual([
      ['C001_C001', '/rushes/C/C001_C001.mov'],
      ['D001_C001', null],
    ]);
    expect(result.stats).toEqual({ cutsTotal: 4, cutsResolved: 3, cutsUnresolved: 1, mobIdsReferenced: 5, mobIdsResolved: 3 });
    expect(result.timeline).toBe(TWO_CAM_TIMELINE);
    expect(result.scan).toBe(RUSHES_SCAN);
  });

  it.each([
    ['no composition', { compositions: [], mob_id_index: { [MOB.a]: {}, [MOB.x]: {} } }, 0, 2, 1],
    ['no compositions field', { mob_id_index: { [MOB.b]: {} } }, 0, 1, 1],
    ['a second composition', { compositions: [{ tracks: [] }, TWO_CAM_TIMELINE.compositions[0]] }, 0, 0, 0],
  ])('%s: %s tracks, the MobID tiles still counted', (_case, timeline, tracks, referenced, found) => {
    const result = resolveAafImport(timeline as AafTimeline, RUSHES_SCAN, buildRelinkIndex(RUSHES_SCAN, () => {}));
    expect(result.resolvedTracks).toHaveLength(tracks);
    expect(result.stats).toEqual({ cutsTotal: 0, cutsResolved: 0, cutsUnresolved: 0, mobIdsReferenced: referenced, mobIdsResolved: found });
  });
});

describe('timecode of a frame count', () => {
  it.each([
    [1800, { fps: 30000, fps_den: 1001 }, '00:01:00:00'],
    [1799, { fps: 30000, fps_den: 1001 }, '00:00:59:29'],
    [1440, { fps: 24000, fps_den: 1001 }, '00:01:00:00'],
    [50, { fps: 25, fps_den: 0 }, '00:00:02:00'],
    [90_000, {}, '01:00:00:00'],
    [2_160_000, { fps: 25, fps_den: 1 }, '24:00:00:00'],
    [-30, { fps: 30, fps_den: 1 }, '00:00:01:00'],
    [29.6, { fps: 30, fps_den: 1 }, '00:00:01:00'],
    [undefined, { fps: 30, fps_den: 1 }, '00:00:00:00'],
    [10, { fps: 0.2, fps_den: 1 }, '00:00:10:00'],
  ])('%s frames at %o is %s', (frames, composition, text) => {
    expect(aafTimecode(frames, composition)).toBe(text);
  });

  it.each([
    [TWO_CAM_TIMELINE, '30000/1001 fps · duration 00:01:00:00 · 1 composition'],
    [{ compositions: [{ fps: 25, fps_den: 0, duration_fr: 50 }, {}] }, '25/1 fps · duration 00:00:02:00 · 2 compositions'],
    [{ compositions: [] }, '25/1 fps · duration 00:00:00:00 · 0 compositions'],
  ])('the composition line of %#', (timeline, line) => {
    expect(compositionLine(timeline as AafTimeline)).toBe(line);
  });

  it.each([
    [MOB.a, '…000000a1'],
    ['urn:smpte:umid:060a2b34.abc', '…abc'],
    ['no-dots-here-at-all', '…e-at-all'],
    ['', ''],
  ])('the end of MobID %s reads %s', (id, tail) => {
    expect(mobIdTail(id)).toBe(tail);
  });
});

describe('an import', () => {
  it('asks the reader and the scan at once and resolves with both', async () => {
    const asked: string[] = [];
    const answers: Record<string, (value: unknown) => void> = {};
    const pending = importAaf('/aaf/two-cam.aaf', '/rushes', {
      readAaf: (path) => new Promise((resolve) => ((answers.read = resolve as never), asked.push(`read ${path}`))),
      scanRelinkIndex: (folder) => new Promise((resolve) => ((answers.scan = resolve as never), asked.push(`scan ${folder}`))),
    });
    expect(asked).toEqual(['read /aaf/two-cam.aaf', 'scan /rushes']);
    answers.scan(RUSHES_SCAN);
    answers.read(AAF_FILES['/aaf/two-cam.aaf']);
    expect((await pending).stats.cutsResolved).toBe(3);
  });

  const never = () => new Promise<never>(() => {});
  it.each([
    ['the reader fails', () => Promise.reject('AAF not found: /aaf/x.aaf'), never, 'AAF not found: /aaf/x.aaf'],
    ['the scan fails', never, () => Promise.reject('Not a folder: /rushes'), 'Not a folder: /rushes'],
    ["the reader's answer is not JSON", () => Promise.resolve('oops'), never, /^AAF reader returned non-JSON: /],
  ])('%s while the other call never answers: the import fails with its text', async (_case, read, scan, message) => {
    const failure = await importAaf('/aaf/x.aaf', '/rushes', { readAaf: read, scanRelinkIndex: scan }).catch((err: unknown) => err);
    expect(errorText(failure)).toMatch(message);
  });

  it("goes through the core's commands by default", async () => {
    const core = installFakeCore(aafHandlers());
    const result = await importAaf('/aaf/unmatched.aaf', '/rushes');
    expect(core.calls).toEqual([
      { cmd: 'read_aaf', args: { aafPath: '/aaf/unmatched.aaf' } },
      { cmd: 'scan_relink_index', args: { folder: '/rushes' } },
    ]);
    expect(result.stats).toEqual({ cutsTotal: 1, cutsResolved: 0, cutsUnresolved: 1, mobIdsReferenced: 1, mobIdsResolved: 0 });
  });
});

describe('the last import paths', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['absent', null, { aafPath: '', folder: '' }],
    ['not JSON', '{aafPath', { aafPath: '', folder: '' }],
    ['a list', '["/a.aaf","/r"]', { aafPath: '', folder: '' }],
    ['one of them not a text', '{"aafPath":"/a.aaf","folder":7}', { aafPath: '/a.aaf', folder: '' }],
    ['both', '{"aafPath":"/a.aaf","folder":"/r"}', { aafPath: '/a.aaf', folder: '/r' }],
  ])('stored %s', (_case, stored, paths) => {
    vi.stubGlobal('localStorage', { getItem: (key: string) => (key === 'velkora.aafImport.paths' ? stored : null) });
    expect(readImportPaths()).toEqual(paths);
  });

  it('storage that cannot be read gives empty paths', () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
    });
    expect(readImportPaths()).toEqual({ aafPath: '', folder: '' });
  });
});
