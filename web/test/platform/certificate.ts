// The stand-in platform's TLS certificate for "localhost", made with openssl at test time.

import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface Certificate {
  certPath: string;
  keyPath: string;
  cert: string;
  key: string;
}

/** A new self-signed certificate for localhost and 127.0.0.1; `remove` deletes its files. */
export function makeCertificate(): Certificate & { remove(): void } {
  const dir = mkdtempSync(join(tmpdir(), 'velkora-tls-'));
  const certPath = join(dir, 'localhost.pem');
  const keyPath = join(dir, 'localhost.key');
  execFileSync(
    'openssl',
    [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', keyPath, '-out', certPath, '-days', '2', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    ],
    { stdio: 'ignore' },
  );
  return {
    ...loadCertificate(certPath, keyPath),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

export function loadCertificate(certPath: string, keyPath: string): Certificate {
  return { certPath, keyPath, cert: readFileSync(certPath, 'utf8'), key: readFileSync(keyPath, 'utf8') };
}

/** Base64 SHA-256 of the certificate's public key, as Chromium's SPKI lists name it. */
export function spkiHash(certPem: string): string {
  const spki = new X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}
