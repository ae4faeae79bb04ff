// Unsigned JWTs (an empty signature), as the stand-in platform issues them and as tests build
// them: header and payload are the Base64url of their UTF-8 JSON.

/** @param {unknown} payload @returns {string} */
export function unsignedJwt(payload) {
  /** @param {unknown} value */
  const part = (value) => Buffer.from(JSON.stringify(value), 'utf8').toString('base64url');
  return `${part({ alg: 'none', typ: 'JWT' })}.${part(payload)}.`;
}
