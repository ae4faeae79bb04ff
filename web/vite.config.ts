import { readFileSync } from 'node:fs';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { buildTag, loadSettings, pageSettings } from './build/settings.mjs';

const profile = process.env.VELKORA_PROFILE ?? (process.env.VITEST ? 'test' : '');

// blackout.html is served byte for byte: its inline style carries the host's nonce
// placeholder, which Vite's HTML pipeline would otherwise move into a stylesheet.
function blackoutPage(): Plugin {
  return {
    name: 'velkora-blackout-page',
    apply: 'build',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'blackout.html',
        source: readFileSync(new URL('./blackout.html', import.meta.url)),
      });
    },
  };
}

// "montserrat-latin-400-normal.woff2" -> "Montserrat-400-latin-<hash>.woff2"
const FONT_FILE = /^(montserrat|reddit-mono)-(.+)-(\d00)-normal\.woff2$/;
const FAMILY: Record<string, string> = { montserrat: 'Montserrat', 'reddit-mono': 'RedditMono' };

export default defineConfig({
  plugins: [svelte(), blackoutPage()],
  define: {
    __VELKORA_SETTINGS__: JSON.stringify(pageSettings(loadSettings(profile))),
    __VELKORA_BUILD_TAG__: JSON.stringify(buildTag()),
    // The page velkora_test_profile embeds (`make web`); the journeys' own builds of the test
    // profile's page turn it off.
    __VELKORA_RUN_SETTINGS__: JSON.stringify(profile === 'test' && !process.env.VITEST),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: {
      output: {
        assetFileNames(info) {
          const m = FONT_FILE.exec(info.names?.[0] ?? '');
          if (m) return `assets/${FAMILY[m[1]]}-${m[3]}-${m[2]}-[hash][extname]`;
          return 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    include: ['src/**/*.test.ts', 'build/**/*.test.mjs', 'test/**/*.test.ts'],
    globalSetup: ['test/platform/vitestSetup.ts', 'test/media/vitestSetup.ts'],
    environment: 'node',
    restoreMocks: true,
    // Deadlines against a hang, not speed limits: on a loaded machine a TLS handshake with the
    // stand-in or an ffmpeg fixture can take seconds.
    testTimeout: 60_000,
    hookTimeout: 120_000,
    unstubGlobals: true,
  },
});
