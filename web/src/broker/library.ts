// A company's media library on the platform API v2, through its tRPC procedures: assets by
// resource path or tag search, download addresses, and the library's tag dimensions.

import type { DownloadAssetsValue, TrpcReply, TrpcResult } from '../services/platformV2Wire';
import { settings } from '../settings';

/** The library's tag axes, in the order the library shows them. */
export const LIBRARY_DIMENSIONS = [
  'project',
  'season',
  'episode',
  'type',
  'region',
  'digital',
  'shoot_date',
  'camera',
  'disc_label',
  'location',
  'contributor',
] as const;

export type LibraryDimension = (typeof LIBRARY_DIMENSIONS)[number];

/** How each dimension is named on screen. */
export const DIMENSION_LABELS: Readonly<Record<LibraryDimension, string>> = {
  project: 'Project',
  season: 'Season',
  episode: 'Episode',
  type: 'Type',
  region: 'Region',
  digital: 'Digital',
  shoot_date: 'Shoot Date',
  camera: 'Camera',
  disc_label: 'Disc Label',
  location: 'Location',
  contributor: 'Contributor',
};

export function tagValueLabel(value: string): string {
  return value.toLowerCase() === 'viewing' ? 'Still Image' : value;
}

export function displayFileName(name: string): string {
  const withoutWrapper = name.replace(/_op1a/i, '');
  const dot = withoutWrapper.lastIndexOf('.');
  return dot > 0 ? withoutWrapper.slice(0, dot) : withoutWrapper;
}

const PROCEDURE = 'company.library.';

async function envelope<T>(procedure: string, res: Response): Promise<TrpcResult<T>> {
  if (!res.ok) throw new Error(`web-api2 ${procedure} failed: ${res.status}`);
  return ((await res.json()) as TrpcReply<T>).result.data.json;
}

/** A tRPC query, the input in the address; tRPC takes the ID token as a bearer token. */
async function trpcQuery<T>(name: string, input: unknown, token: string): Promise<TrpcResult<T>> {
  const procedure = PROCEDURE + name;
  const encoded = encodeURIComponent(JSON.stringify({ json: input }));
  const res = await fetch(`${settings.apiV2Base}/trpc/${procedure}?input=${encoded}`, {
    headers: { Authorization: `Bearer ${token}` },
  });
  return envelope<T>(procedure, res);
}

async function trpcMutation(name: string, input: unknown, token: string): Promise<TrpcResult<unknown>> {
  const procedure = PROCEDURE + name;
  const res = await fetch(`${settings.apiV2Base}/trpc/${procedure}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ json: input }),
  });
  return envelope(procedure, res);
}

function valueOf<T>(operation: string, result: TrpcResult<T>): T {
  if (!result.ok) throw new Error(`${operation} failed: ${result.errorCode}`);
  return result.value;
}

/** An asset of the library as the platform lists it; the page reads what it needs. */
export type LibraryAsset = Record<string, unknown> & { id?: string };

export async function listVaultAssets(companyId: string, resourcePathPrefix: string, token: string): Promise<LibraryAsset[]> {
  const result = await trpcQuery<{ assets: LibraryAsset[] }>('listAssets', { companyId, resourcePathPrefix }, token);
  return valueOf('listVaultAssets', result).assets;
}

async function downloadUrl(companyId: string, assetId: string, quality: 'proxy' | 'original', token: string) {
  const result = await trpcQuery<DownloadAssetsValue>(
    'downloadAssets',
    { companyId, assets: [{ id: assetId, type: 'file' }], downloadQuality: quality },
    token,
  );
  if (!result.ok) return null;
  const first = result.value?.downloads?.[0];
  return first?.ok && typeof first.url === 'string' ? first.url : null;
}

export function proxyDownloadUrl(companyId: string, assetId: string, token: string): Promise<string | null> {
  return downloadUrl(companyId, assetId, 'proxy', token);
}

export function originalDownloadUrl(companyId: string, assetId: string, token: string): Promise<string | null> {
  return downloadUrl(companyId, assetId, 'original', token);
}

export type LibraryTags = Record<string, unknown>;

export async function getLibraryTags(companyId: string, token: string): Promise<LibraryTags> {
  return valueOf('getLibraryTags', await trpcQuery<LibraryTags>('getTags', { companyId }, token));
}

export async function searchVaultAssets(
  companyId: string,
  query: string,
  dimensions: Record<string, string[]>,
  token: string,
): Promise<LibraryAsset[]> {
  const result = await trpcQuery<{ assets: LibraryAsset[] }>('searchAssets', { companyId, query, dimensions }, token);
  return valueOf('searchVaultAssets', result).assets;
}

export async function setAssetDimensions(
  companyId: string,
  assetId: string,
  dimensions: Record<string, string[]>,
  token: string,
): Promise<void> {
  valueOf('setAssetDimensions', await trpcMutation('setAssetDimensions', { companyId, assetId, dimensions }, token));
}

export async function addTagValues(companyId: string, dimension: string, values: string[], token: string): Promise<void> {
  valueOf('addTagValues', await trpcMutation('addTagValues', { companyId, dimension, values }, token));
}

export async function renameTagValue(
  companyId: string,
  dimension: string,
  oldValue: string,
  newValue: string,
  token: string,
): Promise<void> {
  valueOf('renameTagValue', await trpcMutation('renameTagValue', { companyId, dimension, oldValue, newValue }, token));
}

export async function deleteTagValue(companyId: string, dimension: string, value: string, token: string): Promise<void> {
  valueOf('deleteTagValue', await trpcMutation('deleteTagValue', { companyId, dimension, value }, token));
}
