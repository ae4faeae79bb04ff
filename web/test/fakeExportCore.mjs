// The core's side of a multicam export over folders a test makes: renders that play a script of
// progress events and write a small file where the quad would go (its request as JSON text),
// Flow Capture uploads that play their steps, copies and slices into the destination folder,
// rendered files deleted, file sizes, and the framework's folders, joins, folder operations and
// save dialog under the test's root. Renders and uploads can be refused, or held until
// `cancel_export` names their job, which then fails them with "cancelled" as the core does.
//
// Events go out through `deliver(answer, events)`: in Vitest it emits them and answers, in the
// rig it is `withEvents`, which sends them as the command runs.

import { copyFileSync, existsSync, mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

/**
 * @typedef {{
 *   renderFailure?: string,
 *   holdRender?: boolean,
 *   uploadFailure?: string,
 *   holdUpload?: boolean,
 *   assetId?: string,
 *   refusedCopies?: string[],
 *   savePath?: string | null,
 * }} ExportScript
 */

/** The lines a local render sends for `seconds` of output: expected, half, whole, complete. */
export function localRenderLines(seconds) {
  const us = Math.round(seconds * 1e6);
  return ['expected_output_us=' + us, 'frame=10', 'fps=50.0', 'out_time_us=' + Math.round(us / 2), 'speed=2.00x', 'out_time_us=' + us, 'complete'];
}

/**
 * @param {{
 *   root: string,
 *   deliver: (answer: any, events: [string, unknown][]) => any,
 *   script?: ExportScript,
 * }} options `root` holds the Downloads and application data folders
 */
export function exportCommands({ root, deliver, script = {} }) {
  /** @type {{ cmd: string, request: any }[]} */
  const requests = [];
  /** @type {Map<string, (failure: string) => void>} */
  const held = new Map();
  /** @type {string[]} */
  const cancelled = [];
  const folders = { download: join(root, 'Downloads'), appData: join(root, 'appData'), home: root, desktop: join(root, 'Desktop') };

  /** @param {string} jobId */
  const hold = (jobId) =>
    new Promise((_resolve, reject) => {
      held.set(jobId, reject);
    });

  /** @param {string} path @param {unknown} request */
  const writeOutput = (path, request) => {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, JSON.stringify(request));
    return statSync(path).size;
  };

  const commands = {
    available_video_encoders: () => [],
    /** @param {{ request: string }} args */
    multicam_render_local: async ({ request }) => {
      const r = JSON.parse(request);
      requests.push({ cmd: 'multicam_render_local', request: r });
      const seconds = r.panes[0]?.segments.reduce((sum, s) => sum + s.durationSec, 0) ?? 0;
      const lines = localRenderLines(seconds);
      if (script.holdRender) await hold(r.jobId);
      if (script.renderFailure) throw script.renderFailure;
      writeOutput(r.outputPath, r);
      return deliver(r.outputPath, lines.map((line) => ['multicam-render-local-progress', line]));
    },
    /** @param {{ request: string }} args */
    multicam_render: ({ request }) => {
      const r = JSON.parse(request);
      requests.push({ cmd: 'multicam_render', request: r });
      if (script.renderFailure) throw script.renderFailure;
      const bytes = writeOutput(r.outputPath, r);
      const total = r.durationSec;
      const clock = (s) => `00:${String(Math.floor(s / 60)).padStart(2, '0')}:${(s % 60).toFixed(2).padStart(5, '0')}`;
      return deliver(r.outputPath, [
        ['multicam-render-progress', { step: 'starting', durationSec: total, expectedOutputSec: total, outputPath: r.outputPath, panes: r.panes.length }],
        ['multicam-render-progress', { step: 'encoding', message: `frame=10 fps=50.0 time=${clock(total / 2)} speed=2.00x` }],
        ['multicam-render-progress', { step: 'complete', bytes }],
      ]);
    },
    /** @param {{ request: string }} args */
    flow_capture_upload_file: async ({ request }) => {
      const r = JSON.parse(request);
      requests.push({ cmd: 'flow_capture_upload_file', request: r });
      if (script.holdUpload) await hold(r.jobId);
      if (script.uploadFailure) throw script.uploadFailure;
      const assetId = script.assetId ?? 'A1';
      return deliver(assetId, [
        ['flow-capture-upload-progress', { step: 'authenticating' }],
        ['flow-capture-upload-progress', { step: 'initialising' }],
        ['flow-capture-upload-progress', { step: 'uploading', partNumber: 1, totalParts: 2 }],
        ['flow-capture-upload-progress', { step: 'uploading', partNumber: 2, totalParts: 2 }],
        ['flow-capture-upload-progress', { step: 'finalising' }],
        ['flow-capture-upload-progress', { step: 'processing' }],
        ['flow-capture-upload-progress', { step: 'complete', assetId }],
      ]);
    },
    /** @param {{ jobId: string }} args */
    cancel_export: ({ jobId }) => {
      cancelled.push(jobId);
      held.get(jobId)?.('cancelled');
      held.delete(jobId);
      return null;
    },
    /** @param {{ src: string, destDir: string, relName: string }} args */
    copy_file_to_dest: ({ src, destDir, relName }) => {
      if (script.refusedCopies?.some((name) => src.endsWith(name))) throw `copy ${src}: Permission denied`;
      const target = join(destDir, relName);
      mkdirSync(dirname(target), { recursive: true });
      copyFileSync(src, target);
      return statSync(target).size;
    },
    /** @param {import('../src/core').SliceMp4Args} args */
    slice_mp4_to_dest: ({ src, destDir, relName, sliceStartSec, sliceDurationSec, outTimecode }) => {
      if (script.refusedCopies?.some((name) => src.endsWith(name))) throw `ffmpeg slice exited with status 1`;
      return writeOutput(join(destDir, relName), { src, sliceStartSec, sliceDurationSec, outTimecode });
    },
    /** @param {{ path: string }} args */
    delete_rendered_file: ({ path }) => {
      if (!existsSync(path)) throw `Failed to delete rendered file: No such file or directory (os error 2)`;
      rmSync(path);
      return null;
    },
    /** @param {{ src: string }} args */
    local_file_size: ({ src }) => {
      if (!existsSync(src)) throw `stat ${src}: No such file or directory (os error 2)`;
      return statSync(src).size;
    },
    /** @param {{ directory: 'home' | 'appData' | 'desktop' | 'download' }} args */
    'plugin:path|resolve_directory': ({ directory }) => folders[directory],
    /** @param {{ paths: string[] }} args */
    'plugin:path|join': ({ paths }) => join(...paths),
    /** @param {{ path: string }} args */
    'plugin:fs|exists': ({ path }) => existsSync(path),
    /** @param {{ path: string, recursive: boolean }} args */
    'plugin:fs|mkdir': ({ path, recursive }) => (mkdirSync(path, { recursive }), null),
    /** @param {{ path: string, recursive: boolean }} args */
    'plugin:fs|remove': ({ path, recursive }) => (rmSync(path, { recursive }), null),
    'plugin:dialog|save': () => script.savePath ?? null,
  };
  return { commands, requests, cancelled, folders, script };
}
