// The broker's wire: the HTTP sign-in, the JSON-RPC 2.0 frames on its WebSocket, every
// method the page calls with its parameters and result, and which of them change the graph.
// The platform API's wires are `services/platformV1Wire.ts` and `services/platformV2Wire.ts`.
// The page's client and the test platform's broker are both written against this file, so a
// field the page reads is a field the stand-in sends.
//
// Only the fields the page relies on are fixed here; the broker may send more.

// ---- HTTP ---------------------------------------------------------------------------------------

/** POST <endpoint>/api/auth/login */
export interface LoginRequest {
  user: string;
  password: string;
}

export interface LoginReply {
  baseUrl: string;
  token: string;
  /** The label of the signed-in user. */
  user: string;
  ttl_secs: number;
}

/** GET <endpoint>/api/auth/me with `Authorization: Bearer <token>`. */
export interface MeReply {
  user: string;
}

// ---- frames -------------------------------------------------------------------------------------

export interface RpcRequest<M extends MethodName = MethodName> {
  jsonrpc: '2.0';
  id: number;
  method: M;
  scope: string;
  params: MethodParams<M>;
}

export interface RpcErrorBody {
  code: number;
  message?: string;
  data?: unknown;
}

export type RpcReply =
  | { jsonrpc: '2.0'; id: number; result: unknown }
  | { jsonrpc: '2.0'; id: number; error: RpcErrorBody };

/** Sent by the broker on its own; the page subscribes to none. */
export interface RpcNotification {
  jsonrpc: '2.0';
  method: 'notification';
  params?: unknown;
}

/** The error kinds of the broker's codes; any other code is "internal". */
export const ERROR_CODES = {
  invalid_input: -32602,
  unauthenticated: -32001,
  capability_denied: -32002,
  not_found: -32601,
  conflict: -32003,
  precondition_failed: -32004,
} as const;

export type ErrorKind = keyof typeof ERROR_CODES | 'internal';

export function errorKindOf(code: unknown): ErrorKind {
  for (const [kind, value] of Object.entries(ERROR_CODES)) {
    if (code === value) return kind as ErrorKind;
  }
  return 'internal';
}

// ---- scopes -------------------------------------------------------------------------------------

export const CLUSTER_SCOPE = 'aggregate:management:cluster/cluster';

/** The ledger of a tenant, also a parameter of graph queries. */
export function tenantLedger(tenantId: string): string {
  return `aggregate:tenant:${tenantId}`;
}

export function tenantScope(tenantId: string): string {
  return `${tenantLedger(tenantId)}/${tenantId}`;
}

export function packageScope(tenantId: string, packageId: string): string {
  return `${tenantLedger(tenantId)}/${packageId}`;
}

// ---- graph --------------------------------------------------------------------------------------

export const NODE_KINDS = {
  tenant: 'base:Tenant',
  collection: 'base:Collection',
  package: 'base:Package',
  source: 'base:Source',
  asset: 'qrv:Asset',
  transcript: 'qrv:Transcript',
} as const;

export const EDGE_KINDS = {
  parentScope: 'ParentScope',
  inPackage: 'InPackage',
  fromSource: 'FromSource',
  hasTranscript: 'HasTranscript',
} as const;

/**
 * A node's `summary` holds `name` and either the properties themselves or a `props` member
 * holding them.
 */
export interface NodeSummary {
  name?: string;
  props?: Record<string, unknown>;
  [property: string]: unknown;
}

export interface Node {
  id: string;
  kind: string;
  summary: NodeSummary;
}

export type Direction = 'in' | 'out';

export interface NeighbourEdge {
  kind: string;
  direction: Direction;
  node: Node;
}

export interface NeighboursResult {
  focus?: Node;
  edges: NeighbourEdge[];
}

/** One page of a graph query; `next` is absent on the last page. */
export interface GraphQueryResult {
  nodes: Node[];
  next?: string;
}

/** A scope node as `Discover` lists it. */
export interface VisibleNode {
  id: string;
  kind?: string;
  name?: string;
  role?: string;
  parent?: string | null;
  asset_count?: number;
}

export interface Variant {
  kind: string;
  props: Record<string, unknown>;
}

export interface AssetRecord {
  id: string;
  name?: string;
  [field: string]: unknown;
}

export interface SagaProgress {
  phase?: string;
  percent?: number;
  eta_secs?: number;
  segments_done?: number;
  segments_total?: number;
}

export interface SagaStep {
  name: string;
  status: string;
  error?: string | null;
}

export interface Saga {
  status: string;
  error?: string | null;
  current_step?: string | null;
  progress?: SagaProgress;
  steps?: SagaStep[];
  /** What a finished saga made; an export names its variant under `variant_kind`. */
  result?: Record<string, unknown> | null;
  context?: Record<string, unknown> | null;
}

export interface TranscriptWord {
  text: string;
  /** Milliseconds. */
  start: number;
  end: number;
}

export interface TranscriptUtterance {
  start_ms?: number;
  end_ms?: number;
  speaker?: string | number;
  text?: string;
  words?: TranscriptWord[];
}

export interface Transcript {
  utterances?: TranscriptUtterance[];
  duration_in_seconds?: number;
  speaker_names?: string[];
  [field: string]: unknown;
}

export interface UploadPart {
  part_number: number;
  url: string;
}

export interface CompletedPart {
  part_number: number;
  etag: string;
}

export interface ConcatSegment {
  asset_id: string;
  in_ms: number;
  out_ms: number;
}

// ---- methods ------------------------------------------------------------------------------------

interface Method<Params, Result> {
  params: Params;
  result: Result;
}

type TenantAsset = { tenant_id: string; asset_id: string };

export interface BrokerMethods {
  GetAsset: Method<TenantAsset, { asset: AssetRecord; variants: Variant[] }>;
  /** The saga, under `saga` or at the top level of the reply. */
  GetSaga: Method<{ tenant_id: string; saga_id: string }, { saga: Saga } | Saga>;
  GetAssetUrl: Method<
    TenantAsset & { variant: string; ttl_secs: number; filename?: string },
    { url: string }
  >;
  GetStreamUrl: Method<TenantAsset & { ttl_secs: number }, { url: string }>;
  GetProxyUrl: Method<TenantAsset & { ttl_secs: number }, { url: string }>;
  PrepareVariantUpload: Method<
    TenantAsset & { variant_kind: string; size: number; content_type: string; ext: string | null },
    {
      mode: 'single' | 'multipart';
      single_url?: string;
      part_size?: number;
      parts?: UploadPart[];
      upload_ticket: string;
    }
  >;
  CompleteVariantUpload: Method<{ upload_ticket: string; parts?: CompletedPart[] }, unknown>;
  DeleteVariant: Method<TenantAsset & { kind: string }, unknown>;
  TriggerSaga: Method<
    TenantAsset & { recipe: string; extra_context: Record<string, unknown> },
    { saga_id: string }
  >;
  ExportConcat: Method<
    {
      tenant_id: string;
      segments: ConcatSegment[];
      output_kind: 'media';
      format_id: string;
      output_label?: string;
      quality_target?: string;
      start_tc?: string;
    },
    { saga_id: string; deliverable_asset_id: string }
  >;
  CreateCollection: Method<{ name: string; parent: string }, { id: string }>;
  AddMembership: Method<{ node_id: string; collection_id: string }, unknown>;
  RemoveMembership: Method<{ node_id: string; collection_id: string }, unknown>;
  GetTranscript: Method<{ tenant_id: string; transcript_id: string }, { transcript: Transcript }>;
  SetTranscriptSpeakers: Method<
    { tenant_id: string; transcript_id: string; speaker_names: string[] },
    unknown
  >;
  SetTranscriptSegments: Method<
    {
      tenant_id: string;
      transcript_id: string;
      cuts: unknown[];
      joins: unknown[];
      speakers?: unknown[];
    },
    unknown
  >;
  SetTranscriptEdits: Method<
    { tenant_id: string; transcript_id: string; edits: unknown[]; deletes: unknown[] },
    unknown
  >;
  Discover: Method<{ depth: number }, { visible: VisibleNode[] }>;
  GraphQuery: Method<
    | {
        ledger: string;
        from: string;
        edge: string;
        direction: Direction;
        target_kinds: string[];
        limit: number;
      }
    | { ledger: string; kind: string; limit: number; cursor: string | null },
    GraphQueryResult
  >;
  Neighbours: Method<
    { node_id: string; edges: string[]; directions: Direction[]; target_kinds?: string[] },
    NeighboursResult
  >;
}

export type MethodName = keyof BrokerMethods;
export type MethodParams<M extends MethodName> = BrokerMethods[M]['params'];
export type MethodResult<M extends MethodName> = BrokerMethods[M]['result'];

/**
 * The methods that change the broker's state. A write whose socket closed before its answer
 * may have run, so the client never sends one again on its own.
 */
export const WRITE_METHODS = [
  'PrepareUpload',
  'CompleteUpload',
  'CreatePackage',
  'PrepareVariantUpload',
  'CompleteVariantUpload',
  'DeleteVariant',
  'TriggerSaga',
  'ExportConcat',
  'CreateCollection',
  'AddMembership',
  'RemoveMembership',
  'SetTranscriptSpeakers',
  'SetTranscriptSegments',
  'SetTranscriptEdits',
] as const satisfies readonly MethodName[];

export type WriteMethod = (typeof WRITE_METHODS)[number];
export type ReadMethod = Exclude<MethodName, WriteMethod>;

export const READ_METHODS = [
  'GetAsset',
  'GetSaga',
  'GetAssetUrl',
  'GetStreamUrl',
  'GetProxyUrl',
  'GetTranscript',
  'Discover',
  'GraphQuery',
  'Neighbours',
] as const satisfies readonly ReadMethod[];

// Every method is one or the other: a method added to the map without its side fails here.
type Unlisted = Exclude<ReadMethod, (typeof READ_METHODS)[number]>;
const everyMethodListed: [Unlisted] extends [never] ? true : Unlisted = true;
void everyMethodListed;

export function isWriteMethod(method: string): method is WriteMethod {
  return (WRITE_METHODS as readonly string[]).includes(method);
}

// ---- master uploads and packages ----------------------------------------------------------------

/** PrepareUpload, in the package scope: where and how to PUT a new asset's master. */
export interface PrepareUploadParams {
  tenant_id: string;
  filename: string;
  src_path: string | null;
  size: number;
  mime: string;
  package_id: string;
  placement: string | null;
  source_name: string | null;
  batch: string | null;
  recipe: string | null;
}

export interface PrepareUploadResult {
  put_url: string;
  /** Sent as "Bearer <token>" with the PUT. */
  upload_token: string;
  upload_ticket: string;
}

/** CompleteUpload's answer: the new asset and the saga that registers it. */
export interface CompletedUpload {
  asset_id: string;
  saga_id: string;
}

export interface BrokerMethods {
  PrepareUpload: Method<PrepareUploadParams, PrepareUploadResult>;
  CompleteUpload: Method<{ upload_ticket: string }, CompletedUpload>;
  CreatePackage: Method<{ tenant_id: string; name: string }, { package_id: string }>;
}
