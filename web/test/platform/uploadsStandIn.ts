// The stand-in platform as the upload modules' tests meet it: the page's platform API pointed
// at it, its API and object store emptied before each test, and requests made through Node's
// XMLHttpRequest stand-in so that uploads really reach the store.

import { beforeEach, vi } from 'vitest';
import { settings } from '../../src/settings';
import { NodeXhr } from '../nodeXhr';
import { useStandIn, type StandIn } from './standIn';

export function useUploadsStandIn(): () => StandIn {
  const standIn = useStandIn();
  const writable = settings as { apiV1Base: string; apiV2Base: string };
  beforeEach(() => {
    writable.apiV1Base = `${standIn().urls.api}/v1`;
    writable.apiV2Base = `${standIn().urls.api}/v2`;
    standIn().api.state({});
    standIn().store.state({});
    vi.stubGlobal('XMLHttpRequest', NodeXhr);
  });
  return standIn;
}
