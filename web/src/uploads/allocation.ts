// What the rushes upload dialog checks before a batch: the layout of the picked paths and the
// production's storage allocation, and the use it records once a batch is complete.

import { readDocument } from '../signin/firebase';
import { formatBytes, setFilesystemUsage } from './platform';

const CLIP = /^\d{4}-\d{2}-\d{2}\/[^/]+\/[^/]+\/[^/]+\.(mp4|mov|mxf)$/i;
// The folder name is the platform's own and matches in its own case; the extension in any.
const EXTERNAL_AUDIO = /^\d{4}-\d{2}-\d{2}\/ExternalAudio\/[^/]+\/[^/]+\.[wW][aA][vV]$/;

/**
 * YYYY-MM-DD/{camera}/{roll}/{clip}.mp4|.mov|.mxf, or YYYY-MM-DD/ExternalAudio/{folder}/{clip}.wav;
 * extensions in any case.
 */
export function isValidRushesPath(path: string): boolean {
  return CLIP.test(path) || EXTERNAL_AUDIO.test(path);
}

export interface Allocation {
  rushesLimit: number;
  rushesUsage: number;
  reviewLimit?: number;
  reviewUsage?: number;
}

const number = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

export async function readAllocation(productionId: string): Promise<Allocation> {
  const data = await readDocument('productions', productionId);
  if (!data) throw new Error(`Production ${productionId} not found`);
  const allocation: Allocation = {
    rushesLimit: number(data.rushesLimit) ?? 0,
    rushesUsage: number(data.rushesUsage) ?? 0,
  };
  const reviewLimit = number(data.reviewLimit);
  const reviewUsage = number(data.reviewUsage);
  if (reviewLimit !== undefined) allocation.reviewLimit = reviewLimit;
  if (reviewUsage !== undefined) allocation.reviewUsage = reviewUsage;
  return allocation;
}

/**
 * The refusal of an upload larger than what is left, or null. A production without a rushes
 * limit has nothing to check against.
 */
export function overAllocationMessage(uploadBytes: number, allocation: Allocation): string | null {
  if (allocation.rushesLimit <= 0) return null;
  const available = allocation.rushesLimit - allocation.rushesUsage;
  if (uploadBytes <= available) return null;
  return `The ${formatBytes(uploadBytes)} is ${formatBytes(uploadBytes - available)} bigger than the ${formatBytes(
    Math.max(0, available),
  )} available for this production.`;
}

export interface UsageView {
  /** Percent of the limit in use now, 0–100. */
  current: number;
  /** Percent in use once this upload is in, 0–100. */
  projected: number;
  over: boolean;
  /** "{p}% used " and, with files selected, what this upload adds. */
  text: string;
}

const clampPct = (v: number) => Math.min(100, Math.max(0, v));

export function usageView(allocation: Allocation, uploadBytes: number, filesSelected: boolean): UsageView {
  const { rushesLimit: limit, rushesUsage: usage } = allocation;
  const current = clampPct((usage / limit) * 100);
  const projected = clampPct((Math.min(limit, usage + uploadBytes) / limit) * 100);
  const over = usage + uploadBytes > limit;
  let text = `${current < 1 ? current.toFixed(1) : Math.round(current).toString()}% used `;
  if (filesSelected) text += over ? '· over allocation' : `· ${Math.round(projected - current)}% added by this upload`;
  return { current, projected, over, text };
}

/** Records the production's use with a completed batch's bytes added. */
export async function debitAllocation(productionId: string, uploadBytes: number): Promise<void> {
  try {
    const allocation = await readAllocation(productionId);
    await setFilesystemUsage(productionId, {
      review: allocation.reviewUsage ?? 0,
      rushes: allocation.rushesUsage + uploadBytes,
    });
  } catch (err) {
    console.warn('[rushes upload] allocation debit failed:', err);
  }
}
