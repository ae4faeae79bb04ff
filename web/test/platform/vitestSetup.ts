// Vitest's global set-up: one certificate for the whole run, trusted by every test worker
// (they start after this and inherit the environment), so the stand-in platform is reached
// over https:// and wss:// exactly as the page reaches the real one.

import { makeCertificate } from './certificate';

export default function setup(): () => void {
  const certificate = makeCertificate();
  process.env.NODE_EXTRA_CA_CERTS = certificate.certPath;
  process.env.VELKORA_TEST_TLS_CERT = certificate.certPath;
  process.env.VELKORA_TEST_TLS_KEY = certificate.keyPath;
  return () => certificate.remove();
}
