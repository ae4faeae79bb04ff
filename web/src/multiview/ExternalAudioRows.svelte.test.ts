// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptedAudioProbe } from '../../test/fakeAudioProbe.mjs';
import { installFakeCore } from '../../test/fakeCore';
import type { RushFileUrl } from '../timeline/rushes';
import ExternalAudioRows from './ExternalAudioRows.svelte';
import type { MonitorSource } from './sessions';

const listing = vi.hoisted(() => ({ files: [] as RushFileUrl[], fail: null as string | null, asked: [] as string[][] }));
vi.mock('../timeline/rushes', () => ({
  listRushesFileUrls: async (productionId: string, shootId: string, cameraId: string) => {
    listing.asked.push([productionId, shootId, cameraId]);
    if (listing.fail !== null) throw new Error(listing.fail);
    return listing.files;
  },
}));

const DAY = 36_000_000;
const RANGE = { startMs: DAY, endMs: DAY + 100_000 };
const ROLL = 'External Audio';
const WAV1 = 'https://store.test/rushes/ea/take1.wav?X-Sig=secret';
const WAV2 = 'https://store.test/rushes/ea/take2.wav?X-Sig=secret';
const PLAIN = 'http://store.test/rushes/ea/take3.wav?X-Sig=secret';
const FILES: RushFileUrl[] = [
  { id: 'ea-1', name: 'take1.wav', url: WAV1 },
  { id: 'ea-2', name: 'take2.wav', url: WAV2 },
  { id: 'ea-3', name: 'take3.wav', url: PLAIN },
];

let host: HTMLElement;
let view: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (view) unmount(view);
  view = null;
  host?.remove();
  listing.files = [];
  listing.fail = null;
  listing.asked = [];
});

function render(expanded: { value: boolean }, monitor: MonitorSource | null = null) {
  host = document.createElement('div');
  document.body.append(host);
  const onMonitor = vi.fn();
  const onSeek = vi.fn();
  const props = $state({
    productionId: 'prod',
    shootId: 'day1',
    roll: ROLL,
    range: RANGE,
    expanded: expanded.value,
    monitor,
    onMonitor,
    onSeek,
  });
  view = mount(ExternalAudioRows, { target: host, props });
  flushSync();
  return { props, onMonitor, onSeek };
}

const text = () => host.textContent?.replace(/\s+/g, ' ').trim() ?? '';
const byTitle = (title: string) => {
  const found = host.querySelector<HTMLButtonElement>(`button[title="${title}"]`);
  if (!found) throw new Error(`no button "${title}" in: ${text()}`);
  return found;
};
const until = async (check: () => boolean) => {
  for (let i = 0; i < 1000 && !check(); i++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
  }
  expect(check()).toBe(true);
};

describe('external-audio rows', () => {
  it('probes every https file at once on the first opening, leaves others out and merges their tracks', async () => {
    const probe = scriptedAudioProbe({
      [WAV1]: { tracks: [{ trackIndex: 0, channels: 2 }], durationMs: 20_000, startTcMs: DAY + 10_000 },
      [WAV2]: { tracks: [{ trackIndex: 0, channels: 1 }, { trackIndex: 1, channels: 4 }], durationMs: 10_000, startTcMs: null },
    });
    probe.hold();
    const core = installFakeCore(probe.handlers);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    listing.files = FILES;
    const { props, onMonitor, onSeek } = render({ value: false });
    expect(text()).toBe('');
    expect(listing.asked).toEqual([]);

    props.expanded = true;
    flushSync();
    expect(text()).toBe('probing tracks…');
    await probe.inFlight(2);
    expect(probe.calls.sort()).toEqual([WAV1, WAV2]);
    expect(listing.asked).toEqual([['prod', 'day1', ROLL]]);
    expect(warn.mock.calls).toEqual([['[ea-probe] not probing a non-https URL for', 'ea-3', 'store.test/rushes/…']]);
    probe.release();
    await until(() => host.querySelector('.ea-track') !== null);

    // Track 1 is stereo in one file and mono in the other: the wider count stands.
    expect([...host.querySelectorAll('.ea-track')].map((row) => row.querySelector('.ea-label')?.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      'Track 1 2 ch ▸',
      'Track 2 4 ch ▸',
    ]);
    const trackOne = host.querySelector('.ea-track[data-track="0"]')!;
    const bars = [...trackOne.querySelectorAll<HTMLButtonElement>('.ea-file')];
    expect(bars.map((b) => [b.title, b.style.left, b.style.width])).toEqual([
      ['ea-1 — seek to start', '10%', '20%'],
      // No start timecode: drawn from the day's start.
      ['ea-2 — seek to start', '0%', '10%'],
    ]);
    bars[0].click();
    bars[1].click();
    expect(onSeek.mock.calls).toEqual([[DAY + 10_000], [DAY]]);

    byTitle('Monitor track 2').click();
    expect(onMonitor.mock.calls).toEqual([[{ roll: ROLL, track: 1 }]]);
    byTitle('Expand channels').click();
    flushSync();
    expect([...host.querySelectorAll('.ea-channel')].map((row) => row.querySelector('.ea-monitor')?.textContent?.trim())).toEqual([
      'ch 1',
      'ch 2',
    ]);
    byTitle('Monitor channel 2').click();
    expect(onMonitor.mock.calls.at(-1)).toEqual([{ roll: ROLL, track: 0, ch: 1 }]);
    expect(host.querySelector('.ea-channel[data-ch="1"] .ea-file')?.getAttribute('title')).toBe('ea-1 · ch 2 — seek to start');

    // Closing and opening the row again keeps what was probed.
    props.expanded = false;
    flushSync();
    props.expanded = true;
    flushSync();
    expect(core.names().filter((n) => n === 'probe_audio_file')).toHaveLength(2);
    expect(listing.asked).toHaveLength(1);
  });

  it('marks the monitored track or channel', async () => {
    installFakeCore(scriptedAudioProbe({ [WAV1]: { tracks: [{ trackIndex: 0, channels: 2 }], durationMs: 1000 } }).handlers);
    listing.files = [FILES[0]];
    const { props } = render({ value: true }, { roll: ROLL, track: 0 });
    await until(() => host.querySelector('.ea-track') !== null);
    expect(byTitle('Monitor track 1').getAttribute('aria-pressed')).toBe('true');
    byTitle('Expand channels').click();
    props.monitor = { roll: ROLL, track: 0, ch: 1 };
    flushSync();
    expect(byTitle('Monitor track 1').getAttribute('aria-pressed')).toBe('false');
    expect(byTitle('Monitor channel 2').getAttribute('aria-pressed')).toBe('true');
    expect(byTitle('Collapse channels')).toBeTruthy();
  });

  it.each([
    [
      'every probe failing',
      null,
      ['[ea-probe] probe_audio_file FAILED for', 'ea-2', 'ffprobe exited with status 1: store.test/rushes/…: Server returned 403 Forbidden'],
    ],
    ['the listing failing', 'listing refused', ['[dailies] external audio probe failed for', ROLL, new Error('listing refused')]],
  ])('shows "no audio tracks detected" with %s', async (_name, listingFailure, warned) => {
    installFakeCore(scriptedAudioProbe({ [WAV2]: { fail: `ffprobe exited with status 1: ${WAV2}: Server returned 403 Forbidden` } }).handlers);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    listing.files = [FILES[1]];
    listing.fail = listingFailure;
    render({ value: true });
    await until(() => text() === 'no audio tracks detected');
    expect(warn.mock.calls).toEqual([warned]);
  });
});
