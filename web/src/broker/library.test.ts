import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { settings } from '../settings';
import { signedInIdToken } from '../../test/platform/idToken';
import { useStandIn } from '../../test/platform/standIn';
import {
  addTagValues,
  deleteTagValue,
  displayFileName,
  getLibraryTags,
  listVaultAssets,
  originalDownloadUrl,
  proxyDownloadUrl,
  renameTagValue,
  searchVaultAssets,
  setAssetDimensions,
  tagValueLabel,
} from './library';

const platform = useStandIn();
const writable = settings as { apiV2Base: string };
const before = writable.apiV2Base;
let token = '';

beforeAll(() => {
  writable.apiV2Base = `${platform().urls.api}/v2`;
});
afterAll(() => {
  writable.apiV2Base = before;
});
beforeEach(async () => {
  token = await signedInIdToken(platform());
  platform().api.state({
    library: {
      values: {
        listAssets: { assets: [{ id: 'a1', name: 'one.mxf' }] },
        searchAssets: { assets: [{ id: 'a2' }] },
        getTags: { camera: ['A', 'B'] },
        downloadAssets: { downloads: [{ ok: true, url: 'https://store.test/o/a1' }] },
      },
    },
  });
});

const library = () => platform().api.log().library;
const fault = (f: Record<string, unknown>) => platform().api.fault({ routes: 'library', ...f });

describe('queries', () => {
  it('carry the input as {"json": …} in the address, with the ID token as bearer', async () => {
    expect(await listVaultAssets('c 1', 'a/b', token)).toEqual([{ id: 'a1', name: 'one.mxf' }]);
    const [call] = library();
    expect(call.method).toBe('GET');
    expect(call.target).toBe(
      '/v2/trpc/company.library.listAssets?input=%7B%22json%22%3A%7B%22companyId%22%3A%22c%201%22%2C%22resourcePathPrefix%22%3A%22a%2Fb%22%7D%7D',
    );
    await expect(listVaultAssets('c 1', 'a/b', 'not-a-token')).rejects.toThrow('web-api2 company.library.listAssets failed: 401');
  });

  it('answer the value of each procedure', async () => {
    expect(await getLibraryTags('c1', token)).toEqual({ camera: ['A', 'B'] });
    expect(await searchVaultAssets('c1', 'wide', { camera: ['A'] }, token)).toEqual([{ id: 'a2' }]);
    expect(library()[1].input).toEqual({ companyId: 'c1', query: 'wide', dimensions: { camera: ['A'] } });
  });

  it.each([
    ['listVaultAssets', 'listAssets', () => listVaultAssets('c1', '', token)],
    ['getLibraryTags', 'getTags', () => getLibraryTags('c1', token)],
    ['searchVaultAssets', 'searchAssets', () => searchVaultAssets('c1', 'q', {}, token)],
  ])('%s fails under its own name for a failed envelope', async (operation, procedure, call) => {
    fault({ kind: 'errorCode', procedure, errorCode: 'noLibrary' });
    await expect(call()).rejects.toThrow(`${operation} failed: noLibrary`);
  });

  it('fail with the procedure and the status on an HTTP failure', async () => {
    fault({ kind: 'status', procedure: 'listAssets', status: 500 });
    await expect(listVaultAssets('c1', '', token)).rejects.toThrow(
      new Error('web-api2 company.library.listAssets failed: 500'),
    );
  });
});

describe('download addresses', () => {
  it('ask for one file at the quality and answer its address', async () => {
    expect(await proxyDownloadUrl('c1', 'a1', token)).toBe('https://store.test/o/a1');
    expect(await originalDownloadUrl('c1', 'a1', token)).toBe('https://store.test/o/a1');
    expect(library().map((e) => e.input)).toEqual([
      { companyId: 'c1', assets: [{ id: 'a1', type: 'file' }], downloadQuality: 'proxy' },
      { companyId: 'c1', assets: [{ id: 'a1', type: 'file' }], downloadQuality: 'original' },
    ]);
  });

  it('answer null for a failed first download or envelope, and fail on HTTP failure', async () => {
    platform().api.state({
      library: { values: { downloadAssets: { downloads: [{ ok: false }, { ok: true, url: 'https://x' }] } } },
    });
    expect(await proxyDownloadUrl('c1', 'a1', token)).toBeNull();
    fault({ kind: 'errorCode', procedure: 'downloadAssets', errorCode: 'denied' });
    expect(await originalDownloadUrl('c1', 'a1', token)).toBeNull();
    fault({ kind: 'status', procedure: 'downloadAssets', status: 500 });
    await expect(proxyDownloadUrl('c1', 'a1', token)).rejects.toThrow('web-api2 company.library.downloadAssets failed: 500');
  });
});

describe('mutations', () => {
  it('post {"json": input} as JSON with the bearer token', async () => {
    await setAssetDimensions('c1', 'a1', { camera: 'A' }, token);
    await addTagValues('c1', 'camera', ['C'], token);
    await renameTagValue('c1', 'camera', 'C', 'D', token);
    await deleteTagValue('c1', 'camera', 'D', token);
    expect(library().map((e) => [e.method, e.procedure, e.contentType, e.status, e.input])).toEqual([
      ['POST', 'company.library.setAssetDimensions', 'application/json', 200, { companyId: 'c1', assetId: 'a1', dimensions: { camera: 'A' } }],
      ['POST', 'company.library.addTagValues', 'application/json', 200, { companyId: 'c1', dimension: 'camera', values: ['C'] }],
      ['POST', 'company.library.renameTagValue', 'application/json', 200, { companyId: 'c1', dimension: 'camera', oldValue: 'C', newValue: 'D' }],
      ['POST', 'company.library.deleteTagValue', 'application/json', 200, { companyId: 'c1', dimension: 'camera', value: 'D' }],
    ]);
  });

  it('fail with the operation and the error code for a failed envelope', async () => {
    fault({ kind: 'errorCode', procedure: 'renameTagValue', errorCode: 'exists' });
    await expect(renameTagValue('c1', 'camera', 'C', 'D', token)).rejects.toThrow('renameTagValue failed: exists');
  });
});

describe('display helpers', () => {
  it.each([
    ['my_clip_OP1A.mxf', 'my_clip'],
    ['a_op1a_op1a.mxf', 'a_op1a'],
    ['take.final.mov', 'take.final'],
    ['README', 'README'],
  ])('file %s shows as %s', (name, shown) => {
    expect(displayFileName(name)).toBe(shown);
  });

  it.each([
    ['Viewing', 'Still Image'],
    ['VIEWING', 'Still Image'],
    ['viewings', 'viewings'],
    ['Interview', 'Interview'],
  ])('tag value %s shows as %s', (value, label) => {
    expect(tagValueLabel(value)).toBe(label);
  });
});
