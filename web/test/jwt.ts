// Unsigned JWTs for tests: header, payload (Base64url of its UTF-8 JSON) and a dummy signature.

export function unsignedJwt(payload: unknown): string {
  const part = (value: unknown) => Buffer.from(JSON.stringify(value), 'utf8').toString('base64url');
  return `${part({ alg: 'none', typ: 'JWT' })}.${part(payload)}.sig`;
}
