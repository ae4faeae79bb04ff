"""Real-window journeys of the edit workspace in the application's own page, with the real core
and a PulseAudio null sink as the sound device, driven by real input (xdotool):

  - a flat rushes folder made by ffmpeg (two Main clips ten seconds apart, an ISO with four
    audio streams of distinct pitch, a clip without timecode, a name that holds no angle) is
    picked in the real folder dialog and read through the core's folder listing and probes;
  - the keys I, Space, Space, O and Enter mark a range of the Main angle and add it as a cut, and
    the Sequence monitor plays that cut (its painted frames advance): the clip is a plain MP4
    with B-frames, as cameras write them, which the Sequence reads from the core's fragmented
    copy;
  - channel 3 of "ISO 2" chosen in that angle's audio menu and a click on the Source's Play: the
    sink's monitor hears that stream's pitch alone, the Source picture's own sound muted;
  - an X screenshot of the workspace.

The pitch is counted from zero crossings; the counting itself is checked first on the streams
of the ISO clip as ffmpeg decodes them.

    edit_workspace_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import wait_until  # noqa: E402
from journey_support import (SessionJourneys, MONITOR_CHANNELS, MONITOR_RATE, click_element,  # noqa: E402
                             open_sink_session, parse_journey_args,
                             pick_folder_in_dialog, press_keys, read_pcm, recorded_tail,
                             run_journeys, sink_recording, tone_hz)
from media_page import bundled_script  # noqa: E402

ARGS = None
MEDIA = {}
DIALOG_TITLE = 'Pick the rushes folder (flat — angle in filename)'
# A deadline against a hang only: the machine may be loaded. A page script may wait that long,
# and WebDriver longer still, so that the page's own error names what it waited for.
# Below the WebDriver client's 150 s wait for an answer, so that a page wait fails with its own
# message.
PAGE_DEADLINE_MS = 120_000
SCRIPT_TIMEOUT_MS = 240_000
WAIT_S = PAGE_DEADLINE_MS // 1000


def frames_of(timecode):
    """The frames of a 25 fps HH:MM:SS:FF."""
    h, m, sec, f = (int(v) for v in timecode.split(':'))
    return ((h * 60 + m) * 60 + sec) * 25 + f


def top_level_boxes(path):
    """The types of the file's top-level boxes, in order."""
    types = []
    with open(path, 'rb') as f:
        while True:
            head = f.read(8)
            if len(head) < 8:
                return types
            size = int.from_bytes(head[:4], 'big')
            if size == 1:
                size = int.from_bytes(f.read(8), 'big') - 8
            if size < 8:
                return types
            types.append(head[4:].decode('latin-1'))
            f.seek(size - 8, os.SEEK_CUR)


def setUpModule():
    MEDIA['tmp'] = tempfile.mkdtemp(prefix='velkora-edit-media-')
    made = subprocess.run(['node', os.path.join(ARGS.web_dir, 'test', 'media', 'rushes.mjs'),
                           MEDIA['tmp'], 'edit'], capture_output=True, text=True, check=True,
                          timeout=600)
    MEDIA['rushes'] = json.loads(made.stdout.strip().splitlines()[-1])


def tearDownModule():
    shutil.rmtree(MEDIA.get('tmp', ''), ignore_errors=True)


def rushes_file(prefix):
    return next(f for f in MEDIA['rushes']['files'] if f['name'].startswith(prefix))


class ToneCounting(unittest.TestCase):
    """The pitch counter, on each audio stream of the ISO clip as ffmpeg decodes it to the
    monitor's format."""

    def test_each_stream_of_the_iso_clip_has_its_own_pitch(self):
        iso = rushes_file('2.ISO')
        self.assertEqual(len(iso['tonesHz']), 4)
        self.assertEqual(len(set(iso['tonesHz'])), 4, iso['tonesHz'])
        raw = os.path.join(MEDIA['tmp'], 'stream.raw')
        for stream, want in enumerate(iso['tonesHz']):
            subprocess.run(['ffmpeg', '-v', 'error', '-y', '-i', iso['path'], '-map',
                            f'0:a:{stream}', '-t', '2', '-f', 's16le', '-ar', str(MONITOR_RATE),
                            '-ac', str(MONITOR_CHANNELS), raw], check=True, timeout=120)
            hz, blocks = tone_hz(read_pcm(raw))
            self.assertAlmostEqual(hz, want, delta=2, msg=(stream, hz))
            self.assertGreaterEqual(blocks, 15, stream)

    def test_silence_and_a_two_tone_mix_give_no_single_pitch(self):
        silent = read_pcm_of(['anullsrc=r=48000:cl=stereo'])
        self.assertEqual(tone_hz(silent), (None, 0))
        # What a Source picture heard beside the channel would sound like.
        hz, _ = tone_hz(read_pcm_of(['sine=f=330:r=48000', 'sine=f=770:r=48000']))
        self.assertTrue(hz is not None and abs(hz - 770) > 20, hz)


def read_pcm_of(sources):
    """One second of the lavfi `sources` mixed, in the monitor's format."""
    args = ['ffmpeg', '-v', 'error']
    for source in sources:
        args += ['-f', 'lavfi', '-i', source + ':d=1' if 'sine' in source else source]
    mix = f'amix=inputs={len(sources)}:normalize=0' if len(sources) > 1 else 'anull'
    args += ['-filter_complex', mix, '-t', '1', '-f', 's16le', '-ar', str(MONITOR_RATE), '-ac',
             str(MONITOR_CHANNELS), '-']
    done = subprocess.run(args, capture_output=True, check=True, timeout=120)
    out = os.path.join(MEDIA['tmp'], 'lavfi.raw')
    with open(out, 'wb') as f:
        f.write(done.stdout)
    return read_pcm(out)


# Mounts the workspace, keeping the playback traces and every text its toast shows, and asks
# for a rushes folder as the vault's "Load rushes folder" button does.
MOUNT = r"""
const w = window.velkoraEditWorkspace;
const traces = [];
const toasts = [];
w.onTraceEvent((category, name, props) => traces.push([name, props]));
window.__e = {view: w.mountEditWorkspace(), traces, toasts};
await __t.until(() => document.querySelector('.ew-toast'), 30000);
const seen = () => {
  const text = document.querySelector('.ew-toast')?.textContent.trim();
  if (text && toasts[toasts.length - 1] !== text) toasts.push(text);
};
new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true});
w.requestRushesLoad();
"""

# Once the picked folder is loaded: the rail's angles with their clips, and the Source picture.
LOADED = r"""
const [deadline] = arguments;
const rows = () => [...document.querySelectorAll('.ar-row')];
const error = () => document.querySelector('.ew-angle-error')?.textContent.trim();
await __t.until(() => rows().length || error(), deadline)
  .catch(() => { throw new Error('never loaded: ' + JSON.stringify(window.__e.toasts)); });
if (error()) throw new Error('the folder failed: ' + error());
const video = () => document.querySelector('[data-testid="ew-source-monitor"] video');
await __t.until(() => video() && video().readyState >= 2, deadline)
  .catch(() => { throw new Error('no Source picture: ' + (video() ? video().readyState : 'none')); });
return {angles: rows().map((r) => [r.dataset.angle, [...r.querySelectorAll('.clip-block')].map((b) => b.textContent.trim())]),
        source: decodeURIComponent(video().currentSrc)};
"""

MARK_TEXT = r"""
return [...document.querySelectorAll('[data-testid="ew-marks"] .ew-mark-text')].map((e) => e.textContent.trim());
"""

# Waits until the toast has shown `text`.
TOASTED = r"""
const [text, deadline] = arguments;
await __t.until(() => window.__e.toasts.includes(text), deadline)
  .catch(() => { throw new Error('the toast never showed ' + text + ': ' + JSON.stringify(window.__e.toasts)); });
"""

SOURCE_PAINTED = r"""
const [atLeastMs, deadline] = arguments;
const source = () => window.__e.traces.filter(([n, p]) => n === 'frame_painted' && !('paneIdx' in p));
await __t.until(() => source().some(([, p]) => p.mediaTimeMs >= atLeastMs), deadline)
  .catch(() => { throw new Error('the Source did not play past ' + atLeastMs + ': ' +
                                 JSON.stringify(source().slice(-3))); });
"""

# The play button of a monitor's transport shows Play again once it has stopped.
STOPPED = r"""
const [monitor, deadline] = arguments;
await __t.until(() => document.querySelector(`[data-testid="ew-${monitor}-transport"] button[title="Play"]`), deadline)
  .catch(() => { throw new Error('the ' + monitor + ' monitor did not stop'); });
"""

CUTS = r"""
return {rows: [...document.querySelectorAll('[data-testid="ew-cut"]')].map((r) => r.querySelector('.ew-cut-tc').textContent.trim()),
        summary: document.querySelector('.ew-seq-summary').textContent.trim(),
        traces: window.__e.traces.length};
"""

# The Sequence monitor's pane set up from a fragmented copy the core made, and its first picture
# painted: what the player reads, and what the toast said meanwhile.
SEQUENCE_READY = r"""
const [deadline] = arguments;
const configured = () => window.__e.traces.filter(([n]) => n === 'pane_configuring').map(([, p]) => String(p.src));
const painted = () => window.__e.traces.some(([n, p]) => n === 'frame_painted' && p.paneIdx === 0);
await __t.until(() => configured().length && painted(), deadline)
  .catch(() => { throw new Error('the Sequence never showed its cut: ' + JSON.stringify(
    {configured: configured(), toasts: window.__e.toasts})); });
return {sources: configured().map(decodeURIComponent), toasts: window.__e.toasts};
"""

# After the click on the Sequence's Play: the frames its one pane paints from then on.
SEQUENCE_PLAYS = r"""
const [from, deadline] = arguments;
const painted = () => window.__e.traces.slice(from).filter(([n, p]) => n === 'frame_painted' && p.paneIdx === 0)
  .map(([, p]) => [p.showTimeMs, p.frameNumber]);
const span = () => {
  const times = painted().map(([t]) => t);
  return times.length ? Math.max(...times) - Math.min(...times) : 0;
};
await __t.until(() => span() >= 1000, deadline)
  .catch(() => { throw new Error('the Sequence did not play: ' + JSON.stringify(painted().slice(-3))); });
const video = document.querySelector('[data-testid="ew-source-monitor"] video');
return {painted: painted(), sourcePaused: !video || video.paused || video.playbackRate === 0};
"""

AUDIO_MENU = r"""
const [deadline] = arguments;
await __t.until(() => document.querySelector('.am-menu'), deadline)
  .catch(() => { throw new Error('no audio menu'); });
return {heading: document.querySelector('.am-menu .am-heading').textContent.trim(),
        channels: [...document.querySelectorAll('.am-menu .am-ch')].map((b) => b.textContent.trim())};
"""

# While the Source plays after the click: its picture's own sound, and whether the Sequence
# plays too.
SOURCE_STATE = r"""
const video = document.querySelector('[data-testid="ew-source-monitor"] video');
return {volume: video.volume, muted: video.muted, playing: !video.paused && video.playbackRate > 0,
        sequencePaused: !!document.querySelector('[data-testid="ew-sequence-transport"] button[title="Play"]')};
"""

# The Source comes to rest with enough of its clip ahead for the sound to be judged while it plays
# on: on a loaded machine a key or click of the journeys before may land late, so the page's own
# controls are used again until it rests there. Under heavy load the web view can leave a seek
# unfinished for good; a new seek takes its place.
READY_TO_PLAY = r"""
const [deadline, ahead, least] = arguments;
const video = document.querySelector('[data-testid="ew-source-monitor"] video');
const button = (title) => document.querySelector(`[data-testid="ew-source-transport"] button[title="${title}"]`);
// The player pauses at rate 0, which leaves the element unpaused.
const still = () => video.paused || video.playbackRate === 0;
// Where "Back 5 seconds" left the Source last: when it stays there, the clip can go no earlier
// on the timeline, and `least` of it ahead is enough.
let backFrom = null;
const resting = () => still() && !video.seeking && (video.duration - video.currentTime >= ahead ||
  (backFrom !== null && Math.abs(video.currentTime - backFrom) < 0.05 && video.duration - video.currentTime >= least));
const end = Date.now() + deadline;
let seekingPolls = 0;
while (!resting()) {
  if (Date.now() > end) {
    throw new Error('the Source is not resting early in its clip: ' + JSON.stringify(
      {paused: video.paused, seeking: video.seeking, at: video.currentTime, duration: video.duration}));
  }
  seekingPolls = video.seeking ? seekingPolls + 1 : 0;
  if (!still()) button('Pause')?.click();
  else if (!video.seeking && video.duration - video.currentTime < ahead) {
    backFrom = video.currentTime;
    button('Back 5 seconds')?.click();
  } else if (seekingPolls >= 20) {
    seekingPolls = 0;
    button('Back 5 seconds')?.click();
  }
  await new Promise((r) => setTimeout(r, 500));
}
"""

# Until the listening engine's context runs, the picture plays its own sound; once it runs, the
# picture is muted and the engine plays the chosen channel.
LISTENING = r"""
const [deadline] = arguments;
const video = document.querySelector('[data-testid="ew-source-monitor"] video');
await __t.until(() => !video.paused && video.playbackRate > 0 && (video.muted || video.volume === 0), deadline)
  .catch(() => { throw new Error('the picture still plays its own sound: ' + JSON.stringify(
    {paused: video.paused, muted: video.muted, volume: video.volume})); });
"""

# How much of the recording's end is judged: once it is all sound, that sound is the channel's.
HEARD_S = 2


class EditWorkspaceJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-edit-workspace-'
    WITH_SINK = True

    @classmethod
    def open_session(cls):
        script = bundled_script(ARGS.web_dir, 'editWorkspaceBundle.mjs',
                                os.path.join(cls.tmp, 'bundle'))
        # GTK's file chooser keeps its settings in memory: the private session bus has no
        # settings service to answer it.
        open_sink_session(cls, ARGS.app, ARGS.out,
                          script + '\nreturn typeof window.velkoraEditWorkspace;',
                          extra_env={'GSETTINGS_BACKEND': 'memory'})
        cls.s.post('timeouts', {'script': SCRIPT_TIMEOUT_MS})

    def test_1_the_folder_picked_in_the_dialog_loads_through_the_core(self):
        self.s.run(MOUNT)
        folder = MEDIA['rushes']['folder']
        pick_folder_in_dialog(self.s, DIALOG_TITLE, folder)
        got = self.s.run(LOADED, PAGE_DEADLINE_MS)
        # The name without an angle is left out; the clip without timecode has no place.
        self.assertEqual(got['angles'], [['Main', ['1.Main-A001', '1.Main-A002']],
                                         ['ISO 2', ['2.ISO-B001']], ['ISO 3', []]])
        # "Main" is shown first, from its clip at the start of the day.
        self.assertTrue(got['source'].endswith('/' + rushes_file('1.Main-A001')['path'].lstrip('/')),
                        got['source'])

    def test_2_keys_mark_and_add_a_cut_that_the_sequence_plays(self):
        self.s.run('document.activeElement?.blur();')
        self.assertEqual(self.s.run(MARK_TEXT), ['IN —', 'OUT —'])
        press_keys(self.s, 'i')
        in_tc = wait_until(lambda: self.s.run(MARK_TEXT)[0][len('IN '):].replace('—', ''),
                           'the IN mark', WAIT_S)
        press_keys(self.s, 'space')
        self.s.run(SOURCE_PAINTED, frames_of(in_tc) * 40 + 2000, PAGE_DEADLINE_MS)
        press_keys(self.s, 'space')
        self.s.run(STOPPED, 'source', PAGE_DEADLINE_MS)
        press_keys(self.s, 'o')
        out_tc = wait_until(lambda: self.s.run(MARK_TEXT)[1][len('OUT '):].replace('—', ''),
                            'the OUT mark', WAIT_S)
        press_keys(self.s, 'Return')
        wait_until(lambda: self.s.run(CUTS)['rows'], 'the cut', WAIT_S)
        cuts = self.s.run(CUTS)
        # The cut runs from IN to where the Source stopped, two seconds on or more; the marks
        # are used up.
        self.assertEqual(len(cuts['rows']), 1, cuts)
        cut_in, cut_out, duration = cuts['rows'][0].replace(' – ', ' · ').split(' · ')
        self.assertEqual((cut_in, cut_out), (in_tc, out_tc))
        self.assertGreaterEqual(frames_of(out_tc) - frames_of(in_tc), 50)
        # Timecodes are rounded to frames from milliseconds: the difference may round apart.
        self.assertLessEqual(abs(frames_of(duration) - (frames_of(out_tc) - frames_of(in_tc))), 1)
        self.assertEqual(cuts['summary'], f'1 · {duration}')
        self.assertEqual(self.s.run(MARK_TEXT), ['IN —', 'OUT —'])

        # The clip is no fragmented MP4, and its frames are reordered: the Sequence plays the
        # copy the core made of it.
        clip = rushes_file('1.Main-A001')['path']
        self.assertNotIn('moof', top_level_boxes(clip))
        reorder = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v', '-show_entries',
                                  'stream=has_b_frames', '-of', 'csv=p=0', clip],
                                 capture_output=True, text=True, check=True).stdout.strip()
        self.assertGreater(int(reorder), 0)
        ready = self.s.run(SEQUENCE_READY, PAGE_DEADLINE_MS)
        self.assertTrue(ready['sources'] and all('/frag_cache/' in s for s in ready['sources']), ready)
        self.assertIn('Fragmenting Main…', ready['toasts'])

        click_element(self.s, '[data-testid="ew-sequence-transport"] button[title="Play"]')
        played = self.s.run(SEQUENCE_PLAYS, cuts['traces'], PAGE_DEADLINE_MS)
        # A loaded machine may drop frames, never go back: later show times paint later frames.
        frames = [n for _, n in sorted(played['painted'])]
        self.assertEqual(frames, sorted(frames), played)
        self.assertGreaterEqual(len(set(frames)), 3, played)
        self.assertTrue(played['sourcePaused'], played)

    def test_3_a_channel_from_the_audio_menu_is_what_the_sink_hears(self):
        click_element(self.s, '.ar-row[data-angle="ISO 2"] .track-row-monitor', button=3)
        menu = self.s.run(AUDIO_MENU, PAGE_DEADLINE_MS)
        self.assertEqual(menu, {'heading': 'ISO 2 · audio', 'channels': ['1', '2', '3', '4']})
        click_element(self.s, '.am-menu .am-row:nth-child(3) .am-ch')
        self.s.run(TOASTED, 'ISO 2: channel 3', PAGE_DEADLINE_MS)

        # From near the clip's start (6 s): a loaded machine may take seconds to bring the sound.
        self.s.run(READY_TO_PLAY, PAGE_DEADLINE_MS, HEARD_S + 3.5, HEARD_S + 2.5)
        record = os.path.join(self.tmp, 'monitor.raw')
        blocks = HEARD_S * 10
        with sink_recording(self, record):
            click_element(self.s, '[data-testid="ew-source-transport"] button[title="Play"]')
            # Only what the sink hears once the picture is muted is the engine's: on a loaded
            # machine its context starts running a while after the picture plays.
            self.s.run(LISTENING, PAGE_DEADLINE_MS)
            state = self.s.run(SOURCE_STATE)
            since = len(read_pcm(record)) // MONITOR_CHANNELS * MONITOR_CHANNELS
            # The listening engine starts once its first window of the clip's sound is cut.
            wait_until(lambda: tone_hz(recorded_tail(record, HEARD_S, since))[1] >= blocks,
                       f'{HEARD_S} s of sound on the sink', WAIT_S, interval=0.5)
            tail = recorded_tail(record, HEARD_S, since)
        self.s.screenshot(os.path.join(ARGS.out, 'edit-workspace.png'))
        # On a loaded machine the clip may have played to its end by now: nothing to pause then.
        self.s.run('document.querySelector(\'[data-testid="ew-source-transport"] button[title="Pause"]\')?.click();')

        self.assertTrue(state['playing'], state)
        self.assertTrue(state['muted'] or state['volume'] == 0, state)
        # The two monitors never play together: the Source's start paused the Sequence.
        self.assertTrue(state['sequencePaused'], state)
        hz, _ = tone_hz(tail)
        want = rushes_file('2.ISO')['tonesHz'][2]
        self.assertAlmostEqual(hz, want, delta=15, msg=f'heard {hz} Hz')


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
