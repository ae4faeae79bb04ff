// A scripted stand-in for WebCodecs' VideoDecoder, EncodedVideoChunk and VideoFrame, for page
// tests in Node. It behaves as the decoders of the web view do where it matters to the page:
//
// - outputs arrive asynchronously, in the order fed, each `delay` chunks late (the H.264
//   decoder holds four frames of an all-intra stream); `flush` releases what is held;
// - after `configure` and after `flush` the next chunk must be a key frame, else `decode`
//   throws a DataError;
// - `refuse` makes `decode` throw for chosen chunks (the decoder stays usable), `throwOnDecode`
//   makes it throw anything, `failOn` reports an error through the `error` callback and closes
//   the decoder, as a decode failure does; `swallow` loses chunks without a word;
// - every frame (and clone) is counted until closed: `openFrames()` is what the page leaked.

export interface FakeChunk {
  type: 'key' | 'delta';
  timestamp: number;
  duration: number | null;
  data: Uint8Array;
}

export interface FakeScript {
  /** Outputs held back until this many later chunks have arrived (or a flush). */
  delay?: number;
  refuse?: (chunk: FakeChunk) => boolean;
  /** An error for `decode` to throw, or undefined to go on. */
  throwOnDecode?: (chunk: FakeChunk) => unknown;
  /** Chunks accepted and never given out, not even by a flush. */
  swallow?: (chunk: FakeChunk) => boolean;
  /** A message for the `error` callback, or undefined to go on. */
  failOn?: (chunk: FakeChunk) => string | undefined;
  /** Codecs `isConfigSupported` says no to. */
  unsupported?: string[];
}

function domError(name: string, message: string): Error {
  const err = new Error(message);
  err.name = name;
  return err;
}

export function fakeWebCodecs(script: FakeScript = {}) {
  const frames: FakeVideoFrame[] = [];
  const decoders: FakeVideoDecoderImpl[] = [];
  /** Every chunk a decoder accepted, in order, with the decoder's index. */
  const fed: (FakeChunk & { decoder: number })[] = [];
  let flushes = 0;

  class FakeVideoFrame {
    readonly timestamp: number;
    readonly duration: number | null;
    readonly data: Uint8Array;
    closed = false;

    constructor(timestamp: number, duration: number | null, data: Uint8Array) {
      this.timestamp = timestamp;
      this.duration = duration;
      this.data = data;
      frames.push(this);
    }

    clone(): FakeVideoFrame {
      if (this.closed) throw domError('InvalidStateError', 'clone of a closed VideoFrame');
      return new FakeVideoFrame(this.timestamp, this.duration, this.data);
    }

    close(): void {
      this.closed = true;
    }
  }

  class EncodedVideoChunk implements FakeChunk {
    type: 'key' | 'delta';
    timestamp: number;
    duration: number | null;
    data: Uint8Array;

    constructor(init: { type: 'key' | 'delta'; timestamp: number; duration?: number; data: BufferSource }) {
      this.type = init.type;
      this.timestamp = init.timestamp;
      this.duration = init.duration ?? null;
      this.data = init.data instanceof Uint8Array ? init.data : new Uint8Array(init.data as ArrayBuffer);
    }
  }

  class FakeVideoDecoderImpl {
    state: 'unconfigured' | 'configured' | 'closed' = 'unconfigured';
    /** Set by a test to play a decoder still working through its queue. */
    decodeQueueSize = 0;
    configs: unknown[] = [];
    readonly index: number;
    #held: FakeChunk[] = [];
    #needKey = true;
    #output: (frame: FakeVideoFrame) => void;
    #error: (err: Error) => void;

    static async isConfigSupported(config: { codec: string }) {
      return { supported: !(script.unsupported ?? []).includes(config.codec), config };
    }

    constructor(init: { output: (frame: never) => void; error: (err: never) => void }) {
      this.#output = init.output as (frame: FakeVideoFrame) => void;
      this.#error = init.error as (err: Error) => void;
      this.index = decoders.length;
      decoders.push(this);
    }

    configure(config: unknown): void {
      if (this.state === 'closed') throw domError('InvalidStateError', 'configure on a closed decoder');
      this.configs.push(config);
      this.state = 'configured';
      this.#needKey = true;
      this.#held = [];
    }

    decode(chunk: FakeChunk): void {
      if (this.state !== 'configured') throw domError('InvalidStateError', `decode while ${this.state}`);
      if (this.#needKey && chunk.type !== 'key') {
        throw domError('DataError', 'A key frame is required after configure() or flush().');
      }
      if (script.refuse?.(chunk)) throw domError('DataError', 'chunk refused');
      const thrown = script.throwOnDecode?.(chunk);
      if (thrown !== undefined) throw thrown;
      this.#needKey = false;
      fed.push({ ...chunk, decoder: this.index });
      const failure = script.failOn?.(chunk);
      if (failure !== undefined) {
        // As in WebCodecs: the decoder closes when the error is reported, a task later.
        queueMicrotask(() => {
          if (this.state === 'closed') return;
          this.state = 'closed';
          this.#held = [];
          this.#error(domError('EncodingError', failure));
        });
        return;
      }
      if (script.swallow?.(chunk)) return;
      this.#held.push(chunk);
      while (this.#held.length > (script.delay ?? 0)) this.#emit(this.#held.shift()!);
    }

    #emit(chunk: FakeChunk): void {
      queueMicrotask(() => {
        if (this.state !== 'closed') this.#output(new FakeVideoFrame(chunk.timestamp, chunk.duration, chunk.data));
      });
    }

    async flush(): Promise<void> {
      if (this.state !== 'configured') throw domError('InvalidStateError', `flush while ${this.state}`);
      flushes++;
      for (const chunk of this.#held.splice(0)) this.#emit(chunk);
      this.#needKey = true;
      await new Promise<void>((resolve) => queueMicrotask(resolve));
    }

    close(): void {
      this.state = 'closed';
      this.#held = [];
    }
  }

  return {
    VideoDecoder: FakeVideoDecoderImpl,
    EncodedVideoChunk,
    decoders,
    fed,
    frames,
    flushes: () => flushes,
    /** Frames and clones made and not closed. */
    openFrames: () => frames.filter((f) => !f.closed).length,
  };
}

export type FakeWebCodecs = ReturnType<typeof fakeWebCodecs>;
