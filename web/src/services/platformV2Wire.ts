// The platform API v2's wire: its tRPC procedures and its upload routes, both under <apiV2Base>.
// Only the fields the page relies on are fixed here.

// ---- tRPC ---------------------------------------------------------------------------------------
// Queries: GET <apiV2Base>/trpc/<procedure>?input=<encoded {"json": input}>; mutations: POST
// <apiV2Base>/trpc/<procedure> with body {"json": input}. Both with `Authorization: Bearer <ID token>`.

export type TrpcResult<T> = { ok: true; value: T } | { ok: false; errorCode: string };

export interface TrpcReply<T> {
  result: { data: { json: TrpcResult<T> } };
}

/** The value of company.library.downloadAssets. */
export interface DownloadAssetsValue {
  downloads: { ok: boolean; url?: string }[];
}

// ---- uploads ------------------------------------------------------------------------------------
// JSON POSTs to <apiV2Base>/<path> (`services/platformPost.ts`) with `authorization: <ID token>`;
// an empty answer is nothing.

export interface RushesUploadFile {
  name: string;
  mimeType: string;
  size: number;
}

/** POST /rushesCreateUpload {productionId, uploadDescription, uploadFiles} */
export interface RushesUpload {
  upload: { id: string; files: { id: string; name: string }[] };
}

/** POST /reviewFileCreateUpload */
export interface ReviewFileUpload {
  productionId: string;
  uploadDescription: string;
  reviewFileFiles: unknown[];
  reviewFilePrefix: string;
  reviewFileTeams?: unknown[];
  reviewFileUsersView?: unknown[];
  reviewFileUsersDownload?: unknown[];
}
