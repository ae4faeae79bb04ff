// The core's AAF reader and relink scan for page tests: `read_aaf` answers the reader's JSON
// text of small timelines by path, `scan_relink_index` a rushes folder whose sidecars name one
// MobID twice and leave some proxies without a usable sidecar. Unknown paths fail with the
// core's texts. Shared by the Vitest fake core, the journeys' rig and the benchmark.

/** A SMPTE UMID text as the reader and the sidecars write it; `n` tells the clips apart. */
export function mobId(n) {
  return `urn:smpte:umid:060a2b34.01010105.01010f20.13000000.a1b2c3d4.e5f60718.293a4b5c.${n.toString(16).padStart(8, '0')}`;
}

export const MOB = { a: mobId(0xa1), b: mobId(0xb2), c: mobId(0xc3), d: mobId(0xd4), x: mobId(0xe5) };

/** @param {string} id @param {Record<string, unknown>} [more] */
function clip(id, name, srcStart, length, more = {}) {
  return { kind: 'clip', src_mob_id: id, src_slot_id: 1, src_start_fr: srcStart, src_name: name, length_fr: length, alternates: [], ...more };
}

/** @param {string} id */
function alternate(id, name) {
  return { src_mob_id: id, src_slot_id: 1, src_start_fr: 0, src_name: name, length_fr: 0, via: 'selector' };
}

/**
 * A 29.97 fps cut of two cameras: picture cuts that relink, one multicam cut with two other
 * angles (one of them not in the rushes), a cut missing from the rushes, fillers, a sound
 * track without a name and a timecode track with no cuts. Names carry markup, which shows as
 * text.
 */
export const TWO_CAM_TIMELINE = {
  compositions: [
    {
      mob_id: mobId(0x5e9),
      name: 'Scene 12 <b>cut</b> v3',
      usage: 'TopLevel',
      fps: 30000,
      fps_den: 1001,
      edit_rate: '30000/1001',
      duration_fr: 1800,
      tracks: [
        { slot_id: 1, kind: 'TC', name: 'TC1', rows: [{ kind: 'timecode', start_fr: 0, length_fr: 1800 }] },
        {
          slot_id: 2,
          kind: 'V',
          name: 'V1',
          rows: [
            clip(MOB.a, 'A001_C002 <i>wide</i>', 1800, 300),
            { kind: 'filler', start_fr: 300, length_fr: 30 },
            clip(MOB.b, 'B001_C004', 54_000, 600, { alternates: [alternate(MOB.c, 'C001_C001'), alternate(MOB.d, 'D001_C001')] }),
            { kind: 'transition', cut_point: 0, cut_fr: 930, length_fr: 0 },
            clip(MOB.x, '', 90, 870),
          ],
        },
        { slot_id: 3, kind: 'A', name: null, rows: [clip(MOB.a, 'A001_C002 <i>wide</i>', 1800, 1800)] },
      ],
      markers: [],
    },
  ],
  mob_id_index: Object.fromEntries(
    Object.values(MOB).map((id) => [id, { name: id, kind: 'MasterMob', found: true, cuts: 1 }]),
  ),
  file: { path: '/aaf/two-cam.aaf' },
  warnings: [],
};

/** A file whose cuts name only clips the rushes do not hold. */
export const UNMATCHED_TIMELINE = {
  compositions: [
    {
      name: 'Pickups',
      fps: 25,
      fps_den: 1,
      duration_fr: 250,
      tracks: [{ slot_id: 2, kind: 'V', name: 'V1', rows: [clip(mobId(0xf1), 'Z001_C001', 0, 250)] }],
    },
  ],
  mob_id_index: { [mobId(0xf1)]: { name: 'Z001_C001', kind: 'MasterMob', found: true, cuts: 1 } },
};

/** @param {string} id @param {string} camera */
function sidecar(id, camera) {
  return { sourceMobId: id, originalPath: `/Volumes/${camera}/${camera}.mov`, fps: 30000, fpsDen: 1001, tcStart: '01:00:00:00', tcDropFrame: false, shootDate: '2025-03-04', camera };
}

/**
 * The rushes under /rushes: A's MobID is recorded by two proxies (the first one listed wins),
 * one proxy has no sidecar and two have unusable ones.
 * @type {import('../src/core').RelinkScanResult}
 */
export const RUSHES_SCAN = {
  entries: [
    { proxyPath: '/rushes/A/A001_C002.mp4', sidecar: sidecar(MOB.a, 'A'), udtaFallback: false },
    { proxyPath: '/rushes/B/B001_C004.mp4', sidecar: sidecar(MOB.b, 'B'), udtaFallback: false },
    { proxyPath: '/rushes/A/copy/A001_C002.mp4', sidecar: sidecar(MOB.a, 'A'), udtaFallback: false },
    { proxyPath: '/rushes/C/C001_C001.mov', sidecar: sidecar(MOB.c, 'C'), udtaFallback: false },
  ],
  missingSidecar: ['/rushes/D/D001_C001.mp4'],
  badSidecar: [
    { proxyPath: '/rushes/B/B001_C009.mp4', reason: 'parse failed: expected value at line 1 column 1' },
    { proxyPath: '/rushes/C/C001_C003.mp4', reason: 'sidecar has empty sourceMobId' },
  ],
};

export const AAF_FILES = {
  '/aaf/two-cam.aaf': JSON.stringify(TWO_CAM_TIMELINE),
  '/aaf/unmatched.aaf': JSON.stringify(UNMATCHED_TIMELINE),
  '/aaf/empty.aaf': JSON.stringify({ compositions: [], mob_id_index: { [MOB.a]: {}, [MOB.x]: {} } }),
  '/aaf/edl.aaf': JSON.stringify({
    error: 'Not an AAF file',
    hint: 'Choose an .aaf file exported from the editor (File > Export > AAF).',
  }),
  '/aaf/garbled.aaf': 'Traceback (most recent call last):',
};

/**
 * A picture track of `cuts` cuts, every third one with two other angles, and rushes that hold
 * every other clip: the size of a feature's cut.
 * @param {number} cuts
 */
export function manyCuts(cuts) {
  const rows = Array.from({ length: cuts }, (_, i) =>
    clip(mobId(i), `A${String(i).padStart(3, '0')}_C${String(i % 97).padStart(3, '0')}`, i * 25, 48, {
      alternates: i % 3 === 0 ? [alternate(mobId(cuts + i), 'B'), alternate(mobId(2 * cuts + i), 'C')] : [],
    }),
  );
  const timeline = {
    compositions: [{ name: 'Feature reel 1', fps: 24000, fps_den: 1001, duration_fr: cuts * 48, tracks: [{ slot_id: 2, kind: 'V', name: 'V1', rows }] }],
    mob_id_index: Object.fromEntries(rows.map((row) => [row.src_mob_id, { name: row.src_name }])),
  };
  /** @type {import('../src/core').RelinkScanResult} */
  const scan = {
    entries: rows
      .filter((_, i) => i % 2 === 0)
      .map((row) => ({ proxyPath: `/rushes/${row.src_name}.mp4`, sidecar: sidecar(row.src_mob_id, 'A'), udtaFallback: false })),
    missingSidecar: [],
    badSidecar: [],
  };
  return { timeline, scan };
}

/**
 * `read_aaf` over `files` (path → the reader's output) and `scan_relink_index` over `folders`
 * (path → scan); anything else fails as the core does.
 * @param {{ files?: Record<string, string>, folders?: Record<string, import('../src/core').RelinkScanResult> }} [options]
 * @returns {Required<Pick<import('../e2e/fakeCore').FakeHandlers, 'read_aaf' | 'scan_relink_index'>>}
 */
export function aafHandlers({ files = AAF_FILES, folders = { '/rushes': RUSHES_SCAN } } = {}) {
  return {
    read_aaf: async ({ aafPath }) => {
      if (!Object.hasOwn(files, aafPath)) throw `AAF not found: ${aafPath}`;
      return files[aafPath];
    },
    scan_relink_index: async ({ folder }) => {
      if (!Object.hasOwn(folders, folder)) throw `Not a folder: ${folder}`;
      return folders[folder];
    },
  };
}
