import '../../test/pageGlobals';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { textFileHandlers } from '../../test/fakeTextCore.mjs';
import { advanceUntil, until } from '../../test/platform/until';

type Labels = typeof import('./audioLabels');
const US = '\u001f';
let appData: string;

/** The module as a page starts with it, over what local storage holds now. */
async function fresh(): Promise<Labels> {
  vi.resetModules();
  return import('./audioLabels');
}

beforeEach(() => {
  localStorage.clear();
  appData = mkdtempSync(join(tmpdir(), 'velkora-app-data-'));
  installFakeCore(textFileHandlers({ appData }));
});

afterEach(() => {
  vi.useRealTimers();
  rmSync(appData, { recursive: true, force: true });
});

describe('channel labels', () => {
  it('keys labels by folder, angle and zero-based channel, trims them, and removes one set to blanks', async () => {
    const l = await fresh();
    l.setLabel('/shoot', 'ISO 2', 0, '  Boom ');
    l.setLabel('/shoot', 'ISO 2', 1, 'Lav');
    expect(JSON.parse(localStorage.getItem('velkora-edit-audio-labels')!)).toEqual({
      [`/shoot${US}ISO 2${US}0`]: 'Boom',
      [`/shoot${US}ISO 2${US}1`]: 'Lav',
    });
    expect(l.labelOf(get(l.audioLabels), '/shoot', 'ISO 2', 0)).toBe('Boom');

    l.setLabel('/shoot', 'ISO 2', 0, '   ');
    expect(l.labelOf(get(l.audioLabels), '/shoot', 'ISO 2', 0)).toBe('');
    expect(l.labelsOfFolder('/shoot')).toEqual([{ roll: 'ISO 2', ch: 1, label: 'Lav' }]);
  });

  it("does not list the labels of '/a/bc' for '/a/b', nor keys of another shape", async () => {
    localStorage.setItem(
      'velkora-edit-audio-labels',
      JSON.stringify({
        [`/a/b${US}Main${US}0`]: 'Boom',
        [`/a/bc${US}Main${US}1`]: 'Other shoot',
        [`/a/b${US}Main${US}left`]: 'not a channel',
        [`/a/b${US}Main${US}2${US}x`]: 'four parts',
      }),
    );
    const l = await fresh();
    expect(l.labelsOfFolder('/a/b')).toEqual([{ roll: 'Main', ch: 0, label: 'Boom' }]);
    expect(l.labelsOfFolder(null)).toEqual([]);
  });

  it.each(['not json', '["Boom"]', '{"k": 3, "j": "  "}'])('reads unusable stored labels %j as none', async (text) => {
    localStorage.setItem('velkora-edit-audio-labels', text);
    expect(get((await fresh()).audioLabels)).toEqual({});
  });
});

describe('label templates', () => {
  it('saves nothing for a folder without labels, and says so', async () => {
    const l = await fresh();
    l.setLabel('/other', 'Main', 0, 'Boom');
    const saved = l.saveLabelTemplate('Day 1', '/shoot');
    expect(saved).toBeNull();
    expect(get(l.audioLabelTemplates)).toEqual([]);
    expect(l.templateSavedStatus(saved)).toBe('No labels to save as a template yet');
  });

  it('saves a blank name as "Untitled template", newest first, and keeps the list in local storage', async () => {
    const l = await fresh();
    l.setLabel('/shoot', 'Main', 0, 'Boom');
    l.setLabel('/shoot', 'ISO 2', 3, 'Lav 4');
    const first = l.saveLabelTemplate('Day 1', '/shoot')!;
    const second = l.saveLabelTemplate('   ', '/shoot')!;
    expect(second).toMatchObject({ name: 'Untitled template', map: { Main: { '0': 'Boom' }, 'ISO 2': { '3': 'Lav 4' } } });
    expect(second.id).toMatch(/^tpl_[0-9a-z]+_[0-9a-z]{5}$/);
    expect(l.templateSavedStatus(second)).toBe('Saved audio template “Untitled template”');
    expect(get(l.audioLabelTemplates).map((t) => t.id)).toEqual([second.id, first.id]);
    expect(JSON.parse(localStorage.getItem('velkora-edit-audio-label-templates')!)).toHaveLength(2);

    l.deleteLabelTemplate(first.id);
    const kept = get((await fresh()).audioLabelTemplates);
    expect(kept.map((t) => t.id)).toEqual([second.id]);
    expect(l.labelTemplateSize(kept[0])).toBe(2);
  });

  it('applies only numeric channel keys but counts every entry in its size', async () => {
    const l = await fresh();
    const template = { id: 'tpl_1', name: 'T', createdAt: 1, map: { Main: { x: 'Nope', '1': ' Boom ' } } };
    expect(l.labelTemplateSize(template)).toBe(2);
    const applied = l.applyLabelTemplate(template, '/day2');
    expect(applied).toBe(1);
    expect(l.labelsOfFolder('/day2')).toEqual([{ roll: 'Main', ch: 1, label: 'Boom' }]);
    expect(l.templateAppliedStatus(template, applied)).toBe('Applied “T” — 1 label');
    expect(l.templateAppliedStatus(template, 3)).toBe('Applied “T” — 3 labels');
  });

  it('reads an unusable stored list as empty', async () => {
    localStorage.setItem('velkora-edit-audio-label-templates', '{"id":"tpl_1"}');
    expect(get((await fresh()).audioLabelTemplates)).toEqual([]);
  });
});

describe('angle layout and durable mirror', () => {
  it('starts with no shoot and takes what a workspace writes', async () => {
    const l = await fresh();
    expect(get(l.angleLayout)).toEqual({ folder: null, angles: [] });
    l.setAngleLayout({ folder: '/shoot', angles: [{ roll: 'Main', channels: 2 }] });
    expect(get(l.angleLayout)).toEqual({ folder: '/shoot', angles: [{ roll: 'Main', channels: 2 }] });
    l.resetAngleLayout();
    expect(get(l.angleLayout)).toEqual({ folder: null, angles: [] });
  });

  it('restores empty labels from "durable-audio-labels.json" and writes changes back', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const file = join(appData, 'durable-audio-labels.json');
    writeFileSync(file, JSON.stringify({ [`/shoot${US}Main${US}0`]: 'Boom', [`/shoot${US}Main${US}1`]: 7 }));
    const l = await fresh();
    l.mirrorAudioLabels();
    await until(() => l.labelsOfFolder('/shoot').length === 1, 'the restored labels');
    expect(get(l.audioLabels)).toEqual({ [`/shoot${US}Main${US}0`]: 'Boom' });

    l.setLabel('/shoot', 'Main', 1, 'Lav');
    const written = () => (existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as Record<string, string>) : {});
    await advanceUntil(vi.advanceTimersByTimeAsync, () => written()[`/shoot${US}Main${US}1`] === 'Lav', 'the written labels');
  });
});
