// The stand-in broker's media graph and its JSON-RPC methods: tenants, collections,
// packages, assets with variants, transcripts, uploads and scripted sagas, all in memory.

import {
  CLUSTER_SCOPE,
  EDGE_KINDS,
  ERROR_CODES,
  NODE_KINDS,
  tenantLedger,
  packageScope,
  tenantScope,
  type BrokerMethods,
  type SagaStep,
  type MethodName,
  type Node,
  type Saga,
  type Transcript,
  type Variant,
  type VisibleNode,
} from '../../src/broker/wire';
import { EXPORT_FORMATS } from '../../src/broker/variants';
import type { ObjectStore } from './objectStore';

export interface SeedNode {
  id: string;
  kind: string;
  name?: string;
  props?: Record<string, unknown>;
  /** Properties under `summary.props` instead of beside the name. */
  nested?: boolean;
  /** The node's ParentScope edge. */
  parent?: string;
  /** Tenants: the role every user has there. */
  role?: string;
  variants?: Variant[];
  transcript?: Transcript;
  /** Transcripts: GetTranscript fails with this text, as for one the platform cannot read. */
  unreadable?: string;
}

export interface GraphSeed {
  nodes?: SeedNode[];
  edges?: { from: string; kind: string; to: string }[];
  /** Uploads larger than this go in parts of this size. */
  partSize?: number;
  /** GetSaga answers the saga under `saga` (the default) or at the top level. */
  sagaReply?: 'wrapped' | 'flat';
  /** How the sagas of a recipe run ("ingest": the registration of a master uploaded without one). */
  sagaScripts?: Record<string, SagaScript>;
  /**
   * Assets made by CompleteUpload answer GetAsset as not found for their first n reads, as while
   * their registration runs ("never": they stay unreadable).
   */
  readableAfter?: number | 'never';
}

/**
 * A saga's script: it ends after `polls` reads (default 2, or one more than `frames`) with
 * `status`, or never.
 */
export interface SagaScript {
  polls?: number | 'never';
  /** The answers of the first reads, in order (steps and progress while it runs). */
  frames?: Saga[];
  /** An export's deliverable is listed from the nth GetAsset after it ends (default 1: the first). */
  deliverableFromRead?: number;
  /** The final status (default "completed"). */
  status?: string;
  /** The steps the final answer lists. */
  steps?: SagaStep[];
}

export class RpcFailure extends Error {
  constructor(
    readonly code: number,
    message: string,
  ) {
    super(message);
  }
}

interface GraphNode extends SeedNode {
  props: Record<string, unknown>;
  variants: Variant[];
  /** Transcript changes in arrival order, as the methods received them. */
  changes: { method: string; params: unknown }[];
  /** GetAsset reads still answered as not found. */
  readsRefused?: number;
  /** Deliverables not listed yet: each joins the variants once its reads reach 0. */
  pendingVariants?: { variant: Variant; reads: number }[];
}

interface SagaState {
  id: string;
  tenantId: string;
  assetId: string;
  recipe: string;
  extraContext: Record<string, unknown>;
  polls: number;
  fails: boolean;
  script?: SagaScript;
  /** The deliverable a finished export made. */
  madeKind?: string;
}

interface MasterUpload {
  tenantId: string;
  packageId: string;
  filename: string;
  mime: string;
  placement: string | null;
  sourceName: string | null;
  recipe: string | null;
}

interface Upload {
  tenantId: string;
  assetId: string;
  kind: string;
  size: number;
  contentType: string;
  ext: string | null;
  parts: number | null;
}

const SAGA_RECIPES = ['export_deliverable', 'produce_proxy_from_variant', 'transcribe'];
const SCOPE_KINDS: string[] = [NODE_KINDS.tenant, NODE_KINDS.collection, NODE_KINDS.package];

const notFound = (what: string) => new RpcFailure(ERROR_CODES.not_found, `${what} not found`);
const invalid = (what: string) => new RpcFailure(ERROR_CODES.invalid_input, `invalid params: ${what}`);

function requireText(params: Record<string, unknown>, key: string): string {
  const v = params[key];
  if (typeof v !== 'string' || v === '') throw invalid(key);
  return v;
}

export class BrokerGraph {
  #nodes = new Map<string, GraphNode>();
  #edges: { from: string; kind: string; to: string }[] = [];
  #sagas = new Map<string, SagaState>();
  #uploads = new Map<string, Upload>();
  #masters = new Map<string, MasterUpload>();
  #scripts: Record<string, SagaScript> = {};
  #counter = 0;
  #partSize = 8 * 1024 * 1024;
  #sagaReply: 'wrapped' | 'flat' = 'wrapped';
  #readableAfter = 0;
  /** Sagas of these recipes fail (a fault of the broker). */
  failingRecipes = new Set<string>();
  alwaysNext = false;
  /** Variant uploads presigned in parts whatever their size, this many times. */
  multipartPresigns = 0;
  /** GetAssetUrl answers plain http addresses, as a misconfigured store would. */
  plainUrls = false;

  constructor(private readonly store: ObjectStore) {}

  seed(seed: GraphSeed): void {
    this.#nodes.clear();
    this.#edges = [];
    this.#sagas.clear();
    this.#uploads.clear();
    this.#masters.clear();
    this.#scripts = seed.sagaScripts ?? {};
    this.#counter = 0;
    this.#partSize = seed.partSize ?? 8 * 1024 * 1024;
    this.#sagaReply = seed.sagaReply ?? 'wrapped';
    this.#readableAfter = seed.readableAfter === 'never' ? Infinity : (seed.readableAfter ?? 0);
    this.failingRecipes.clear();
    this.alwaysNext = false;
    this.multipartPresigns = 0;
    this.plainUrls = false;
    for (const n of seed.nodes ?? []) this.#add(n);
    for (const e of seed.edges ?? []) this.#edges.push({ ...e });
  }

  #add(n: SeedNode): GraphNode {
    const node: GraphNode = { ...n, props: { ...n.props }, variants: [...(n.variants ?? [])], changes: [] };
    this.#nodes.set(n.id, node);
    if (n.parent) this.#edges.push({ from: n.id, kind: EDGE_KINDS.parentScope, to: n.parent });
    return node;
  }

  #newId(prefix: string): string {
    return `${prefix}:${++this.#counter}`;
  }

  node(id: string): GraphNode | undefined {
    return this.#nodes.get(id);
  }

  #asset(id: unknown): GraphNode {
    const node = typeof id === 'string' ? this.#nodes.get(id) : undefined;
    if (!node || node.kind !== NODE_KINDS.asset) throw notFound(`asset ${String(id)}`);
    return node;
  }

  #wire(n: GraphNode): Node {
    const summary = n.nested ? { name: n.name, props: { ...n.props } } : { name: n.name, ...n.props };
    if (summary.name === undefined) delete summary.name;
    return { id: n.id, kind: n.kind, summary };
  }

  #parentOf(id: string): string | null {
    return this.#edges.find((e) => e.from === id && e.kind === EDGE_KINDS.parentScope)?.to ?? null;
  }

  /** The tenant above a node, following ParentScope; null when there is none. */
  #tenantOf(id: string): string | null {
    let current: string | null = id;
    for (let hops = 0; current && hops < 64; hops++) {
      if (this.#nodes.get(current)?.kind === NODE_KINDS.tenant) return current;
      current = this.#parentOf(current);
    }
    return null;
  }

  /** Hops from a node up to its tenant, or Infinity. */
  #depth(id: string): number {
    let current: string | null = id;
    for (let hops = 0; current && hops < 64; hops++) {
      if (this.#nodes.get(current)?.kind === NODE_KINDS.tenant) return hops;
      current = this.#parentOf(current);
    }
    return Infinity;
  }

  /** A tenant's methods must be called in that tenant's scope. */
  #checkScope(scope: string, params: Record<string, unknown>): void {
    if (typeof params.tenant_id !== 'string') return;
    const inPackage = typeof params.package_id === 'string' && scope === packageScope(params.tenant_id, params.package_id);
    if (scope !== tenantScope(params.tenant_id) && !inPackage) {
      throw new RpcFailure(ERROR_CODES.capability_denied, `capability denied: scope ${scope}`);
    }
  }

  #saga(state: SagaState): Saga {
    if (state.script) return this.#scripted(state, state.script);
    const poll = state.polls;
    const done = poll >= 2;
    const status = done ? (state.fails ? 'failed' : 'completed') : poll === 0 ? 'pending' : 'running';
    const percent = done ? 100 : poll * 50;
    return {
      status,
      progress: { phase: status, percent, segments_done: percent / 50, segments_total: 2 },
      steps: [
        { name: state.recipe, status, error: status === 'failed' ? `${state.recipe} failed` : null },
      ],
    };
  }

  #scripted(state: SagaState, script: SagaScript): Saga {
    const frames = script.frames ?? [];
    const ends = script.polls ?? (frames.length > 0 ? frames.length + 1 : 2);
    const done = ends !== 'never' && state.polls + 1 >= ends;
    if (!done && frames.length > 0) return frames[Math.min(state.polls, frames.length - 1)];
    if (!done) {
      return { status: 'running', progress: { phase: `${state.recipe} step`, percent: state.polls }, steps: [] };
    }
    return { status: script.status ?? 'completed', progress: { phase: 'done', percent: 100 }, steps: script.steps ?? [] };
  }

  /** An export's deliverable joins its asset once: a sub-clip's under a kind of its own. The kind made. */
  #finishSaga(state: SagaState): string | null {
    if (state.fails || state.recipe !== 'export_deliverable') return null;
    const asset = this.#nodes.get(state.assetId);
    const format = String(state.extraContext.format);
    const { in_point: inPoint, out_point: outPoint } = state.extraContext;
    const clip = inPoint !== undefined && outPoint !== undefined;
    const kind = `export-${format}${clip ? `-clip-${(0x9f3a2b00 + Number(state.id.split(':')[1])).toString(16)}` : ''}`;
    state.madeKind ??= kind;
    const known = (v: Variant) => v.kind === state.madeKind;
    if (asset && !asset.variants.some(known) && !asset.pendingVariants?.some((p) => known(p.variant))) {
      const container = EXPORT_FORMATS.find((f) => f.value === format)?.container ?? 'mp4';
      const points = clip ? { in_point: inPoint, out_point: outPoint } : {};
      const variant = { kind: state.madeKind, props: { size: 2048, format, container, ...points } };
      const reads = state.script?.deliverableFromRead ?? 1;
      if (reads <= 1) asset.variants.push(variant);
      else (asset.pendingVariants ??= []).push({ variant, reads });
    }
    return state.madeKind;
  }

  #startSaga(tenantId: string, assetId: string, recipe: string, extraContext: Record<string, unknown>): string {
    const id = this.#newId('saga');
    const script = this.#scripts[recipe];
    this.#sagas.set(id, { id, tenantId, assetId, recipe, extraContext, polls: 0, fails: this.failingRecipes.has(recipe), script });
    return id;
  }

  /** Runs one method; throws RpcFailure for the broker's own refusals. */
  call(method: string, scope: string, rawParams: unknown): unknown {
    if (!(method in METHODS)) throw new RpcFailure(ERROR_CODES.not_found, `method not found: ${method}`);
    if (rawParams === null || typeof rawParams !== 'object') throw invalid('params');
    const params = rawParams as Record<string, unknown>;
    this.#checkScope(scope, params);
    return METHODS[method as MethodName].call(this, params as never, scope);
  }

  // The methods, by name. `this` is the graph.
  static methods(): { [M in MethodName]: (this: BrokerGraph, p: BrokerMethods[M]['params'], scope: string) => unknown } {
    return {
      GetAsset(p) {
        const asset = this.#asset(p.asset_id);
        for (const pending of asset.pendingVariants ?? []) {
          if (--pending.reads === 0) asset.variants.push(pending.variant);
        }
        asset.pendingVariants = asset.pendingVariants?.filter((p) => p.reads > 0);
        if (asset.readsRefused) {
          asset.readsRefused -= 1;
          throw notFound(`asset ${asset.id}`);
        }
        return { asset: { id: asset.id, name: asset.name, ...asset.props }, variants: asset.variants };
      },
      GetSaga(p) {
        const state = this.#sagas.get(p.saga_id);
        if (!state) throw notFound(`saga ${p.saga_id}`);
        let saga = this.#saga(state);
        state.polls += 1;
        if (saga.status.toLowerCase() === 'completed') {
          const made = this.#finishSaga(state);
          if (made !== null) saga = { ...saga, result: { variant_kind: made } };
        }
        return this.#sagaReply === 'flat' ? saga : { saga };
      },
      GetAssetUrl(p) {
        const asset = this.#asset(p.asset_id);
        const variant = asset.variants.find((v) => v.kind === p.variant);
        if (!variant) throw notFound(`variant ${p.variant}`);
        const key = `${p.tenant_id}/${asset.id}/${variant.kind}`;
        this.store.ensure(key, Number(variant.props.size ?? 1024), String(variant.props.content_type ?? 'video/mp4'));
        const url = this.store.sign('GET', key, p.ttl_secs, p.filename);
        return { url: this.plainUrls ? url.replace(/^https:/, 'http:') : url };
      },
      GetStreamUrl(p) {
        const asset = this.#asset(p.asset_id);
        const key = `${p.tenant_id}/${asset.id}/stream.m3u8`;
        this.store.ensure(key, 256, 'application/vnd.apple.mpegurl');
        return { url: this.store.sign('GET', key, p.ttl_secs) };
      },
      GetProxyUrl(p) {
        const asset = this.#asset(p.asset_id);
        const proxy = asset.variants.find((v) => v.kind.startsWith('variant-'));
        if (!proxy) throw new RpcFailure(ERROR_CODES.precondition_failed, 'asset has no proxy');
        const key = `${p.tenant_id}/${asset.id}/${proxy.kind}`;
        this.store.ensure(key, Number(proxy.props.size ?? 1024), 'video/mp4');
        return { url: this.store.sign('GET', key, p.ttl_secs) };
      },
      PrepareVariantUpload(p) {
        const asset = this.#asset(p.asset_id);
        if (typeof p.size !== 'number' || p.size < 0) throw invalid('size');
        const ticket = this.#newId('upload');
        const forced = this.multipartPresigns > 0;
        if (forced) this.multipartPresigns -= 1;
        const multipart = forced || p.size > this.#partSize;
        const parts = multipart ? Math.max(1, Math.ceil(p.size / this.#partSize)) : null;
        this.#uploads.set(ticket, {
          tenantId: p.tenant_id,
          assetId: asset.id,
          kind: requireText(p, 'variant_kind'),
          size: p.size,
          contentType: p.content_type,
          ext: p.ext,
          parts,
        });
        if (!parts) return { mode: 'single', single_url: this.store.sign('PUT', `uploads/${ticket}/single`, 3600), upload_ticket: ticket };
        return {
          mode: 'multipart',
          part_size: this.#partSize,
          parts: Array.from({ length: parts }, (_, i) => ({
            part_number: i + 1,
            url: this.store.sign('PUT', `uploads/${ticket}/${i + 1}`, 3600),
          })),
          upload_ticket: ticket,
        };
      },
      CompleteVariantUpload(p) {
        const upload = this.#uploads.get(p.upload_ticket);
        if (!upload) throw notFound(`upload ${p.upload_ticket}`);
        let bytes: Buffer;
        if (upload.parts === null) {
          const single = this.store.get(`uploads/${p.upload_ticket}/single`);
          if (!single) throw new RpcFailure(ERROR_CODES.precondition_failed, 'nothing was uploaded');
          bytes = single.bytes;
        } else {
          const given = new Map((p.parts ?? []).map((part) => [part.part_number, part.etag.replace(/"/g, '')]));
          const chunks: Buffer[] = [];
          for (let n = 1; n <= upload.parts; n++) {
            const part = this.store.get(`uploads/${p.upload_ticket}/${n}`);
            if (!part || given.get(n) !== part.etag) {
              throw new RpcFailure(ERROR_CODES.precondition_failed, `part ${n} missing or its etag differs`);
            }
            chunks.push(part.bytes);
          }
          bytes = Buffer.concat(chunks);
        }
        this.#uploads.delete(p.upload_ticket);
        const asset = this.#asset(upload.assetId);
        this.store.put(`${upload.tenantId}/${asset.id}/${upload.kind}`, bytes, upload.contentType);
        asset.variants = asset.variants.filter((v) => v.kind !== upload.kind);
        asset.variants.push({ kind: upload.kind, props: { size: bytes.length, content_type: upload.contentType, ext: upload.ext } });
        return {};
      },
      PrepareUpload(p) {
        const pkg = this.#nodes.get(p.package_id);
        if (!pkg || pkg.kind !== NODE_KINDS.package) throw notFound(`package ${p.package_id}`);
        if (typeof p.size !== 'number' || p.size < 0) throw invalid('size');
        const ticket = this.#newId('master');
        const token = `ut.${ticket}`;
        const key = `masters/${ticket}`;
        this.#masters.set(ticket, {
          tenantId: p.tenant_id,
          packageId: pkg.id,
          filename: requireText({ ...p }, 'filename'),
          mime: p.mime,
          placement: p.placement,
          sourceName: p.source_name,
          recipe: p.recipe,
        });
        this.store.requireAuthorization(key, `Bearer ${token}`);
        return { put_url: this.store.sign('PUT', key, 3600), upload_token: token, upload_ticket: ticket };
      },
      CompleteUpload(p, scope) {
        const master = this.#masters.get(p.upload_ticket);
        if (!master) throw notFound(`upload ${p.upload_ticket}`);
        if (scope !== packageScope(master.tenantId, master.packageId)) {
          throw new RpcFailure(ERROR_CODES.capability_denied, `capability denied: scope ${scope}`);
        }
        const stored = this.store.get(`masters/${p.upload_ticket}`);
        if (!stored) throw new RpcFailure(ERROR_CODES.precondition_failed, 'nothing was uploaded');
        this.#masters.delete(p.upload_ticket);
        const asset = this.#add({
          id: this.#newId('asset'),
          kind: NODE_KINDS.asset,
          name: master.sourceName ?? master.filename,
          parent: master.placement ?? master.packageId,
          props: { size: stored.bytes.length, mime: master.mime, recipe: master.recipe },
          variants: [{ kind: 'master', props: { size: stored.bytes.length, content_type: master.mime } }],
        });
        asset.readsRefused = this.#readableAfter;
        this.#edges.push({ from: asset.id, kind: EDGE_KINDS.inPackage, to: master.packageId });
        this.store.put(`${master.tenantId}/${asset.id}/master`, stored.bytes, master.mime);
        const sagaId = this.#startSaga(master.tenantId, asset.id, master.recipe ?? 'ingest', {});
        return { asset_id: asset.id, saga_id: sagaId };
      },
      CreatePackage(p) {
        const tenant = this.#nodes.get(p.tenant_id);
        if (!tenant || tenant.kind !== NODE_KINDS.tenant) throw notFound(`tenant ${p.tenant_id}`);
        const name = requireText(p, 'name');
        return { package_id: this.#add({ id: this.#newId('package'), kind: NODE_KINDS.package, name, parent: tenant.id }).id };
      },
      DeleteVariant(p) {
        const asset = this.#asset(p.asset_id);
        const before = asset.variants.length;
        asset.variants = asset.variants.filter((v) => v.kind !== p.kind);
        if (asset.variants.length === before) throw notFound(`variant ${p.kind}`);
        return {};
      },
      TriggerSaga(p) {
        const asset = this.#asset(p.asset_id);
        if (!SAGA_RECIPES.includes(p.recipe)) throw invalid(`recipe ${p.recipe}`);
        return { saga_id: this.#startSaga(p.tenant_id, asset.id, p.recipe, p.extra_context ?? {}) };
      },
      ExportConcat(p) {
        if (!Array.isArray(p.segments) || p.segments.length === 0) throw invalid('segments');
        for (const s of p.segments) this.#asset(s.asset_id);
        const deliverable = this.#add({
          id: this.#newId('asset'),
          kind: NODE_KINDS.asset,
          name: p.output_label ?? 'Concatenated export',
          parent: p.tenant_id,
          props: { status: 'pending' },
        });
        const sagaId = this.#startSaga(p.tenant_id, deliverable.id, 'export_concat', { format_id: p.format_id });
        return { saga_id: sagaId, deliverable_asset_id: deliverable.id };
      },
      CreateCollection(p, scope) {
        const name = requireText(p, 'name');
        const parent = this.#nodes.get(p.parent);
        if (!parent || !SCOPE_KINDS.includes(parent.kind)) throw notFound(`parent ${p.parent}`);
        if (scope !== tenantScope(this.#tenantOf(parent.id) ?? '')) {
          throw new RpcFailure(ERROR_CODES.capability_denied, `capability denied: scope ${scope}`);
        }
        return { id: this.#add({ id: this.#newId('collection'), kind: NODE_KINDS.collection, name, parent: parent.id }).id };
      },
      AddMembership(p) {
        if (!this.#nodes.has(p.node_id)) throw notFound(`node ${p.node_id}`);
        if (!this.#nodes.has(p.collection_id)) throw notFound(`collection ${p.collection_id}`);
        this.#edges.push({ from: p.node_id, kind: EDGE_KINDS.parentScope, to: p.collection_id });
        return {};
      },
      RemoveMembership(p) {
        const i = this.#edges.findIndex(
          (e) => e.from === p.node_id && e.kind === EDGE_KINDS.parentScope && e.to === p.collection_id,
        );
        if (i < 0) throw notFound(`membership of ${p.node_id} in ${p.collection_id}`);
        this.#edges.splice(i, 1);
        return {};
      },
      GetTranscript(p) {
        const node = this.#nodes.get(p.transcript_id);
        if (!node || node.kind !== NODE_KINDS.transcript) throw notFound(`transcript ${p.transcript_id}`);
        if (node.unreadable !== undefined) throw new RpcFailure(-32603, node.unreadable);
        return { transcript: node.transcript ?? { utterances: [] } };
      },
      SetTranscriptSpeakers(p) {
        return this.#changeTranscript('SetTranscriptSpeakers', p);
      },
      SetTranscriptSegments(p) {
        return this.#changeTranscript('SetTranscriptSegments', p);
      },
      SetTranscriptEdits(p) {
        return this.#changeTranscript('SetTranscriptEdits', p);
      },
      Discover(p, scope) {
        if (scope !== CLUSTER_SCOPE) throw new RpcFailure(ERROR_CODES.capability_denied, `capability denied: scope ${scope}`);
        const depth = typeof p.depth === 'number' ? p.depth : 1;
        const visible: VisibleNode[] = [];
        for (const n of this.#nodes.values()) {
          if (!SCOPE_KINDS.includes(n.kind) || this.#depth(n.id) >= depth) continue;
          const assets = new Set(
            this.#edges
              .filter(
                (e) =>
                  e.to === n.id &&
                  (e.kind === EDGE_KINDS.parentScope || e.kind === EDGE_KINDS.inPackage) &&
                  this.#nodes.get(e.from)?.kind === NODE_KINDS.asset,
              )
              .map((e) => e.from),
          );
          visible.push({
            id: n.id,
            kind: n.kind,
            name: n.name ?? '',
            ...(n.role !== undefined ? { role: n.role } : {}),
            parent: this.#parentOf(n.id),
            asset_count: assets.size,
          });
        }
        return { visible };
      },
      GraphQuery(p) {
        const tenant = String(p.ledger).replace(/^aggregate:tenant:/, '');
        if (p.ledger !== tenantLedger(tenant)) throw invalid('ledger');
        const limit = typeof p.limit === 'number' && p.limit > 0 ? p.limit : 200;
        if ('from' in p) {
          const nodes = this.#edges
            .filter((e) => e.to === p.from && e.kind === p.edge)
            .map((e) => this.#nodes.get(e.from))
            .filter((n): n is GraphNode => !!n && (p.target_kinds ?? []).includes(n.kind))
            .slice(0, limit)
            .map((n) => this.#wire(n));
          return { nodes };
        }
        const offset = p.cursor ? Number(p.cursor) : 0;
        const all = [...this.#nodes.values()].filter((n) => n.kind === p.kind && this.#tenantOf(n.id) === tenant);
        const nodes = all.slice(offset, offset + limit).map((n) => this.#wire(n));
        const more = offset + limit < all.length;
        return more || this.alwaysNext ? { nodes, next: String(offset + limit) } : { nodes };
      },
      Neighbours(p) {
        const focus = this.#nodes.get(p.node_id);
        if (!focus) throw notFound(`node ${p.node_id}`);
        const kinds = p.edges ?? [];
        const edges = [];
        for (const direction of p.directions ?? ['out']) {
          for (const e of this.#edges) {
            if (!kinds.includes(e.kind)) continue;
            const otherId = direction === 'out' ? (e.from === p.node_id ? e.to : null) : e.to === p.node_id ? e.from : null;
            const other = otherId ? this.#nodes.get(otherId) : undefined;
            if (!other || (p.target_kinds && !p.target_kinds.includes(other.kind))) continue;
            edges.push({ kind: e.kind, direction, node: this.#wire(other) });
          }
        }
        return { focus: this.#wire(focus), edges };
      },
    };
  }

  #changeTranscript(method: string, p: { transcript_id: string; speaker_names?: string[] }): unknown {
    const node = this.#nodes.get(p.transcript_id);
    if (!node || node.kind !== NODE_KINDS.transcript) throw notFound(`transcript ${p.transcript_id}`);
    node.changes.push({ method, params: p });
    if (p.speaker_names) node.transcript = { ...node.transcript, speaker_names: p.speaker_names };
    return {};
  }

  /** Everything a test may want to check after the calls: nodes with their variants and changes. */
  dump(): { nodes: GraphNode[]; edges: { from: string; kind: string; to: string }[] } {
    return { nodes: [...this.#nodes.values()], edges: [...this.#edges] };
  }
}

const METHODS = BrokerGraph.methods();
