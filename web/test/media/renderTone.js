// Runs in a page (the page-test harness or the application's own page): renders the first
// `seconds` of a file's sound through a fragment audio player on an offline context, and
// answers the pitch of channel 0 in each second, counted by zero crossings away from the
// second's edges, and the peak level. `p` is the playback engine's exports.

/* exported renderTone */
// eslint-disable-next-line no-unused-vars
async function renderTone(p, src, seconds) {
  const manifest = await p.probeSource(src);
  const rate = 48000;
  const ctx = new OfflineAudioContext(2, rate * seconds, rate);
  const traces = [];
  const player = new p.FragmentAudioPlayer(
    ctx,
    ctx.destination,
    p.fragmentAudioConfig(manifest, (name) => traces.push(name), () => ctx.currentTime * 1000),
  );
  void player.play(0);
  // The offline clock stands still until rendering: wait until enough is scheduled.
  const deadline = performance.now() + 30000;
  while (player.scheduledToMs < seconds * 1000) {
    if (performance.now() > deadline) throw new Error(`scheduled to ${player.scheduledToMs} ms: ${traces}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const rendered = await ctx.startRendering();
  player.destroy();
  const data = rendered.getChannelData(0);
  const hz = [];
  let peak = 0;
  for (let second = 0; second < seconds; second++) {
    const from = Math.round(rate * (second + 0.1));
    const to = Math.round(rate * (second + 0.9));
    let crossings = 0;
    for (let i = from + 1; i < to; i++) {
      if (data[i - 1] < 0 !== data[i] < 0) crossings++;
      peak = Math.max(peak, Math.abs(data[i]));
    }
    hz.push(crossings / 2 / ((to - from) / rate));
  }
  return { hz, peak, traces };
}
