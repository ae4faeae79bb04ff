// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAudioContext } from '../../test/fakeAudio';
import AudioMenu from './AudioMenu.svelte';
import { audioLabels, audioLabelTemplates, deleteLabelTemplate, labelOf, setLabel } from './audioLabels';
import ListenPin from './ListenPin.svelte';
import ListenSearch from './ListenSearch.svelte';
import { ChannelListening, CHOICE_STEREO, CHOICE_SUMMED, PIN_TITLE, type AudioMenuAt } from './listening';

const FOLDER = '/rushes/day1';
const mounted: Record<string, unknown>[] = [];

beforeEach(() => localStorage.clear());
afterEach(() => {
  for (const view of mounted.splice(0)) unmount(view);
  document.body.innerHTML = '';
  for (const t of get(audioLabelTemplates)) deleteLabelTemplate(t.id);
  for (const key of Object.keys(get(audioLabels))) {
    const [folder, roll, channel] = key.split('\u001f');
    setLabel(folder, roll, Number(channel), '');
  }
  vi.useRealTimers();
});

function render<P extends Record<string, unknown>>(component: unknown, props: P) {
  const target = document.createElement('div');
  document.body.append(target);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  mounted.push(mount(component as any, { target, props }));
  flushSync();
  return target;
}

const texts = (selector: string) => [...document.querySelectorAll(selector)].map((el) => el.textContent!.trim());
const type = (input: HTMLInputElement, value: string) => {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
};
const key = (input: HTMLElement, name: string) => {
  input.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
  flushSync();
};
const click = (el: Element) => {
  (el as HTMLElement).click();
  flushSync();
};

function menu(at: Partial<AudioMenuAt> = {}, choice = CHOICE_STEREO) {
  const calls = { choose: vi.fn(), pan: vi.fn(), close: vi.fn(), status: vi.fn() };
  render(AudioMenu, {
    menu: { angle: 'ISO 2', channels: 4, left: 1640, top: 544, ...at },
    choice,
    pan: 0.25,
    folder: FOLDER,
    onchoose: calls.choose,
    onpan: calls.pan,
    onclose: calls.close,
    onstatus: calls.status,
  });
  return calls;
}

describe('audio menu', () => {
  it('opens where it was placed with the angle\u2019s choices, channels and their labels', () => {
    setLabel(FOLDER, 'ISO 2', 0, 'Boom');
    menu({}, 1);
    const box = document.querySelector('.am-menu') as HTMLElement;
    expect([box.style.left, box.style.top]).toEqual(['1640px', '544px']);
    expect(texts('.am-heading')[0]).toBe('ISO 2 · audio');
    expect(texts('.am-radio')).toEqual(['Stereo pair (1 + 2) — default', 'All channels (summed)']);
    expect(texts('.am-ch')).toEqual(['1', '2', '3', '4']);
    expect(texts('.am-ch.am-on')).toEqual(['2']);
    const fields = [...document.querySelectorAll<HTMLInputElement>('.am-label')];
    expect(fields.map((f) => [f.placeholder, f.value])).toEqual([
      ['Channel 1', 'Boom'],
      ['Channel 2', ''],
      ['Channel 3', ''],
      ['Channel 4', ''],
    ]);
    expect((document.querySelector('.am-slider') as HTMLInputElement).value).toBe('0.25');
  });

  it('stores labels as they are typed, as text only', () => {
    menu();
    const field = document.querySelectorAll<HTMLInputElement>('.am-label')[2];
    type(field, '<b>Radio</b> ');
    expect(labelOf(get(audioLabels), FOLDER, 'ISO 2', 2)).toBe('<b>Radio</b>');
    expect(document.querySelector('.am-menu b')).toBeNull();
    type(field, '   ');
    expect(labelOf(get(audioLabels), FOLDER, 'ISO 2', 2)).toBe('');
  });

  it('hands each choice, the pan and a close back to its owner', () => {
    // Stereo is the stored choice already: picking it again still listens to this angle.
    const calls = menu();
    click(document.querySelectorAll('.am-ch')[3]);
    click(document.querySelectorAll('.am-radio input')[1]);
    click(document.querySelectorAll('.am-radio input')[0]);
    expect(calls.choose.mock.calls).toEqual([[3], [CHOICE_SUMMED], [CHOICE_STEREO]]);
    type(document.querySelector('.am-slider') as HTMLInputElement, '-0.5');
    click(document.querySelector('button[title="Centre"]')!);
    expect(calls.pan.mock.calls).toEqual([[-0.5], [0]]);
    click(document.querySelector('.am-backdrop')!);
    document.querySelector('.am-backdrop')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    expect(calls.close).toHaveBeenCalledTimes(2);
  });

  it('offers the pair and the sum for an angle without channels', () => {
    menu({ channels: 0 });
    expect(texts('.am-empty')).toEqual(['No audio channels found']);
    expect(texts('.am-radio')).toHaveLength(2);
    expect(document.querySelectorAll('.am-ch')).toHaveLength(0);
  });

  it('saves, applies and deletes label templates', () => {
    const calls = menu();
    const name = document.querySelector('.am-name') as HTMLInputElement;
    type(name, 'Day one');
    click(document.querySelector('button[title="Save all these labels as a reusable template"]')!);
    expect(calls.status).toHaveBeenLastCalledWith('No labels to save as a template yet');
    expect(name.value).toBe('Day one');

    setLabel(FOLDER, 'ISO 2', 1, 'Lav');
    key(name, 'Enter');
    expect(calls.status).toHaveBeenLastCalledWith('Saved audio template \u201cDay one\u201d');
    expect(name.value).toBe('');
    expect(texts('.am-heading')).toEqual(['ISO 2 · audio', 'Apply template']);
    expect(texts('.am-template-name')).toEqual(['Day one']);
    expect(texts('.am-size')).toEqual(['1']);

    setLabel(FOLDER, 'ISO 2', 1, '');
    click(document.querySelector('button[title="Apply this template\'s labels to the current rushes"]')!);
    expect(calls.status).toHaveBeenLastCalledWith('Applied \u201cDay one\u201d \u2014 1 label');
    expect(labelOf(get(audioLabels), FOLDER, 'ISO 2', 1)).toBe('Lav');

    click(document.querySelector('button[title="Delete template"]')!);
    expect(get(audioLabelTemplates)).toEqual([]);
    expect(document.querySelector('.am-template')).toBeNull();
  });
});

describe('listen search', () => {
  const angles = [
    { roll: 'Main', channels: 2 },
    { roll: 'ISO 2', channels: 4 },
  ];

  function search() {
    const onpick = vi.fn();
    render(ListenSearch, { angles, folder: FOLDER, onpick });
    const field = document.querySelector('.ls-field') as HTMLInputElement;
    field.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    return { onpick, field };
  }

  it('picks the only match with Enter and clears the field', () => {
    setLabel(FOLDER, 'Main', 0, 'Mix L');
    setLabel(FOLDER, 'ISO 2', 2, 'Boom');
    const { onpick, field } = search();
    expect(field.placeholder).toBe('What do you want to listen to?');
    type(field, 'bo');
    expect([texts('.ls-label'), texts('.ls-where')]).toEqual([['Boom'], ['ISO 2 · ch 3']]);
    key(field, 'Enter');
    expect(onpick.mock.calls).toEqual([['ISO 2', 2]]);
    expect(field.value).toBe('');
    expect(document.querySelector('.ls-menu')).toBeNull();
  });

  it('does not guess between several matches, says when none matches, and Escape clears', () => {
    setLabel(FOLDER, 'Main', 0, 'Boom A');
    setLabel(FOLDER, 'ISO 2', 1, 'boom b');
    setLabel('/rushes/day2', 'ISO 2', 0, 'Boom elsewhere');
    const { onpick, field } = search();
    type(field, ' BOOM');
    expect(texts('.ls-label')).toEqual(['Boom A', 'boom b']);
    key(field, 'Enter');
    expect(onpick).not.toHaveBeenCalled();
    click(document.querySelectorAll('.ls-item')[1]);
    expect(onpick.mock.calls).toEqual([['ISO 2', 1]]);

    type(field, '  radio ');
    expect(texts('.ls-none')).toEqual(['No labelled channel matches \u201cradio\u201d.']);
    key(field, 'Escape');
    expect(field.value).toBe('');
    expect(document.querySelector('.ls-menu')).toBeNull();
  });

  it('hides its list a moment after the field loses focus, so a click on an entry still lands', () => {
    vi.useFakeTimers();
    setLabel(FOLDER, 'Main', 1, 'Boom');
    const { field } = search();
    type(field, 'boom');
    field.dispatchEvent(new FocusEvent('blur'));
    flushSync();
    expect(document.querySelector('.ls-item')).not.toBeNull();
    vi.advanceTimersByTime(150);
    flushSync();
    expect(document.querySelector('.ls-menu')).toBeNull();
  });
});

describe('labels reach what is heard and the pin', () => {
  it('listening to channel 1 of ISO 2 labelled "Boom" reads "ISO 2: Boom" and pins "ISO 2 · Boom"', () => {
    setLabel(FOLDER, 'ISO 2', 0, 'Boom');
    const ctx = new FakeAudioContext({ state: 'running' });
    const selections: unknown[] = [];
    const statuses: string[] = [];
    const engine = {
      ctx,
      setPan() {},
      configureClip() {},
      setSelection: (l: number, r: number | null) => selections.push([l, r]),
      start() {},
      pause() {},
      resume() {},
      close() {},
    };
    const tc = { startTcMs: 0, durationMs: 60_000, fps: 25, tcString: '', dropFrame: false, extractedAt: 0, source: 'extracted' as const };
    const clip = { assetId: 'local:ISO 2:2.ISO.mov', name: '2.ISO.mov', cameraRoll: 'ISO 2', proxyUrl: null, tc, transcoding: false, tcError: null, vaultFile: null };
    const track = { cameraRoll: 'ISO 2', clips: [clip], playableClips: [clip], totalCount: 1, withTcCount: 1, transcodingCount: 0, trackStartMs: 0, trackEndMs: 60_000 };
    const l = new ChannelListening({
      engine,
      labelOf: (angle, ch) => labelOf(get(audioLabels), FOLDER, angle, ch),
      onStatus: (text) => statuses.push(text),
    });
    l.update({ tracks: [track], pathOf: () => '/rushes/day1/2.ISO.mov', showsAngleClip: true, pictureAngle: 'Main' });
    l.choose('ISO 2', 0);
    expect(selections.at(-1)).toEqual([0, null]);
    expect(statuses.at(-1)).toBe('ISO 2: Boom');

    const onrelease = vi.fn();
    render(ListenPin, { angle: 'ISO 2', choice: 0, folder: FOLDER, onrelease });
    const pin = document.querySelector('.lp-pin') as HTMLButtonElement;
    expect(pin.textContent!.replace(/\s+/g, ' ').trim()).toBe('ISO 2 · Boom ✕');
    expect(pin.title).toBe(PIN_TITLE);
    setLabel(FOLDER, 'ISO 2', 0, '');
    flushSync();
    expect(texts('.lp-text')).toEqual(['ISO 2 · ch 1']);
    click(pin);
    expect(onrelease).toHaveBeenCalledOnce();
  });
});
