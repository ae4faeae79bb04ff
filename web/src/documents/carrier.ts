// Small JSON documents that follow the user from one machine to the next, kept on the
// platform as variants of one ordinary asset per tenant, the carrier: saved playlists, a
// production's sessions, the edit-session list and a rushes folder's audio labels.
//
// The platform keeps files only as variants of assets, so each document is one variant of the
// carrier named by its kind. Presigned addresses go to the core and nowhere else: none is logged.

import type { BrokerClient } from '../broker/client';
import {
  assetUrl,
  completeVariantUpload,
  deletePlaylistVariant,
  findAssetByName,
  getAsset,
  getSaga,
  prepareVariantUpload,
} from '../broker/graph';
import { httpGetString, httpPutString } from '../core';
import { readStored, writeStored } from '../services/storage';
import { msToTimecode } from '../timeline/timecode';
import { desktopUploadsPackage, uploadToPackage } from '../uploads/broker';
import type { SegmentAlternate, EditSegment } from './editSegment';

/** The carrier's source name; asset listings leave the asset of this name out. */
export const CARRIER_SOURCE_NAME = '__velkora_playlists__';
/** Served with the page; the carrier is made from it. */
export const CARRIER_STUB_PATH = '/playlist-carrier-stub.mp4';

const CARRIER_RECIPE = 'register_probe_only';
const SAGA_POLLS = 60;
const SAGA_POLL_MS = 1000;
const DOCUMENT_TTL_SECS = 3600;
const JSON_TYPE = 'application/json';

export const PLAYLIST_SCHEMA = 'velkora.playlist';
export const PLAYLIST_VERSION = 1;
const PLAYLIST_PREFIX = 'variant-playlist-';
const SESSIONS_PREFIX = 'variant-sessions-';
export const EDIT_SESSIONS_KIND = 'variant-editsessions';
const AUDIO_LABELS_PREFIX = 'variant-audiolabels-';

const NO_CARRIER = 'could not create the carrier asset';
const NO_PLAYLIST_CARRIER = 'could not create the playlist carrier asset';

// ---- names --------------------------------------------------------------------------------------

/** Lowercase, every run of characters other than a–z and 0–9 one "-", no "-" at either end. */
export function slug(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

/** `count` random characters of 0–9 and a–z. */
export function randomBase36(count: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(count));
  // 252 = 7 × 36: bytes at or above it would favour the first characters, so they are drawn again.
  let out = '';
  for (const byte of bytes) out += byte < 252 ? BASE36[byte % 36] : randomBase36(1);
  return out;
}

/** A new playlist's id: its name's slug (at most 48 characters, "untitled" when empty), "-", six random characters. */
export function newPlaylistId(name: string): string {
  const base = slug(name).slice(0, 48) || 'untitled';
  return `${base}-${randomBase36(6)}`;
}

export function playlistKind(id: string): string {
  return `${PLAYLIST_PREFIX}${id}`;
}

export function productionSessionsKind(productionId: string): string {
  return `${SESSIONS_PREFIX}${slug(productionId)}`;
}

export function audioLabelsKind(folderKey: string): string {
  return `${AUDIO_LABELS_PREFIX}${slug(folderKey)}`;
}

// ---- the carrier --------------------------------------------------------------------------------

function carrierKey(tenantId: string): string {
  return `velkora.qrv2.playlistCarrier:${tenantId}`;
}

const lookups = new Map<string, Promise<string | null>>();

/**
 * The tenant's carrier asset id; without `create`, null when it does not exist yet. Callers of
 * one tenant share the lookup under way: a second caller takes its carrier, or its answer when
 * it asked for no creation; only a caller that needs the carrier made starts again.
 */
export async function findCarrier(client: BrokerClient, tenantId: string, create = true): Promise<string | null> {
  for (;;) {
    const running = lookups.get(tenantId);
    if (!running) break;
    const outcome = await running.then(
      (id) => ({ id }),
      (error: unknown) => ({ id: null, error }),
    );
    if (outcome.id !== null) return outcome.id;
    if (!create) {
      if ('error' in outcome) throw outcome.error;
      return null;
    }
  }
  const lookup = lookUpCarrier(client, tenantId, create);
  lookups.set(tenantId, lookup);
  // Registered before any waiter's reaction, so a waiter that goes on finds the entry gone.
  lookup.then(
    () => forget(tenantId, lookup),
    () => forget(tenantId, lookup),
  );
  return lookup;
}

function forget(tenantId: string, lookup: Promise<string | null>): void {
  if (lookups.get(tenantId) === lookup) lookups.delete(tenantId);
}

async function lookUpCarrier(client: BrokerClient, tenantId: string, create: boolean): Promise<string | null> {
  const key = carrierKey(tenantId);
  const remembered = readStored(key);
  if (remembered) {
    const alive = await getAsset(client, tenantId, remembered).then(
      () => true,
      () => false,
    );
    if (alive) return remembered;
  }
  const found = await findAssetByName(client, tenantId, CARRIER_SOURCE_NAME);
  if (found !== null) {
    writeStored(key, found);
    return found;
  }
  if (!create) return null;
  const made = await createCarrier(client, tenantId);
  writeStored(key, made);
  return made;
}

async function createCarrier(client: BrokerClient, tenantId: string): Promise<string> {
  const stub = await fetch(CARRIER_STUB_PATH);
  if (!stub.ok) throw new Error(`carrier stub fetch failed (${stub.status})`);
  const file = new File([await stub.arrayBuffer()], `${CARRIER_SOURCE_NAME}.mp4`, { type: 'video/mp4' });
  const packageId = await desktopUploadsPackage(client, tenantId);
  const done = await uploadToPackage(client, file, {
    tenant_id: tenantId,
    package_id: packageId,
    source_name: CARRIER_SOURCE_NAME,
    recipe: CARRIER_RECIPE,
    mime: 'video/mp4',
  });
  await waitForIngest(client, tenantId, done.saga_id);
  return done.asset_id;
}

/** Until the carrier's registration leaves "pending"/"running"; a failed one fails, a slow one is left to finish. */
async function waitForIngest(client: BrokerClient, tenantId: string, sagaId: string): Promise<void> {
  for (let poll = 0; poll < SAGA_POLLS; poll++) {
    if (poll > 0) await new Promise((resolve) => setTimeout(resolve, SAGA_POLL_MS));
    const status = await getSaga(client, tenantId, sagaId).then(
      (saga) => (typeof saga.status === 'string' ? saga.status.toLowerCase() : ''),
      () => '',
    );
    if (status === '' || status === 'running' || status === 'pending') continue;
    if (status.includes('fail') || status.includes('error')) throw new Error(`carrier ingest ${status}`);
    return;
  }
}

// ---- documents ----------------------------------------------------------------------------------

async function writeDocument(
  client: BrokerClient,
  tenantId: string,
  kind: string,
  body: string,
  texts: { noCarrier: string; what: string },
): Promise<void> {
  const carrier = await findCarrier(client, tenantId, true);
  if (carrier === null) throw new Error(texts.noCarrier);
  const size = new TextEncoder().encode(body).length;
  const presign = await prepareVariantUpload(client, tenantId, carrier, kind, size, JSON_TYPE, 'json');
  if (presign.mode !== 'single' || !presign.single_url) {
    throw new Error(`unexpected multipart presign for ${texts.what}`);
  }
  await httpPutString(presign.single_url, body, JSON_TYPE);
  await completeVariantUpload(client, tenantId, presign.upload_ticket, []);
}

async function fetchDocument(client: BrokerClient, tenantId: string, carrier: string, kind: string): Promise<unknown> {
  const url = await assetUrl(client, tenantId, carrier, kind, DOCUMENT_TTL_SECS);
  return JSON.parse(await httpGetString(url));
}

/** The document of that kind, or null when the tenant has no carrier or the carrier no such variant. */
async function readDocument(client: BrokerClient, tenantId: string, kind: string): Promise<unknown> {
  const carrier = await findCarrier(client, tenantId, false);
  if (carrier === null) return null;
  const { variants } = await getAsset(client, tenantId, carrier);
  if (!(variants ?? []).some((v) => v.kind === kind)) return null;
  return fetchDocument(client, tenantId, carrier, kind);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function sessionsOf(doc: unknown): unknown[] | null {
  return isRecord(doc) && Array.isArray(doc.sessions) ? doc.sessions : null;
}

// ---- production sessions, edit sessions, audio labels -------------------------------------------

export function writeProductionSessions(
  client: BrokerClient,
  tenantId: string,
  productionId: string,
  sessions: unknown[],
): Promise<void> {
  const body = JSON.stringify({ v: 1, productionId, updatedAtMs: Date.now(), sessions });
  return writeDocument(client, tenantId, productionSessionsKind(productionId), body, {
    noCarrier: NO_CARRIER,
    what: 'a sessions JSON',
  });
}

/**
 * The production's sessions, or null. Ids whose slugs collide ("A/B", "a b") share one
 * variant: a document written for another production reads as none.
 */
export async function readProductionSessions(
  client: BrokerClient,
  tenantId: string,
  productionId: string,
): Promise<unknown[] | null> {
  const doc = await readDocument(client, tenantId, productionSessionsKind(productionId));
  if (!isRecord(doc) || doc.productionId !== productionId) return null;
  return sessionsOf(doc);
}

export function writeEditSessions(client: BrokerClient, tenantId: string, sessions: unknown[]): Promise<void> {
  const body = JSON.stringify({ v: 1, updatedAtMs: Date.now(), sessions });
  return writeDocument(client, tenantId, EDIT_SESSIONS_KIND, body, {
    noCarrier: NO_CARRIER,
    what: 'an edit-sessions JSON',
  });
}

export async function readEditSessions(client: BrokerClient, tenantId: string): Promise<unknown[] | null> {
  return sessionsOf(await readDocument(client, tenantId, EDIT_SESSIONS_KIND));
}

export interface AudioLabelsDocument {
  v: number;
  folderKey: string;
  updatedAtMs: number;
  labels: unknown[];
}

export function writeAudioLabels(
  client: BrokerClient,
  tenantId: string,
  folderKey: string,
  labels: unknown[],
): Promise<void> {
  const body = JSON.stringify({ v: 1, folderKey, updatedAtMs: Date.now(), labels });
  return writeDocument(client, tenantId, audioLabelsKind(folderKey), body, {
    noCarrier: NO_CARRIER,
    what: 'an audio-labels JSON',
  });
}

/** The whole document when its `labels` is a list, else null. */
export async function readAudioLabels(
  client: BrokerClient,
  tenantId: string,
  folderKey: string,
): Promise<AudioLabelsDocument | null> {
  const doc = await readDocument(client, tenantId, audioLabelsKind(folderKey));
  return isRecord(doc) && Array.isArray(doc.labels) ? (doc as unknown as AudioLabelsDocument) : null;
}

// ---- playlists ----------------------------------------------------------------------------------

export interface PlaylistSegmentDoc {
  asset_id: string | null;
  variant_kind: string | null;
  source_name: string;
  camera_roll: string;
  in_ms: number;
  out_ms: number;
  duration_ms: number;
  source_clip_start_tc_ms: number;
  source_ref: string | null;
  in_tc: string;
  out_tc: string;
  labels?: { camera: string | null; disk: string | null; clip: string | null };
  alternates?: {
    source_mob_id: string;
    source_name: string;
    camera_roll: string;
    source_ref: string | null;
    in_ms: number;
  }[];
  chosen_alt_index: number | null;
}

export interface PlaylistDoc {
  schema: string;
  version: number;
  id: string;
  name: string;
  production_name: string | null;
  saved_by: string | null;
  created_at_ms: number;
  updated_at_ms: number;
  frame_rate: number;
  total_duration_ms: number;
  segments: PlaylistSegmentDoc[];
}

export interface PlaylistSummary {
  id: string;
  variantKind: string;
  name: string;
  productionName: string | null;
  savedBy: string | null;
  updatedAtMs: number;
  segmentCount: number;
}

export interface PlaylistMeta {
  /** Overwrites that playlist; a new id is made from the name without it. */
  id?: string;
  name: string;
  productionName: string | null;
  savedBy: string | null;
  frameRate: number;
}

const blank = (text: string | null | undefined) => text === undefined || text === null || text === '';

function segmentDoc(segment: EditSegment, frameRate: number): PlaylistSegmentDoc {
  const labelled = !blank(segment.cameraLabel) || !blank(segment.diskLabel) || !blank(segment.clipName);
  const alternates = segment.alternates ?? [];
  return {
    asset_id: segment.qrv2AssetId ?? null,
    variant_kind: segment.qrv2Variant ?? null,
    source_name: segment.sourceName,
    camera_roll: segment.cameraRoll,
    in_ms: segment.sourceInTcMs,
    out_ms: segment.sourceOutTcMs,
    duration_ms: segment.durationMs,
    source_clip_start_tc_ms: segment.sourceClipStartTcMs,
    source_ref: segment.sourceClipId || null,
    in_tc: msToTimecode(segment.sourceInTcMs, frameRate),
    out_tc: msToTimecode(segment.sourceOutTcMs, frameRate),
    ...(labelled
      ? { labels: { camera: segment.cameraLabel ?? null, disk: segment.diskLabel ?? null, clip: segment.clipName ?? null } }
      : {}),
    ...(alternates.length > 0
      ? {
          alternates: alternates.map((a) => ({
            source_mob_id: a.sourceMobId,
            source_name: a.sourceName,
            camera_roll: a.cameraRoll,
            source_ref: a.sourceClipId,
            in_ms: a.sourceInTcMs,
          })),
        }
      : {}),
    chosen_alt_index: segment.chosenAltIndex ?? null,
  };
}

/** The playlist document of a save at `nowMs`, keys in the document's order. */
export function playlistDocument(id: string, meta: PlaylistMeta, segments: EditSegment[], nowMs: number): PlaylistDoc {
  const frameRate = meta.frameRate > 0 ? meta.frameRate : 25;
  return {
    schema: PLAYLIST_SCHEMA,
    version: PLAYLIST_VERSION,
    id,
    name: meta.name,
    production_name: meta.productionName ?? null,
    saved_by: meta.savedBy ?? null,
    created_at_ms: nowMs,
    updated_at_ms: nowMs,
    frame_rate: frameRate,
    total_duration_ms: segments.reduce((sum, s) => sum + s.durationMs, 0),
    segments: segments.map((s) => segmentDoc(s, frameRate)),
  };
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function summaryOf(doc: PlaylistDoc, kind: string): PlaylistSummary {
  return {
    id: doc.id,
    variantKind: kind,
    name: doc.name,
    productionName: doc.production_name ?? null,
    savedBy: doc.saved_by ?? null,
    updatedAtMs: num(doc.updated_at_ms),
    segmentCount: Array.isArray(doc.segments) ? doc.segments.length : 0,
  };
}

/** The edit segments of a playlist document; refuses another schema and newer versions. */
export function playlistSegments(raw: unknown): EditSegment[] {
  const doc = (isRecord(raw) ? raw : {}) as Partial<PlaylistDoc> & Record<string, unknown>;
  if (doc.schema !== PLAYLIST_SCHEMA) {
    throw new Error(`not a Velkora playlist (schema="${String(doc.schema ?? '')}")`);
  }
  if (typeof doc.version === 'number' && doc.version > PLAYLIST_VERSION) {
    throw new Error(`playlist version ${doc.version} is newer than this app supports (${PLAYLIST_VERSION})`);
  }
  const segments = Array.isArray(doc.segments) ? doc.segments : [];
  return segments.map((raw, index) => {
    const s = (isRecord(raw) ? raw : {}) as Partial<PlaylistSegmentDoc>;
    const segment: EditSegment = {
      id: `pl-${String(doc.id)}-${index}`,
      sourceClipId: s.source_ref ?? s.asset_id ?? '',
      cameraRoll: text(s.camera_roll) ?? '',
      sourceName: text(s.source_name) ?? '',
      sourceInTcMs: num(s.in_ms),
      sourceOutTcMs: num(s.out_ms),
      durationMs: num(s.duration_ms),
      sourceClipStartTcMs: num(s.source_clip_start_tc_ms),
      proxyUrl: null,
      editStartMs: 0,
      editEndMs: 0,
      chosenAltIndex: typeof s.chosen_alt_index === 'number' ? s.chosen_alt_index : null,
    };
    if (s.asset_id != null) segment.qrv2AssetId = s.asset_id;
    if (s.variant_kind != null) segment.qrv2Variant = s.variant_kind;
    const labels = isRecord(s.labels) ? s.labels : null;
    if (labels) {
      if (text(labels.camera) !== undefined) segment.cameraLabel = text(labels.camera);
      if (text(labels.disk) !== undefined) segment.diskLabel = text(labels.disk);
      if (text(labels.clip) !== undefined) segment.clipName = text(labels.clip);
    }
    if (Array.isArray(s.alternates) && s.alternates.length > 0) {
      segment.alternates = s.alternates.map(
        (a): SegmentAlternate => ({
          sourceMobId: a.source_mob_id,
          sourceName: a.source_name,
          cameraRoll: a.camera_roll,
          sourceClipId: a.source_ref ?? null,
          proxyUrl: null,
          sourceInTcMs: num(a.in_ms),
        }),
      );
    }
    return segment;
  });
}

/** Writes the playlist (that id's variant, or a new one) and answers its summary. */
export async function savePlaylist(
  client: BrokerClient,
  tenantId: string,
  meta: PlaylistMeta,
  segments: EditSegment[],
): Promise<PlaylistSummary> {
  const id = meta.id ?? newPlaylistId(meta.name);
  const doc = playlistDocument(id, meta, segments, Date.now());
  const kind = playlistKind(id);
  await writeDocument(client, tenantId, kind, JSON.stringify(doc, null, 2), {
    noCarrier: NO_PLAYLIST_CARRIER,
    what: 'a playlist JSON',
  });
  return summaryOf(doc, kind);
}

/** Every readable playlist, newest first; one that cannot be read or parsed is left out. */
export async function listPlaylists(client: BrokerClient, tenantId: string): Promise<PlaylistSummary[]> {
  const carrier = await findCarrier(client, tenantId, false);
  if (carrier === null) return [];
  const { variants } = await getAsset(client, tenantId, carrier);
  const kinds = (variants ?? []).map((v) => v.kind).filter((k) => k.startsWith(PLAYLIST_PREFIX));
  const read = await Promise.all(
    kinds.map((kind) =>
      fetchDocument(client, tenantId, carrier, kind).then(
        (doc) => (isRecord(doc) ? summaryOf(doc as unknown as PlaylistDoc, kind) : null),
        () => null,
      ),
    ),
  );
  return read.filter((s): s is PlaylistSummary => s !== null).sort((a, b) => b.updatedAtMs - a.updatedAtMs);
}

export async function loadPlaylist(
  client: BrokerClient,
  tenantId: string,
  id: string,
): Promise<{ doc: PlaylistDoc; segments: EditSegment[] }> {
  const carrier = await findCarrier(client, tenantId, false);
  if (carrier === null) throw new Error('no saved playlists for this tenant');
  const doc = await fetchDocument(client, tenantId, carrier, playlistKind(id));
  return { doc: doc as PlaylistDoc, segments: playlistSegments(doc) };
}

export async function deletePlaylist(client: BrokerClient, tenantId: string, id: string): Promise<void> {
  const carrier = await findCarrier(client, tenantId, false);
  if (carrier === null) return;
  await deletePlaylistVariant(client, tenantId, carrier, playlistKind(id));
}
