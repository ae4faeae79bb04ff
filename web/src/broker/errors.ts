// The broker client's error and the tests the dialogs use to say why a call failed.

import type { ErrorKind } from './wire';

export type { ErrorKind } from './wire';

export class BaseError extends Error {
  readonly kind: ErrorKind;

  constructor(kind: ErrorKind, message: string) {
    super(message);
    this.name = 'BaseError';
    this.kind = kind;
  }
}

function ofKind(err: unknown, kind: ErrorKind): err is BaseError {
  return err instanceof BaseError && err.kind === kind;
}

export function isUnauthenticated(err: unknown): boolean {
  return ofKind(err, 'unauthenticated');
}

export function isCapabilityDenied(err: unknown): boolean {
  return ofKind(err, 'capability_denied');
}

export function isExportProviderMissing(err: unknown): boolean {
  return ofKind(err, 'precondition_failed') && /exporttranscode|no provider/i.test(err.message);
}

export function isMethodMissing(err: unknown): boolean {
  return ofKind(err, 'not_found') && /method|primitive|query|command|rpc/i.test(err.message);
}
