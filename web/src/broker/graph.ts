// The graph operations the workspaces call. Each takes the client and the tenant first and
// talks to the tenant's scope unless it says otherwise; reads go out as queries and writes
// as dispatches, so a write is never sent twice behind the caller's back.

import type { BrokerClient } from './client';
import { playableChoice } from './variants';
import {
  CLUSTER_SCOPE,
  EDGE_KINDS,
  NODE_KINDS,
  tenantLedger,
  tenantScope,
  type AssetRecord,
  type CompletedPart,
  type ConcatSegment,
  type MethodResult,
  type Node,
  type Saga,
  type Transcript,
  type Variant,
} from './wire';

const DEFAULT_TTL_SECS = 3600;
const PAGE_SIZE = 200;
const MAX_PAGES = 1000;
const MAX_BREADCRUMB_STEPS = 12;

/** A node's property: from `summary.props` when it is there, else from the summary itself. */
export function nodeProp(node: Pick<Node, 'summary'>, name: string): unknown {
  const summary = node.summary ?? {};
  const props = summary.props;
  if (props && typeof props === 'object' && name in props) return (props as Record<string, unknown>)[name];
  return summary[name];
}

/** The name of a node in a paged listing: the summary's, else its properties'. */
function listedName(node: Node): unknown {
  return node.summary?.name ?? node.summary?.props?.name;
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

/** Copies the options that are set (neither undefined nor null). */
function setOnly<T extends object>(options: T): Partial<T> {
  return Object.fromEntries(Object.entries(options).filter(([, v]) => v !== undefined && v !== null)) as Partial<T>;
}

// ---- assets, sagas and addresses -------------------------------------------------------------

export function getAsset(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
): Promise<{ asset: AssetRecord; variants: Variant[] }> {
  return client.query('GetAsset', tenantScope(tenantId), { tenant_id: tenantId, asset_id: assetId });
}

export async function getSaga(client: BrokerClient, tenantId: string, sagaId: string): Promise<Saga> {
  const reply = await client.query('GetSaga', tenantScope(tenantId), { tenant_id: tenantId, saga_id: sagaId });
  return 'saga' in reply && reply.saga ? reply.saga : (reply as Saga);
}

export async function assetUrl(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  variantKind: string,
  ttlSecs = DEFAULT_TTL_SECS,
  filename?: string,
): Promise<string> {
  const reply = await client.query('GetAssetUrl', tenantScope(tenantId), {
    tenant_id: tenantId,
    asset_id: assetId,
    variant: variantKind,
    ttl_secs: ttlSecs,
    ...(filename !== undefined ? { filename } : {}),
  });
  return reply.url;
}

async function addressOf(
  client: BrokerClient,
  method: 'GetStreamUrl' | 'GetProxyUrl',
  tenantId: string,
  assetId: string,
  ttlSecs: number,
): Promise<string> {
  const reply = await client.query(method, tenantScope(tenantId), { tenant_id: tenantId, asset_id: assetId, ttl_secs: ttlSecs });
  return reply.url;
}

export function streamUrl(client: BrokerClient, tenantId: string, assetId: string, ttlSecs = DEFAULT_TTL_SECS) {
  return addressOf(client, 'GetStreamUrl', tenantId, assetId, ttlSecs);
}

export function getProxyUrl(client: BrokerClient, tenantId: string, assetId: string, ttlSecs = DEFAULT_TTL_SECS) {
  return addressOf(client, 'GetProxyUrl', tenantId, assetId, ttlSecs);
}

/** The signed address of the asset's best browser-playable variant, else its stream, else null. */
export async function playableUrl(client: BrokerClient, tenantId: string, assetId: string): Promise<string | null> {
  const { variants } = await getAsset(client, tenantId, assetId);
  const choice = playableChoice((variants ?? []).map((v) => v.kind));
  if (choice === null) return null;
  if ('download' in choice) return assetUrl(client, tenantId, assetId, choice.download, DEFAULT_TTL_SECS);
  return streamUrl(client, tenantId, assetId, DEFAULT_TTL_SECS);
}

// ---- variants -----------------------------------------------------------------------------------

export function prepareVariantUpload(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  variantKind: string,
  size: number,
  contentType: string,
  ext: string | null,
): Promise<MethodResult<'PrepareVariantUpload'>> {
  return client.dispatch('PrepareVariantUpload', tenantScope(tenantId), {
    tenant_id: tenantId,
    asset_id: assetId,
    variant_kind: variantKind,
    size,
    content_type: contentType,
    ext,
  });
}

export async function completeVariantUpload(
  client: BrokerClient,
  tenantId: string,
  ticket: string,
  parts?: CompletedPart[],
): Promise<void> {
  await client.dispatch('CompleteVariantUpload', tenantScope(tenantId), {
    upload_ticket: ticket,
    ...(parts !== undefined ? { parts } : {}),
  });
}

async function deleteVariant(client: BrokerClient, tenantId: string, assetId: string, kind: string) {
  await client.dispatch('DeleteVariant', tenantScope(tenantId), { tenant_id: tenantId, asset_id: assetId, kind });
}

export async function deleteExportVariant(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  kind: string,
): Promise<void> {
  if (!kind.startsWith('export-')) throw new Error(`Refusing to delete non-export variant kind: ${kind}`);
  await deleteVariant(client, tenantId, assetId, kind);
}

export async function deletePlaylistVariant(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  kind: string,
): Promise<void> {
  if (!kind.startsWith('variant-playlist-')) {
    throw new Error(`Refusing to delete non-playlist variant kind: ${kind}`);
  }
  await deleteVariant(client, tenantId, assetId, kind);
}

// ---- sagas --------------------------------------------------------------------------------------

async function triggerSaga(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  recipe: string,
  extraContext: Record<string, unknown>,
): Promise<string> {
  const reply = await client.dispatch('TriggerSaga', tenantScope(tenantId), {
    tenant_id: tenantId,
    asset_id: assetId,
    recipe,
    extra_context: extraContext,
  });
  return reply.saga_id;
}

export interface DeliverableOptions {
  in_point?: number | string | null;
  out_point?: number | string | null;
  frame_rate?: number | string | null;
}

/** Starts a deliverable export; the saga's id. */
export function exportDeliverable(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  format: string,
  options: DeliverableOptions = {},
): Promise<string> {
  return triggerSaga(client, tenantId, assetId, 'export_deliverable', { format, ...setOnly(options) });
}

export function produceProxyFromVariant(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  sourceVariantKind: string,
): Promise<string> {
  return triggerSaga(client, tenantId, assetId, 'produce_proxy_from_variant', {
    source_variant: sourceVariantKind,
  });
}

export interface TranscriptionOptions {
  provider?: string;
  /** Isolated microphones; when given, `audio_track` is not sent. */
  mics?: unknown[];
  audio_track?: number;
  /** Sent as the gate's threshold, and only together with mics. */
  threshold_db?: number;
  source_variant?: string;
  segment?: unknown;
}

export function startTranscription(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  options: TranscriptionOptions = {},
): Promise<string> {
  const context: Record<string, unknown> = { provider: options.provider ?? 'deepgram' };
  const mics = Array.isArray(options.mics) && options.mics.length > 0 ? options.mics : null;
  if (mics) {
    context.mics = mics;
    if (options.threshold_db !== undefined && options.threshold_db !== null) {
      context.gate = { threshold_db: options.threshold_db };
    }
  } else {
    context.audio_track = options.audio_track ?? 0;
  }
  if (options.source_variant !== undefined && options.source_variant !== null) {
    context.source_variant = options.source_variant;
  }
  if (options.segment !== undefined && options.segment !== null) context.segment = options.segment;
  return triggerSaga(client, tenantId, assetId, 'transcribe', context);
}

export interface ConcatOptions {
  output_label?: string | null;
  quality_target?: string | null;
  start_tc?: string | null;
}

export function exportConcat(
  client: BrokerClient,
  tenantId: string,
  segments: ConcatSegment[],
  formatId: string,
  options: ConcatOptions = {},
): Promise<MethodResult<'ExportConcat'>> {
  return client.dispatch('ExportConcat', tenantScope(tenantId), {
    tenant_id: tenantId,
    segments: segments.map((s) => ({ asset_id: s.asset_id, in_ms: s.in_ms, out_ms: s.out_ms })),
    output_kind: 'media',
    format_id: formatId,
    ...(setOnly(options) as { output_label?: string; quality_target?: string; start_tc?: string }),
  });
}

// ---- collections --------------------------------------------------------------------------------

/** A collection under `parent`, or under the tenant itself; the new collection's id. */
export async function createCollection(
  client: BrokerClient,
  tenantId: string,
  name: string,
  parent?: string | null,
): Promise<string> {
  const reply = await client.dispatch('CreateCollection', tenantScope(tenantId), {
    name,
    parent: parent ?? tenantId,
  });
  return reply.id;
}

/** Adds the node to `to`, then takes it out of `from`. */
export async function moveToCollection(
  client: BrokerClient,
  tenantId: string,
  nodeId: string,
  to: string,
  from: string,
): Promise<void> {
  const scope = tenantScope(tenantId);
  await client.dispatch('AddMembership', scope, { node_id: nodeId, collection_id: to });
  await client.dispatch('RemoveMembership', scope, { node_id: nodeId, collection_id: from });
}

export interface TenantEntry {
  id: string;
  name: string;
  role: string | undefined;
}

/** The tenants the token may see. */
export async function listTenants(client: BrokerClient): Promise<TenantEntry[]> {
  const { visible } = await client.query('Discover', CLUSTER_SCOPE, { depth: 2 });
  return (visible ?? [])
    .filter((n) => n.kind === NODE_KINDS.tenant)
    .map((n) => ({ id: n.id, name: n.name || n.id, role: n.role }));
}

export interface ChildScope {
  id: string;
  name: string;
  assetCount: number;
  kind: string;
}

const SCOPE_KINDS: readonly string[] = [NODE_KINDS.collection, NODE_KINDS.tenant, NODE_KINDS.package];

export async function childCollections(
  client: BrokerClient,
  _tenantId: string,
  parentId: string,
): Promise<ChildScope[]> {
  const { visible } = await client.query('Discover', CLUSTER_SCOPE, { depth: 5 });
  return (visible ?? [])
    .map((n) => ({ node: n, kind: n.kind ?? NODE_KINDS.collection }))
    .filter(({ node, kind }) => node.parent === parentId && SCOPE_KINDS.includes(kind))
    .map(({ node, kind }) => ({
      id: node.id,
      name: node.name || node.id,
      assetCount: node.asset_count ?? 0,
      kind,
    }));
}

export interface CollectionAsset {
  id: string;
  name: string;
  size: unknown;
  status: unknown;
  content_hash: unknown;
}

/** One page (up to 200) of the assets under a collection, package or source. */
export async function collectionAssets(
  client: BrokerClient,
  tenantId: string,
  nodeId: string,
  nodeKind: string = NODE_KINDS.collection,
): Promise<CollectionAsset[]> {
  const edge =
    nodeKind === NODE_KINDS.package
      ? EDGE_KINDS.inPackage
      : nodeKind === NODE_KINDS.source
        ? EDGE_KINDS.fromSource
        : EDGE_KINDS.parentScope;
  const { nodes } = await client.query('GraphQuery', tenantScope(tenantId), {
    ledger: tenantLedger(tenantId),
    from: nodeId,
    edge,
    direction: 'in',
    target_kinds: [NODE_KINDS.asset],
    limit: PAGE_SIZE,
  });
  return (nodes ?? []).map((n) => ({
    id: n.id,
    name: text(n.summary?.name) ?? n.id,
    size: nodeProp(n, 'size'),
    status: nodeProp(n, 'status'),
    content_hash: nodeProp(n, 'content_hash'),
  }));
}

/**
 * Walks the pages of one node kind in the tenant, 200 at a time, until a page without `next`
 * or 1000 pages; `visit` answers true to stop early.
 */
async function eachPage(
  client: BrokerClient,
  tenantId: string,
  kind: string,
  visit: (nodes: Node[]) => boolean,
): Promise<void> {
  let cursor: string | null = null;
  for (let page = 0; page < MAX_PAGES; page++) {
    const reply: MethodResult<'GraphQuery'> = await client.query('GraphQuery', tenantScope(tenantId), {
      ledger: tenantLedger(tenantId),
      kind,
      limit: PAGE_SIZE,
      cursor,
    });
    if (visit(reply.nodes ?? [])) return;
    if (reply.next === undefined || reply.next === null) return;
    cursor = reply.next;
  }
}

// ---- transcripts --------------------------------------------------------------------------------

export async function getTranscript(client: BrokerClient, tenantId: string, transcriptId: string): Promise<Transcript> {
  const reply = await client.query('GetTranscript', tenantScope(tenantId), {
    tenant_id: tenantId,
    transcript_id: transcriptId,
  });
  return reply.transcript;
}

export async function setTranscriptSpeakers(
  client: BrokerClient,
  tenantId: string,
  transcriptId: string,
  names: string[],
): Promise<void> {
  await client.dispatch('SetTranscriptSpeakers', tenantScope(tenantId), {
    tenant_id: tenantId,
    transcript_id: transcriptId,
    speaker_names: names,
  });
}

export interface SegmentsChange {
  cuts?: unknown[];
  joins?: unknown[];
  speakers?: unknown[];
}

export async function setTranscriptSegments(
  client: BrokerClient,
  tenantId: string,
  transcriptId: string,
  change: SegmentsChange,
): Promise<void> {
  await client.dispatch('SetTranscriptSegments', tenantScope(tenantId), {
    tenant_id: tenantId,
    transcript_id: transcriptId,
    cuts: change.cuts ?? [],
    joins: change.joins ?? [],
    ...(change.speakers !== undefined ? { speakers: change.speakers } : {}),
  });
}

export interface EditsChange {
  edits: unknown[];
  deletes: unknown[];
}

export async function setTranscriptEdits(
  client: BrokerClient,
  tenantId: string,
  transcriptId: string,
  change: EditsChange,
): Promise<void> {
  await client.dispatch('SetTranscriptEdits', tenantScope(tenantId), {
    tenant_id: tenantId,
    transcript_id: transcriptId,
    edits: change.edits,
    deletes: change.deletes,
  });
}

export interface TranscriptEntry {
  id: string;
  status: string;
}

/** Every transcript of the tenant. */
export async function listTranscripts(client: BrokerClient, tenantId: string): Promise<TranscriptEntry[]> {
  const out: TranscriptEntry[] = [];
  await eachPage(client, tenantId, NODE_KINDS.transcript, (nodes) => {
    for (const n of nodes) out.push({ id: n.id, status: text(nodeProp(n, 'status')) ?? '' });
    return false;
  });
  return out;
}

/** The id of the first asset of that exact name, or null. */
export async function findAssetByName(client: BrokerClient, tenantId: string, name: string): Promise<string | null> {
  let found: string | null = null;
  await eachPage(client, tenantId, NODE_KINDS.asset, (nodes) => {
    found = nodes.find((n) => listedName(n) === name)?.id ?? null;
    return found !== null;
  });
  return found;
}

export interface AssetTranscript {
  id: string;
  status: string;
  provider: unknown;
  language: unknown;
  word_count: unknown;
  duration_in_seconds: unknown;
  summary: unknown;
}

export async function assetTranscripts(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
): Promise<AssetTranscript[]> {
  const { edges } = await client.query('Neighbours', tenantScope(tenantId), {
    node_id: assetId,
    edges: [EDGE_KINDS.hasTranscript],
    directions: ['out'],
  });
  return (edges ?? [])
    .map((e) => e.node)
    .filter((n) => n && typeof n.id === 'string' && n.id !== '')
    .map((n) => ({
      id: n.id,
      status: text(nodeProp(n, 'status')) ?? 'running',
      provider: nodeProp(n, 'provider'),
      language: nodeProp(n, 'language'),
      word_count: nodeProp(n, 'word_count'),
      duration_in_seconds: nodeProp(n, 'duration_in_seconds'),
      summary: nodeProp(n, 'summary'),
    }));
}

/** The asset a transcript belongs to, or null. */
export async function transcriptAsset(
  client: BrokerClient,
  tenantId: string,
  transcriptId: string,
): Promise<{ assetId: string; assetName: string | null } | null> {
  const { edges } = await client.query('Neighbours', tenantScope(tenantId), {
    node_id: transcriptId,
    edges: [EDGE_KINDS.parentScope],
    directions: ['out'],
    target_kinds: [NODE_KINDS.asset],
  });
  const asset = (edges ?? [])
    .map((e) => e.node)
    .find((n) => n?.id && (n.kind === NODE_KINDS.asset || n.id.startsWith('asset:')));
  return asset ? { assetId: asset.id, assetName: text(nodeProp(asset, 'name')) ?? null } : null;
}

export interface Breadcrumb {
  id: string;
  name: string;
  kind: string;
}

/** The node's ancestors up to its tenant, root first, the node itself last; at most 12 steps. */
export async function breadcrumbs(client: BrokerClient, tenantId: string, nodeId: string): Promise<Breadcrumb[]> {
  const chain: Breadcrumb[] = [];
  let current = nodeId;
  for (let step = 0; step < MAX_BREADCRUMB_STEPS; step++) {
    const { focus, edges } = await client.query('Neighbours', tenantScope(tenantId), {
      node_id: current,
      edges: [EDGE_KINDS.parentScope],
      directions: ['out'],
    });
    if (step === 0 && focus?.id) {
      chain.unshift({ id: focus.id, name: text(focus.summary?.name) ?? focus.id, kind: focus.kind });
    }
    const parent = (edges ?? []).find((e) => e.kind === EDGE_KINDS.parentScope && e.node?.id)?.node;
    if (!parent) break;
    chain.unshift({ id: parent.id, name: text(nodeProp(parent, 'name')) ?? parent.id, kind: parent.kind });
    if (parent.kind === NODE_KINDS.tenant) break;
    current = parent.id;
  }
  return chain;
}
