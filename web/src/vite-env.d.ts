/// <reference types="svelte" />
/// <reference types="vite/client" />

/**
 * True only in the test profile's build that velkora_test_profile embeds: its page asks that
 * executable for the settings of the run (a stand-in platform on ports chosen at start).
 * Production builds compile the question out.
 */
declare const __VELKORA_RUN_SETTINGS__: boolean;
