// Transfers, sign-in and the secure store: token exchange, plain HTTP, ranged reads,
// downloads, uploads and the page's own secrets.

import { invoke, invokeWithEvents, withId, type EventHandler } from '../bridge';
import {
  EVENTS,
  type FlowCaptureUploadProgress,
  type SaveDownloadProgress,
  type VariantUploadProgress,
  type VelkoraUploadProgress,
} from './events';
import type {
  FlowCaptureUploadRequest,
  S3PutPartsRequest,
  SecretAccount,
  VelkoraUploadArgs,
} from '../map/transfers';

export type * from '../map/transfers';

/** Fails with "poisoned lock: another task failed inside". */
export function setCurrentUid(uid: string | null) {
  return invoke('set_current_uid', { uid });
}

/**
 * The token endpoint's JSON answer. Fails with "bad token request: {e}", "token request failed:
 * {e}", a text beginning "token endpoint returned ", or "parse token json: {e}".
 */
export function auth0TokenExchange(request: {
  url: string;
  form: Record<string, string>;
}) {
  return invoke('auth0_token_exchange', { request: JSON.stringify(request) });
}

/**
 * The profile JSON. Fails with "bad userinfo request: {e}", "userinfo request failed: {e}", a
 * text beginning "userinfo endpoint returned ", or "parse userinfo json: {e}".
 */
export function auth0Userinfo(request: {
  url: string;
  accessToken: string;
}) {
  return invoke('auth0_userinfo', { request: JSON.stringify(request) });
}

/** Fails with "GET request failed: {e}" or "GET HTTP {status}: {body}". */
export function httpGetString(url: string) {
  return invoke('http_get_string', { url });
}

/** Fails with "PUT request failed: {e}" or "PUT HTTP {status}: {body}". */
export function httpPutString(url: string, body: string, contentType?: string) {
  return invoke('http_put_string', contentType === undefined ? { url, body } : { url, body, contentType });
}

/**
 * Raw bytes: a 64-bit little-endian length n, n bytes of the Content-Range header, then the
 * body. Fails with texts beginning "Invalid range: ", "GET ", "Range fetch failed: " or "read body: ".
 */
export function rangeFetchRemote(url: string, start: number, endInclusive: number) {
  return invoke('range_fetch_remote', { url, start, endInclusive });
}

/** Answers whatever the status. Fails with "GET {url} (range diag): {e}". */
export function headFetchRemote(url: string) {
  return invoke('head_fetch_remote', { url });
}

/**
 * `outputPath` once the file is complete. Fails with "Failed to create parent dir: {e}",
 * "Download request failed: {e}", a text beginning "Download HTTP ", "Failed to create output
 * file: {e}", "Write error: {e}", "Stream error: {e}" or "Flush error: {e}". Events are picked
 * by `path`.
 */
export function saveDownloadFile(
  url: string,
  outputPath: string,
  onProgress?: EventHandler<SaveDownloadProgress>,
) {
  return invokeWithEvents(
    'save_download_file',
    { url, outputPath },
    EVENTS.saveDownloadProgress,
    onProgress,
    withId<SaveDownloadProgress>('path', outputPath),
  );
}

/**
 * Cancellable under `progressId` ("cancelled"). Other failures: "File {srcPath} is empty", or
 * texts beginning "stat ", "open ", "HTTP client init: ", "PUT " or "PUT returned ".
 */
export function velkoraUploadFile(
  args: VelkoraUploadArgs,
  onProgress?: EventHandler<VelkoraUploadProgress>,
) {
  return invokeWithEvents(
    'velkora_upload_file',
    args,
    EVENTS.velkoraUploadProgress,
    onProgress,
    withId<VelkoraUploadProgress>('progressId', args.progressId),
  );
}

/**
 * One {partNumber, etag} per part. Fails with "bad s3_put_parts request: {e}", "part_size must
 * be > 0", or a text beginning "open ", "seek part ", "read part " or "PUT part ".
 */
export function s3PutParts(
  request: S3PutPartsRequest,
  onProgress?: EventHandler<VariantUploadProgress>,
) {
  return invokeWithEvents(
    's3_put_parts',
    { request: JSON.stringify(request) },
    EVENTS.variantUploadProgress,
    onProgress,
    withId<VariantUploadProgress>('id', request.progressId),
  );
}

/**
 * The Flow Capture session token. Fails with "Failed to parse Flow Capture auth request: {e}",
 * "Flow Capture auth request failed: {e}", "Failed to read Flow Capture auth body: {e}", "Flow
 * Capture auth body didn't parse: {e}. Raw: {body}", or texts beginning "Flow Capture auth
 * returned " or "Flow Capture auth rejected: ".
 */
export function flowCaptureAuthenticate(request: {
  baseUrl: string;
  apiId: string;
  apiKey: string;
}) {
  return invoke('flow_capture_authenticate', { request: JSON.stringify(request) });
}

/**
 * The new asset's id. Cancellable under `jobId` (the failure then contains "cancelled"). The
 * events carry no job id: every upload's events reach the handler.
 */
export function flowCaptureUploadFile(
  request: FlowCaptureUploadRequest,
  onProgress?: EventHandler<FlowCaptureUploadProgress>,
) {
  return invokeWithEvents(
    'flow_capture_upload_file',
    { request: JSON.stringify(request) },
    EVENTS.flowCaptureUploadProgress,
    onProgress,
  );
}

/**
 * Keeps `secret` as the account's keyring item, replacing an earlier one. Fails with "unknown
 * secret account: {account}" or a text beginning "keyring save failed: "; the secret is never
 * part of a failure text.
 */
export function secretSave(account: SecretAccount, secret: string) {
  return invoke('secret_save', { account, secret });
}

/** The account's secret, or null when there is none. Fails with a text beginning "keyring read failed: ". */
export function secretRead(account: SecretAccount) {
  return invoke('secret_read', { account });
}

/** Removes the account's item; a missing item counts as success. Fails with a text beginning "keyring delete failed: ". */
export function secretDelete(account: SecretAccount) {
  return invoke('secret_delete', { account });
}
