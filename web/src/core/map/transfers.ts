// The commands' arguments and answers of transfers, by name; their wrappers are
// `commands/transfers.ts`.

import type { Command } from './command';

export interface TransferCommands {
  set_current_uid: Command<{ uid: string | null }, null>;
  /** `request`: the JSON text of {url, form}. */
  auth0_token_exchange: Command<{ request: string }, Record<string, unknown>>;
  /** `request`: the JSON text of {url, accessToken}. */
  auth0_userinfo: Command<{ request: string }, Record<string, unknown>>;
  http_get_string: Command<{ url: string }, string>;
  http_put_string: Command<{ url: string; body: string; contentType?: string }, null>;
  range_fetch_remote: Command<{ url: string; start: number; endInclusive: number }, Uint8Array>;
  head_fetch_remote: Command<{ url: string }, HeadFetchResult>;
  /** Answers `outputPath`. */
  save_download_file: Command<{ url: string; outputPath: string }, string>;
  velkora_upload_file: Command<VelkoraUploadArgs, null>;
  /** `request`: the JSON text of an `S3PutPartsRequest`. */
  s3_put_parts: Command<{ request: string }, { partNumber: number; etag: string }[]>;
  /** `request`: the JSON text of {baseUrl, apiId, apiKey}; answers the session token. */
  flow_capture_authenticate: Command<{ request: string }, string>;
  /** `request`: the JSON text of a `FlowCaptureUploadRequest`; answers the new asset's id. */
  flow_capture_upload_file: Command<{ request: string }, string>;
  secret_save: Command<{ account: SecretAccount; secret: string }, null>;
  secret_read: Command<{ account: SecretAccount }, string | null>;
  secret_delete: Command<{ account: SecretAccount }, null>;
}

/** The page's own secrets in the system keyring, one item per account. */
export type SecretAccount = 'qrv2-session-token' | 'flow-capture-api-key';

/**
 * Every member is text: `status` ("206"), `headMs` (digits), and each of content-type,
 * content-length, accept-ranges, content-range, etag, last-modified, cache-control,
 * content-encoding and server that the response has.
 */
export interface HeadFetchResult {
  status: string;
  headMs: string;
  [header: string]: string | undefined;
}

export interface VelkoraUploadArgs {
  srcPath: string;
  uploadUrl: string;
  /** Absent or null: "application/octet-stream"; an empty text is sent empty. */
  contentType?: string | null;
  progressId: string;
  /** An Authorization header value for the PUT; the core never logs it. */
  authorization?: string | null;
}

export interface S3PutPartsRequest {
  srcPath: string;
  partSize: number;
  parts: { partNumber: number; url: string }[];
  progressId: string;
}

export interface FlowCaptureUploadRequest {
  baseUrl: string;
  apiId: string;
  apiKey: string;
  filePath: string;
  /** The asset's file name, used as given; absent or null: the last component of `filePath`. */
  assetName?: string | null;
  /**
   * Absent, null or blank: the upload fails once signed in, with "Flow Capture project_id is
   * required — set it in the Settings modal."
   */
  projectId?: string | null;
  /** The export job a cancel names; without one the upload cannot be cancelled. */
  jobId?: string | null;
}
