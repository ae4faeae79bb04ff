// Stand-ins for the web view's audio machinery in page tests (Node has none of it):
//
// - `FakeAudioContext`: `currentTime` and `state` are set by the test (`setState` fires
//   "statechange"); every node records what was done to it: buffer sources their `start(when,
//   offset, duration)` and `stop`, parameters their ramps; `resume()` never settles unless
//   `resumeSettles` is set, as on the web view before a real click; `decodeAudioData` reads the
//   header of a PCM WAV (see `makeWav`) or fails;
// - `fakeAudioDecoders()`: WebCodecs' AudioDecoder, EncodedAudioChunk and AudioData, with outputs
//   arriving asynchronously and scriptable failures;
// - `FakeMediaSource` / `FakeSourceBuffer`: "sourceopen" when the test opens it, "updateend"
//   asynchronously after each append or removal, `buffered` as the test sets it, an
//   InvalidStateError for any append or removal while updating, a QuotaExceededError on demand;
// - `FakeAudioElement`: a media element's state, attributes and events, with `play()` settling.

/* eslint-disable @typescript-eslint/no-explicit-any */

export class FakeAudioParam {
  value: number;
  readonly events: { kind: 'set' | 'ramp'; value: number; time: number }[] = [];

  constructor(value: number) {
    this.value = value;
  }

  setValueAtTime(value: number, time: number): this {
    this.events.push({ kind: 'set', value, time });
    this.value = value;
    return this;
  }

  linearRampToValueAtTime(value: number, time: number): this {
    this.events.push({ kind: 'ramp', value, time });
    this.value = value;
    return this;
  }

  cancelScheduledValues(): this {
    return this;
  }
}

export class FakeNode {
  readonly ctx: FakeAudioContext;
  readonly kind: string;
  readonly outputs: FakeNode[] = [];
  disconnected = false;

  constructor(ctx: FakeAudioContext, kind: string) {
    this.ctx = ctx;
    this.kind = kind;
  }

  connect<T extends FakeNode>(node: T): T {
    this.outputs.push(node);
    this.disconnected = false;
    return node;
  }

  disconnect(): void {
    this.outputs.length = 0;
    this.disconnected = true;
  }
}

export class FakeGainNode extends FakeNode {
  readonly gain = new FakeAudioParam(1);
}

export class FakePannerNode extends FakeNode {
  readonly pan = new FakeAudioParam(0);
}

export class FakeAudioBuffer {
  readonly numberOfChannels: number;
  readonly length: number;
  readonly sampleRate: number;
  readonly #channels: Float32Array[];

  constructor(options: { numberOfChannels: number; length: number; sampleRate: number }) {
    this.numberOfChannels = options.numberOfChannels;
    this.length = options.length;
    this.sampleRate = options.sampleRate;
    this.#channels = Array.from({ length: options.numberOfChannels }, () => new Float32Array(options.length));
  }

  get duration(): number {
    return this.length / this.sampleRate;
  }

  getChannelData(c: number): Float32Array {
    return this.#channels[c];
  }

  copyToChannel(source: Float32Array, c: number, at = 0): void {
    this.#channels[c].set(source.subarray(0, Math.max(0, this.length - at)), at);
  }
}

export class FakeBufferSource extends FakeNode {
  buffer: FakeAudioBuffer | null = null;
  readonly playbackRate = new FakeAudioParam(1);
  onended: (() => void) | null = null;
  started: { when: number; offset: number; duration: number | undefined } | null = null;
  stoppedAt: number | null = null;

  start(when = 0, offset = 0, duration?: number): void {
    if (this.started) throw new Error('InvalidStateError: start called twice');
    this.started = { when, offset, duration };
  }

  stop(when = 0): void {
    this.stoppedAt = when;
  }

  /** The test's way of saying the source played to its end. */
  end(): void {
    this.onended?.();
  }
}

/** A PCM WAV of silence: 16-bit samples, `seconds` long. */
export function makeWav({ seconds, sampleRate = 48000, channels = 2 }: { seconds: number; sampleRate?: number; channels?: number }): Uint8Array {
  const frames = Math.round(seconds * sampleRate);
  const data = frames * channels * 2;
  const out = new Uint8Array(44 + data);
  const v = new DataView(out.buffer);
  const tag = (at: number, s: string) => [...s].forEach((ch, i) => v.setUint8(at + i, ch.charCodeAt(0)));
  tag(0, 'RIFF');
  v.setUint32(4, 36 + data, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, channels, true);
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, sampleRate * channels * 2, true);
  v.setUint16(32, channels * 2, true);
  v.setUint16(34, 16, true);
  tag(36, 'data');
  v.setUint32(40, data, true);
  return out;
}

function readWavHeader(bytes: Uint8Array): { channels: number; sampleRate: number; frames: number } {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (bytes.length < 44 || text(0) !== 'RIFF' || text(8) !== 'WAVE') throw new Error('EncodingError: not a WAV');
  const channels = v.getUint16(22, true);
  const sampleRate = v.getUint32(24, true);
  const frames = v.getUint32(40, true) / (channels * 2);
  return { channels, sampleRate, frames };
}

export class FakeAudioContext extends EventTarget {
  currentTime = 0;
  state: string = 'suspended';
  readonly sampleRate: number;
  readonly destination: FakeNode;
  /** When set, `resume()` runs the context and settles. */
  resumeSettles = false;
  resumeCalls = 0;
  closed = false;
  readonly sources: FakeBufferSource[] = [];
  readonly gains: FakeGainNode[] = [];
  readonly elementSources: { el: unknown; node: FakeNode }[] = [];
  readonly decoded: number[] = [];

  constructor(options: { sampleRate?: number; state?: string } = {}) {
    super();
    this.sampleRate = options.sampleRate ?? 48000;
    this.state = options.state ?? 'suspended';
    this.destination = new FakeNode(this, 'destination');
  }

  setState(state: string): void {
    this.state = state;
    this.dispatchEvent(new Event('statechange'));
  }

  resume(): Promise<void> {
    this.resumeCalls++;
    if (!this.resumeSettles) return new Promise(() => {});
    this.setState('running');
    return Promise.resolve();
  }

  close(): Promise<void> {
    this.closed = true;
    this.setState('closed');
    return Promise.resolve();
  }

  createGain(): FakeGainNode {
    const g = new FakeGainNode(this, 'gain');
    this.gains.push(g);
    return g;
  }

  createStereoPanner(): FakePannerNode {
    return new FakePannerNode(this, 'panner');
  }

  createBufferSource(): FakeBufferSource {
    const s = new FakeBufferSource(this, 'source');
    this.sources.push(s);
    return s;
  }

  createBuffer(numberOfChannels: number, length: number, sampleRate: number): FakeAudioBuffer {
    return new FakeAudioBuffer({ numberOfChannels, length, sampleRate });
  }

  createMediaElementSource(el: unknown): FakeNode {
    const node = new FakeNode(this, 'element');
    this.elementSources.push({ el, node });
    return node;
  }

  decodeAudioData(data: ArrayBuffer): Promise<FakeAudioBuffer> {
    try {
      const { channels, sampleRate, frames } = readWavHeader(new Uint8Array(data));
      this.decoded.push(data.byteLength);
      return Promise.resolve(new FakeAudioBuffer({ numberOfChannels: channels, length: frames, sampleRate }));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  /** The buffer sources started, with their start arguments. */
  starts(): { when: number; offset: number; duration: number | undefined; buffer: FakeAudioBuffer | null }[] {
    return this.sources.filter((s) => s.started).map((s) => ({ ...s.started!, buffer: s.buffer }));
  }
}

// ---------------------------------------------------------------------------------------------
// WebCodecs audio

export interface FakeAudioDecoderScript {
  /** Fails `configure` with this error. */
  configureError?: string;
  /** An error for `decode` to throw for this chunk, or undefined to go on. */
  throwOnDecode?: (chunk: FakeEncodedAudioChunk) => unknown;
  /** Sample frames per output; else from the chunk's duration. */
  framesPerOutput?: number;
  /** Channels of the outputs; else the configured count. */
  outputChannels?: number;
  /** The timestamp (µs) of the n-th output of a decoder; else the chunk's. */
  retime?: (n: number, chunk: FakeEncodedAudioChunk) => number;
}

export class FakeEncodedAudioChunk {
  readonly type: string;
  readonly timestamp: number;
  readonly duration: number | undefined;
  readonly data: Uint8Array;

  constructor(init: { type: string; timestamp: number; duration?: number; data: BufferSource }) {
    this.type = init.type;
    this.timestamp = init.timestamp;
    this.duration = init.duration;
    this.data = init.data instanceof Uint8Array ? init.data : new Uint8Array(init.data as ArrayBuffer);
  }
}

export class FakeAudioData {
  readonly timestamp: number;
  readonly numberOfFrames: number;
  readonly numberOfChannels: number;
  readonly sampleRate: number;
  closed = false;
  /** Plane c holds the value `fill + c` in every frame. */
  readonly fill: number;

  constructor(timestamp: number, frames: number, channels: number, sampleRate: number, fill: number) {
    this.timestamp = timestamp;
    this.numberOfFrames = frames;
    this.numberOfChannels = channels;
    this.sampleRate = sampleRate;
    this.fill = fill;
  }

  /** "f32-planar" (one plane) or "f32" (every channel interleaved, plane 0). */
  copyTo(dest: Float32Array, options: { planeIndex: number; format?: string }): void {
    if (options.format === 'f32-planar') {
      dest.fill(this.fill + options.planeIndex, 0, this.numberOfFrames);
    } else if (options.format === 'f32' && options.planeIndex === 0) {
      for (let f = 0; f < this.numberOfFrames; f++) {
        for (let c = 0; c < this.numberOfChannels; c++) dest[f * this.numberOfChannels + c] = this.fill + c;
      }
    } else {
      throw new Error(`NotSupportedError: format ${options.format}, plane ${options.planeIndex}`);
    }
  }

  close(): void {
    this.closed = true;
  }
}

export function fakeAudioDecoders(script: FakeAudioDecoderScript = {}) {
  const decoders: FakeAudioDecoderImpl[] = [];
  const outputs: FakeAudioData[] = [];

  class FakeAudioDecoderImpl {
    state: 'unconfigured' | 'configured' | 'closed' = 'unconfigured';
    config: any = null;
    readonly fed: FakeEncodedAudioChunk[] = [];
    readonly #output: (d: FakeAudioData) => void;
    readonly #error: (e: Error) => void;
    #pending: Promise<void> = Promise.resolve();

    constructor(init: { output: (d: any) => void; error: (e: Error) => void }) {
      this.#output = init.output;
      this.#error = init.error;
      decoders.push(this);
    }

    static isConfigSupported(config: any) {
      return Promise.resolve({ supported: true, config });
    }

    get decodeQueueSize(): number {
      return 0;
    }

    configure(config: any): void {
      if (this.state === 'closed') throw new Error('InvalidStateError: closed');
      if (script.configureError) throw new Error(script.configureError);
      this.config = config;
      this.state = 'configured';
    }

    decode(chunk: FakeEncodedAudioChunk): void {
      if (this.state !== 'configured') throw new Error(`InvalidStateError: ${this.state}`);
      const thrown = script.throwOnDecode?.(chunk);
      if (thrown !== undefined) throw thrown;
      this.fed.push(chunk);
      const rate = this.config.sampleRate as number;
      const frames = script.framesPerOutput ?? Math.round(((chunk.duration ?? 0) * rate) / 1e6);
      const channels = script.outputChannels ?? (this.config.numberOfChannels as number);
      const fill = chunk.data[0] ?? 0;
      const timestamp = script.retime ? script.retime(this.fed.length - 1, chunk) : chunk.timestamp;
      this.#pending = this.#pending.then(async () => {
        await new Promise((r) => setTimeout(r, 0));
        if (this.state !== 'configured') return;
        const data = new FakeAudioData(timestamp, frames, channels, rate, fill);
        outputs.push(data);
        this.#output(data);
      });
    }

    async flush(): Promise<void> {
      if (this.state !== 'configured') throw new Error(`InvalidStateError: ${this.state}`);
      await this.#pending;
    }

    close(): void {
      this.state = 'closed';
    }

    fail(message: string): void {
      this.state = 'closed';
      this.#error(new Error(message));
    }
  }

  return {
    AudioDecoder: FakeAudioDecoderImpl,
    EncodedAudioChunk: FakeEncodedAudioChunk,
    decoders,
    outputs,
  };
}

// ---------------------------------------------------------------------------------------------
// Media Source Extensions

class FakeTimeRanges {
  readonly ranges: [number, number][];

  constructor(ranges: [number, number][]) {
    this.ranges = ranges;
  }

  get length(): number {
    return this.ranges.length;
  }

  start(i: number): number {
    if (i >= this.ranges.length) throw new Error('IndexSizeError');
    return this.ranges[i][0];
  }

  end(i: number): number {
    if (i >= this.ranges.length) throw new Error('IndexSizeError');
    return this.ranges[i][1];
  }
}

function domError(name: string, message: string): Error {
  const err = new Error(message);
  err.name = name;
  return err;
}

export type SourceBufferOp = { op: 'append'; bytes: Uint8Array } | { op: 'remove'; start: number; end: number };

export class FakeSourceBuffer extends EventTarget {
  mode = 'segments';
  updating = false;
  readonly mime: string;
  readonly ops: SourceBufferOp[] = [];
  /** Seconds of media each append adds to the end of the buffered range. */
  secondsPerAppend = 0.5;
  /** The next this many appends fail with a QuotaExceededError. */
  quotaErrors = 0;
  #ranges: [number, number][] = [];

  constructor(mime: string) {
    super();
    this.mime = mime;
  }

  get buffered(): FakeTimeRanges {
    return new FakeTimeRanges(this.#ranges.map((r) => [r[0], r[1]]));
  }

  setBuffered(ranges: [number, number][]): void {
    this.#ranges = ranges.map((r) => [r[0], r[1]]);
  }

  appendBuffer(data: BufferSource): void {
    if (this.updating) throw domError('InvalidStateError', 'appendBuffer while updating');
    if (this.quotaErrors > 0) {
      this.quotaErrors--;
      throw domError('QuotaExceededError', 'The SourceBuffer is full');
    }
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data as ArrayBuffer);
    this.ops.push({ op: 'append', bytes });
    this.#finishLater(() => {
      const last = this.#ranges[this.#ranges.length - 1];
      if (last) last[1] += this.secondsPerAppend;
      else this.#ranges.push([0, this.secondsPerAppend]);
    });
  }

  remove(start: number, end: number): void {
    if (this.updating) throw domError('InvalidStateError', 'remove while updating');
    this.ops.push({ op: 'remove', start, end });
    this.#finishLater(() => {
      this.#ranges = this.#ranges
        .map(([s, e]): [number, number] => (s >= start && s < end ? [Math.min(end, e), e] : [s, e]))
        .filter(([s, e]) => e > s);
    });
  }

  #finishLater(apply: () => void): void {
    this.updating = true;
    setTimeout(() => {
      apply();
      this.updating = false;
      this.dispatchEvent(new Event('updateend'));
    }, 0);
  }
}

export class FakeMediaSource extends EventTarget {
  static supported: (mime: string) => boolean = (mime) => mime.startsWith('audio/mp4');
  static instances: FakeMediaSource[] = [];
  readyState: 'closed' | 'open' | 'ended' = 'closed';
  readonly sourceBuffers: FakeSourceBuffer[] = [];
  ended = false;

  constructor() {
    super();
    FakeMediaSource.instances.push(this);
  }

  static isTypeSupported(mime: string): boolean {
    return FakeMediaSource.supported(mime);
  }

  /** What the element does once it has loaded the object URL. */
  open(): void {
    this.readyState = 'open';
    this.dispatchEvent(new Event('sourceopen'));
  }

  addSourceBuffer(mime: string): FakeSourceBuffer {
    if (this.readyState !== 'open') throw domError('InvalidStateError', 'not open');
    if (!FakeMediaSource.isTypeSupported(mime)) throw domError('NotSupportedError', `unsupported ${mime}`);
    const sb = new FakeSourceBuffer(mime);
    this.sourceBuffers.push(sb);
    return sb;
  }

  endOfStream(): void {
    this.readyState = 'ended';
    this.ended = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Media elements

export class FakeAudioElement extends EventTarget {
  currentTime = 0;
  duration = NaN;
  paused = true;
  volume = 1;
  muted = false;
  preload = '';
  readyState = 0;
  networkState = 0;
  error: { code: number; message: string } | null = null;
  src = '';
  loads = 0;
  readonly playCalls: number[] = [];
  readonly #attributes = new Map<string, string>();
  /** Attribute changes in order: [name, value or null when removed, src at the time]. */
  readonly attributeLog: [string, string | null, string][] = [];
  buffered = new FakeTimeRanges([]);

  setAttribute(name: string, value: string): void {
    this.#attributes.set(name, value);
    if (name === 'src') this.src = value;
    this.attributeLog.push([name, value, this.src]);
  }

  getAttribute(name: string): string | null {
    if (name === 'src') return this.src === '' ? null : this.src;
    return this.#attributes.get(name) ?? null;
  }

  hasAttribute(name: string): boolean {
    return this.getAttribute(name) !== null;
  }

  removeAttribute(name: string): void {
    this.#attributes.delete(name);
    if (name === 'src') this.src = '';
    this.attributeLog.push([name, null, this.src]);
  }

  load(): void {
    this.loads++;
  }

  play(): Promise<void> {
    this.playCalls.push(this.currentTime);
    this.paused = false;
    this.dispatchEvent(new Event('playing'));
    return Promise.resolve();
  }

  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }

  /** The element has read the file's header. */
  loadMetadata(duration = 60): void {
    this.duration = duration;
    this.readyState = 1;
    this.dispatchEvent(new Event('loadedmetadata'));
  }
}

/** Every fake this file offers, as globals for code that reaches for them by name. */
export function audioGlobals(decoders = fakeAudioDecoders()) {
  return {
    AudioDecoder: decoders.AudioDecoder,
    EncodedAudioChunk: decoders.EncodedAudioChunk,
    MediaSource: FakeMediaSource,
  };
}
