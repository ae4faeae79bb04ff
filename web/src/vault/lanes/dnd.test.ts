import { describe, expect, it } from 'vitest';
import type { VaultAngle } from '../workspaceModel';
import {
  ASSET_TYPE,
  dropOnRecord,
  dropOnReviewLane,
  dropOnSequenceBar,
  dropOnSource,
  readDrop,
  SOURCE_TYPE,
  writeAssetDrag,
  writeSeqClipDrag,
  writeSourceDrag,
  type DragReader,
  type DragWriter,
  type SourcePayload,
} from './dnd';

/** A data transfer as a web view hands it over: types in the order they were set. */
class Transfer implements DragWriter, DragReader {
  data = new Map<string, string>();
  effectAllowed: DataTransfer['effectAllowed'] = 'none';
  get types(): string[] {
    return [...this.data.keys()];
  }
  setData(type: string, value: string): void {
    this.data.set(type, value);
  }
  getData(type: string): string {
    return this.data.get(type) ?? '';
  }
}

function transfer(entries: Record<string, string>): Transfer {
  const t = new Transfer();
  for (const [type, value] of Object.entries(entries)) t.setData(type, value);
  return t;
}

const laneClip: SourcePayload = { assetId: 'A1', name: 'A · clip 2', url: 'https://h/a1.mp4', inMs: 0, outMs: 0, durMs: 12_000, angleIdx: 0, clipIdx: 1 };
const tracks: VaultAngle[] = [
  {
    cameraRoll: 'A',
    playableClips: [
      { assetId: 'A0', name: 'a0', proxyUrl: 'u0', tc: { durationMs: 1 } },
      { assetId: 'A1', name: 'a1', proxyUrl: 'u1', tc: { durationMs: 1 } },
    ],
  },
];

describe('reading a drop', () => {
  const json = (v: unknown) => ({ 'text/plain': JSON.stringify(v) });
  it.each<[string, Record<string, string>, unknown]>([
    ['a source clip', json(laneClip), { kind: 'source', payload: laneClip }],
    ['a bare {assetId, name}', json({ assetId: 'L1', name: 'Interview' }), { kind: 'asset', asset: { assetId: 'L1', name: 'Interview' } }],
    ['{qrvAsset}', json({ qrvAsset: { assetId: 'L2', name: 'Wide' } }), { kind: 'asset', asset: { assetId: 'L2', name: 'Wide' } }],
    ['"seqclip:2"', { 'text/plain': 'seqclip:2' }, { kind: 'seqclip', index: 2 }],
    ['"nope"', { 'text/plain': 'nope' }, null],
    ['no assetId', json({ name: 'x', url: 'https://h/x.mp4' }), null],
    ['an empty assetId', json({ assetId: '', name: 'x' }), null],
    ['a number as assetId', json({ assetId: 7, name: 'x' }), null],
    ['a list', json([laneClip]), null],
    ['JSON null', { 'text/plain': 'null' }, null],
    ['qrvAsset not an object', json({ qrvAsset: 'L2' }), null],
    ['a text In', json({ ...laneClip, inMs: '1000' }), null],
    ['a fractional clip index', json({ ...laneClip, clipIdx: 0.5 }), null],
    ['a negative angle index', json({ ...laneClip, angleIdx: -1 }), null],
    ['"seqclip:" without a number', { 'text/plain': 'seqclip:-1' }, null],
    ['a file from outside', { Files: '', 'text/plain': JSON.stringify(laneClip) }, null],
    ['nothing at all', {}, null],
  ])('%s', (_, entries, expected) => {
    expect(readDrop(transfer(entries))).toEqual(expected);
  });

  it('numbers beyond JSON (an Infinity smuggled as 1e999) are refused', () => {
    expect(readDrop(transfer({ 'text/plain': `{"assetId":"A","name":"","url":"u","inMs":1e999}` }))).toBeNull();
  });

  it('reads the named type before "text/plain"', () => {
    const t = transfer({ [SOURCE_TYPE]: JSON.stringify(laneClip), 'text/plain': 'seqclip:4' });
    expect(readDrop(t)?.kind).toBe('source');
    expect(readDrop(transfer({ [SOURCE_TYPE]: '', 'text/plain': 'seqclip:4' }))).toEqual({ kind: 'seqclip', index: 4 });
  });

  it('keeps names as the text they are, and a name that is no text as none', () => {
    const markup = '<img src=x onerror="alert(1)">';
    expect(readDrop(transfer(json({ assetId: 'L', name: markup })))).toEqual({ kind: 'asset', asset: { assetId: 'L', name: markup } });
    expect(readDrop(transfer(json({ assetId: 'L', name: { toString: 1 } })))).toEqual({ kind: 'asset', asset: { assetId: 'L', name: '' } });
  });
});

describe('what each drag writes is what the drop reads', () => {
  it.each<[string, (t: Transfer) => void, string, unknown]>([
    ['source', (t) => writeSourceDrag(t, laneClip), 'copy', { kind: 'source', payload: laneClip }],
    ['asset', (t) => writeAssetDrag(t, { assetId: 'L', name: 'N' }), 'copy', { kind: 'asset', asset: { assetId: 'L', name: 'N' } }],
    ['sequence clip', (t) => writeSeqClipDrag(t, 3), 'move', { kind: 'seqclip', index: 3 }],
  ])('%s', (_, write, effect, expected) => {
    const t = new Transfer();
    write(t);
    expect(t.effectAllowed).toBe(effect);
    expect(readDrop(t)).toEqual(expected);
    // Where a web view drops the custom type, the plain text still carries the drag.
    const plainOnly = transfer({ 'text/plain': t.getData('text/plain') });
    expect(readDrop(plainOnly)).toEqual(expected);
  });

  it('the asset drag uses the library type', () => {
    const t = new Transfer();
    writeAssetDrag(t, { assetId: 'L', name: 'N' });
    expect(JSON.parse(t.getData(ASSET_TYPE))).toEqual({ qrvAsset: { assetId: 'L', name: 'N' } });
  });
});

describe('drop targets', () => {
  const asset = { kind: 'asset', asset: { assetId: 'L', name: 'N' } } as const;
  const source = { kind: 'source', payload: laneClip } as const;
  const seq = { kind: 'seqclip', index: 1 } as const;

  it('the Source shows a lane clip in its lane and loads anything else as a subclip', () => {
    expect(dropOnSource(source, tracks)).toEqual({ kind: 'lane-clip', angle: 0, clip: 1 });
    expect(dropOnSource({ kind: 'source', payload: { ...laneClip, angleIdx: 3 } }, tracks)).toEqual({ kind: 'subclip', assetId: 'A1', name: 'A · clip 2' });
    expect(dropOnSource({ kind: 'source', payload: { ...laneClip, clipIdx: undefined } }, tracks)?.kind).toBe('subclip');
    expect(dropOnSource(asset, tracks)).toEqual({ kind: 'subclip', assetId: 'L', name: 'N' });
    expect(dropOnSource(seq, tracks)).toBeNull();
  });

  it('the Record takes only clips with a URL; the review lane only assets; bars only bars', () => {
    expect(dropOnRecord(source)).toBe(laneClip);
    expect(dropOnRecord({ kind: 'source', payload: { ...laneClip, url: '' } })).toBeNull();
    expect(dropOnRecord(asset)).toBeNull();
    expect(dropOnReviewLane(asset)).toEqual({ assetId: 'L', name: 'N' });
    expect(dropOnReviewLane(source)).toBeNull();
    expect(dropOnSequenceBar(seq)).toBe(1);
    expect(dropOnSequenceBar(source)).toBeNull();
  });
});
