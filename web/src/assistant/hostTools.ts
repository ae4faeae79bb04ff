// The tools the assistant asks the page to run: the open shoot's channel layout and labels,
// labelling channels, and a playlist of every place a word is spoken. A tool never throws: its
// failure is part of its answer, so the assistant can tell the user what went wrong.

import { concurrencyLimiter } from '../playback/limiter';
import type { EditSegment } from '../documents/editSegment';
import type { PlaylistMeta, PlaylistSummary } from '../documents/carrier';
import type { TranscriptEntry } from '../broker/graph';
import type { AssetRecord, Transcript, Variant } from '../broker/wire';
import type { AngleLayout, AudioLabels } from '../edit/audioLabels';
import { errorText } from '../services/errorText';

export type HostResult = { ok: true; [field: string]: unknown } | { ok: false; error: string };

/** The broker reads and the playlist save the word playlist needs, bound to one tenant. */
export interface WordPlaylistOps {
  listTranscripts(): Promise<TranscriptEntry[]>;
  getTranscript(transcriptId: string): Promise<Transcript>;
  transcriptAsset(transcriptId: string): Promise<{ assetId: string; assetName: string | null } | null>;
  getAsset(assetId: string): Promise<{ asset: AssetRecord; variants: Variant[] }>;
  pickPlayableVariant(asset: { variants?: Pick<Variant, 'kind'>[] }): string | null;
  savePlaylist(meta: PlaylistMeta, segments: EditSegment[]): Promise<PlaylistSummary>;
}

export interface HostToolDeps {
  layout(): AngleLayout;
  labels(): AudioLabels;
  labelOf(labels: AudioLabels, folder: string | null, roll: string, channel: number): string;
  setLabel(folder: string | null, roll: string, channel: number, text: string): void;
  saveLabelTemplate(name: string, folder: string | null): { id: string } | null;
  /** The broker session, or null when signed out. */
  session(): { token: string; tenantId: string | null; user: string | null } | null;
  playlistOps(token: string, tenantId: string): WordPlaylistOps;
}

export const NOT_SIGNED_IN = 'Not signed in to QRV 2.0.';
const FETCHES_AT_ONCE = 4;
const DEFAULT_HANDLE_SECONDS = 2;

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const asText = (value: unknown) => (value === undefined || value === null ? '' : String(value));

/** Runs one host tool; whatever goes wrong comes back as {ok: false, error}. */
export async function runHostTool(tool: string, args: unknown, deps: HostToolDeps): Promise<HostResult> {
  const input = isRecord(args) ? args : {};
  try {
    switch (tool) {
      case 'get_audio_layout':
        return audioLayout(deps);
      case 'apply_audio_labels':
        return applyAudioLabels(input, deps);
      case 'create_word_playlist': {
        const session = deps.session();
        if (!session?.token || !session.tenantId) throw new Error(NOT_SIGNED_IN);
        return await buildWordPlaylist(deps.playlistOps(session.token, session.tenantId), {
          word: input.word,
          handleSeconds: input.handle_seconds,
          name: input.name,
          matchVariants: input.match_variants === true,
          savedBy: session.user ?? null,
        });
      }
      default:
        return { ok: false, error: `unknown host tool: ${tool}` };
    }
  } catch (err) {
    return { ok: false, error: errorText(err) };
  }
}

function audioLayout(deps: HostToolDeps): HostResult {
  const { folder, angles } = deps.layout();
  const labels = deps.labels();
  return {
    ok: true,
    folder,
    angles: angles.map((a) => {
      const named: Record<string, string> = {};
      for (let ch = 0; ch < a.channels; ch++) {
        const label = deps.labelOf(labels, folder, a.roll, ch);
        if (label !== '') named[String(ch + 1)] = label;
      }
      return { angle: a.roll, channels: a.channels, labels: named };
    }),
  };
}

function applyAudioLabels(input: Record<string, unknown>, deps: HostToolDeps): HostResult {
  const { folder, angles } = deps.layout();
  const rolls = new Set(angles.map((a) => a.roll));
  const items = Array.isArray(input.labels) ? input.labels : [];
  let applied = 0;
  let skipped = 0;
  for (const raw of items) {
    const item = isRecord(raw) ? raw : {};
    const angle = asText(item.angle);
    const track = typeof item.track === 'number' || typeof item.track === 'string' ? Number(item.track) : NaN;
    const name = asText(item.name).trim();
    if (!rolls.has(angle) || !Number.isFinite(track) || track < 1 || name === '') {
      skipped += 1;
      continue;
    }
    deps.setLabel(folder, angle, track - 1, name);
    applied += 1;
  }
  const given = input.template_name !== undefined && input.template_name !== null;
  const template = given ? deps.saveLabelTemplate(asText(input.template_name), folder) : null;
  return { ok: true, applied, skipped, template_id: template?.id ?? null };
}

// ---- the word playlist ------------------------------------------------------------------------

export interface WordPlaylistRequest {
  word: unknown;
  handleSeconds: unknown;
  name: unknown;
  matchVariants: boolean;
  savedBy: string | null;
}

/** Lower case with everything but a–z and 0–9 left out: "Hello," and "HELLO" read alike. */
export function normalWord(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9]/g, '');
}

function handleMs(value: unknown): number {
  const given = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Math.max(0, (Number.isFinite(given) ? given : DEFAULT_HANDLE_SECONDS) * 1000);
}

/** Spans of the transcript around each match, merged where they meet or overlap. */
export function wordRanges(
  transcript: Transcript,
  target: string,
  matchVariants: boolean,
  handle: number,
): { start: number; end: number }[] {
  const duration = typeof transcript.duration_in_seconds === 'number' ? transcript.duration_in_seconds : 0;
  const length = duration > 0 ? duration * 1000 : Infinity;
  const ranges: { start: number; end: number }[] = [];
  for (const utterance of transcript.utterances ?? []) {
    for (const word of utterance?.words ?? []) {
      const normal = normalWord(asText(word?.text));
      if (normal === '' || target === '' || !(normal === target || (matchVariants && normal.includes(target)))) continue;
      const start = Number(word.start);
      const end = Number(word.end);
      if (!Number.isFinite(start) || !Number.isFinite(end)) continue;
      ranges.push({ start: Math.max(0, start - handle), end: Math.min(length, end + handle) });
    }
  }
  ranges.sort((a, b) => a.start - b.start);
  const merged: { start: number; end: number }[] = [];
  for (const r of ranges) {
    const last = merged.at(-1);
    if (last && r.start <= last.end) last.end = Math.max(last.end, r.end);
    else merged.push({ ...r });
  }
  return merged;
}

interface Found {
  ranges: { start: number; end: number }[];
  asset: { assetId: string; assetName: string | null };
}

/**
 * Saves a playlist of every place the word is spoken in the tenant's finished transcripts.
 * Transcripts are fetched a few at a time but taken in listing order, so the playlist is the
 * same as one built transcript by transcript.
 */
export async function buildWordPlaylist(ops: WordPlaylistOps, request: WordPlaylistRequest): Promise<HostResult> {
  const word = asText(request.word).trim();
  if (word === '') throw new Error('A word is required.');
  const target = normalWord(word);
  const handle = handleMs(request.handleSeconds);

  const listed = (await ops.listTranscripts()).filter((t) => !t.status || t.status.toLowerCase() === 'completed');
  const limit = concurrencyLimiter(FETCHES_AT_ONCE);
  const found = listed.map((t) =>
    limit(async (): Promise<Found | null> => {
      let transcript: Transcript;
      try {
        transcript = await ops.getTranscript(t.id);
      } catch (err) {
        console.warn('[assistant] word playlist skips a transcript it could not read:', t.id, errorText(err));
        return null;
      }
      const ranges = wordRanges(transcript, target, request.matchVariants, handle);
      if (ranges.length === 0) return null;
      const asset = await ops.transcriptAsset(t.id).catch((err) => {
        console.warn('[assistant] word playlist finds no asset for a transcript:', t.id, errorText(err));
        return null;
      });
      return asset ? { ranges, asset } : null;
    }),
  );

  const variants = new Map<string, Promise<{ variant: string; name: string } | null>>();
  const variantOf = (assetId: string, fallbackName: string) => {
    let lookup = variants.get(assetId);
    if (!lookup) {
      lookup = ops.getAsset(assetId).then(
        (record) => {
          const variant = ops.pickPlayableVariant(record);
          return variant ? { variant, name: record.asset?.name ?? fallbackName } : null;
        },
        () => null,
      );
      variants.set(assetId, lookup);
    }
    return lookup;
  };

  const segments: EditSegment[] = [];
  for (const pending of found) {
    const hit = await pending;
    if (!hit) continue;
    const { assetId, assetName } = hit.asset;
    const playable = await variantOf(assetId, assetName ?? assetId);
    if (!playable) continue;
    for (const r of hit.ranges) {
      const inMs = Math.round(r.start);
      const outMs = Math.round(r.end);
      segments.push({
        id: `wp-${segments.length}`,
        sourceClipId: assetId,
        cameraRoll: playable.name,
        sourceName: playable.name,
        sourceClipStartTcMs: 0,
        sourceInTcMs: inMs,
        sourceOutTcMs: outMs,
        durationMs: Math.round(r.end - r.start),
        qrv2AssetId: assetId,
        qrv2Variant: playable.variant,
        proxyUrl: null,
        editStartMs: 0,
        editEndMs: 0,
        chosenAltIndex: null,
      });
    }
  }
  if (segments.length === 0) throw new Error(`No clips found where "${word}" is said.`);

  const name = asText(request.name).trim() || `"${word}"`;
  const saved = await ops.savePlaylist({ name, productionName: null, savedBy: request.savedBy, frameRate: 25 }, segments);
  return {
    ok: true,
    playlist_id: saved.id,
    name: saved.name,
    segment_count: segments.length,
    asset_count: new Set(segments.map((s) => s.qrv2AssetId)).size,
  };
}
