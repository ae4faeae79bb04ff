// The multicam playback benchmark's baseline, run in the same page as the player: the least a
// page can do to show N panes of one file with WebCodecs. Each pane has a `VideoDecoder` fed
// from its own output callback up to 8 chunks ahead of what it has given out, a queue of decoded
// frames, and a canvas sized to the picture it shows (smoothing "low"); every animation frame
// paints each pane's newest due frame. No audio elements, no trace records.
//
// Running this script sets `window.velkoraMinimalLoop.mount(track, bytes, n)`: `track` is the
// benchmark's sample table of the file (codec, description, size, rate, one [byte offset, size,
// key, timestamp in µs] per chunk in decode order), `bytes` the whole file.
(() => {
  const AHEAD = 8;

  class Pane {
    constructor(config, chunks, canvas) {
      this.config = config;
      this.chunks = chunks;
      this.canvas = canvas;
      this.ctx = canvas.getContext('2d', { alpha: false });
      this.ctx.imageSmoothingEnabled = true;
      this.ctx.imageSmoothingQuality = 'low';
      this.queue = [];
      this.error = null;
      this.painted = 0;
      this.dropped = 0;
      this.shownUs = -1;
      this.decoder = null;
      this.restart(0);
    }

    /**
     * Starts decoding again from the key chunk at or before `fromUs`; earlier frames are skipped.
     * A fresh decoder each time rather than `reset()`: in runs that reset their decoders this
     * web view's process ended now and then.
     */
    restart(fromUs) {
      if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
      const decoder = new VideoDecoder({
        output: (frame) => (this.decoder === decoder ? this.take(frame) : frame.close()),
        error: (e) => {
          if (this.decoder === decoder) this.error = e;
        },
      });
      decoder.configure(this.config);
      this.decoder = decoder;
      for (const f of this.queue) f.close();
      this.queue = [];
      this.fromUs = fromUs;
      this.shownUs = -1;
      let key = 0;
      this.chunks.forEach((c, i) => {
        if (c.type === 'key' && c.timestamp <= fromUs) key = i;
      });
      this.next = key;
      this.fed = 0;
      this.out = 0;
      this.flushing = false;
      this.feed();
    }

    take(frame) {
      this.out++;
      if (frame.timestamp < this.fromUs) frame.close();
      else this.queue.push(frame);
      this.feed();
    }

    feed(starving = false) {
      if (this.error || this.decoder.state !== 'configured') return;
      // A decoder that holds back as many frames as it is given would give out none: a pane
      // with nothing to show gives it one more chunk each animation frame.
      let extra = starving && this.queue.length === 0 ? 1 : 0;
      while (this.next < this.chunks.length && this.queue.length < AHEAD) {
        if (this.fed - this.out >= AHEAD && extra-- <= 0) break;
        this.decoder.decode(this.chunks[this.next++]);
        this.fed++;
      }
      if (this.next === this.chunks.length && !this.flushing) {
        this.flushing = true;
        // Closing the decoder (the next seek) rejects the flush.
        this.decoder.flush().catch(() => {});
      }
    }

    /** Paints the newest frame due at `showUs`, if it is not the one shown. */
    paint(showUs) {
      let due = null;
      while (this.queue.length && this.queue[0].timestamp <= showUs) {
        if (due) {
          due.close();
          this.dropped++;
        }
        due = this.queue.shift();
      }
      if (due) {
        this.ctx.drawImage(due, 0, 0, this.canvas.width, this.canvas.height);
        this.shownUs = due.timestamp;
        this.painted++;
        due.close();
      }
      this.feed(true);
    }

    close() {
      for (const f of this.queue) f.close();
      this.queue = [];
      if (this.decoder.state !== 'closed') this.decoder.close();
    }
  }

  const nextAnimationFrame = () => new Promise((ok) => requestAnimationFrame(ok));

  /** The player's grid: side by side up to two, 2 × 2 for four, else the nearest square. */
  function grid(n) {
    const columns = n <= 2 ? n : Math.ceil(Math.sqrt(n));
    return { columns, rows: Math.ceil(n / columns) };
  }

  function mount(track, bytes, n) {
    const config = {
      codec: track.codec,
      description: Uint8Array.from(atob(track.description), (c) => c.charCodeAt(0)),
      codedWidth: track.width,
      codedHeight: track.height,
      optimizeForLatency: true,
    };
    // Each pane has chunks of its own, as each player pane reads its own file.
    const chunksOfPane = () =>
      track.samples.map(
        ([offset, size, key, timestampUs]) =>
          new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: timestampUs, data: bytes.subarray(offset, offset + size) }),
      );
    const { columns, rows } = grid(n);
    const aspect = track.width / track.height;
    const cellW = Math.min(innerWidth / columns, (innerHeight / rows) * aspect);
    const cellH = cellW / aspect;
    const dpr = devicePixelRatio || 1;
    const host = document.createElement('div');
    Object.assign(host.style, {
      position: 'fixed', inset: '0', zIndex: '2147483002', background: '#000', display: 'grid',
      gridTemplateColumns: `repeat(${columns}, ${cellW}px)`, gridAutoRows: `${cellH}px`,
      alignContent: 'center', justifyContent: 'center',
    });
    const panes = Array.from({ length: n }, () => {
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(cellW * dpr));
      canvas.height = Math.max(1, Math.round(cellH * dpr));
      Object.assign(canvas.style, { width: `${cellW}px`, height: `${cellH}px` });
      host.append(canvas);
      return new Pane(config, chunksOfPane(), canvas);
    });
    document.body.append(host);
    const failed = () => panes.find((p) => p.error)?.error;
    const frameUs = 1e6 / track.fps;

    return {
      canvasSize: [panes[0].canvas.width, panes[0].canvas.height],
      /** Shows `atMs` on every pane: the time until the last one has painted it. */
      async seek(atMs, deadlineMs) {
        const t0 = performance.now();
        const atUs = Math.round(atMs * 1000);
        // The frame shown at `atMs` is the last that starts at or before it.
        const targetUs = Math.max(...track.samples.map((c) => c[3]).filter((t) => t <= atUs + frameUs / 2));
        for (const p of panes) p.restart(targetUs);
        while (!panes.every((p) => p.shownUs >= targetUs)) {
          await nextAnimationFrame();
          if (failed()) throw new Error('decoder error: ' + failed().message);
          if (performance.now() - t0 > deadlineMs) throw new Error(`a seek was not painted in ${deadlineMs / 1000} s`);
          for (const p of panes) if (p.shownUs < targetUs) p.paint(targetUs);
        }
        return performance.now() - t0;
      },
      /** Plays from `fromMs` to `toMs` on the wall clock, painting as it goes. */
      async play(fromMs, toMs, deadlineMs) {
        const painted0 = panes.reduce((s, p) => s + p.painted, 0);
        const dropped0 = panes.reduce((s, p) => s + p.dropped, 0);
        const t0 = performance.now();
        let showMs = fromMs;
        let animationFrames = 0;
        while (showMs < toMs) {
          await nextAnimationFrame();
          animationFrames++;
          if (failed()) throw new Error('decoder error: ' + failed().message);
          if (performance.now() - t0 > deadlineMs) throw new Error(`playback did not reach the end in ${deadlineMs / 1000} s`);
          showMs = fromMs + performance.now() - t0;
          for (const p of panes) p.paint(showMs * 1000);
        }
        return {
          wallMs: performance.now() - t0,
          frames: panes.reduce((s, p) => s + p.painted, 0) - painted0,
          dropped: panes.reduce((s, p) => s + p.dropped, 0) - dropped0,
          animationFrames,
        };
      },
      close() {
        for (const p of panes) p.close();
        host.remove();
      },
    };
  }

  window.velkoraMinimalLoop = { mount };
})();
