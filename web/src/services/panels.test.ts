import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { setTranscriptPanelAvailable, toggleTranscriptPanel, transcriptPanelAvailable, transcriptPanelOpen } from './panels';

describe('transcript panel stores', () => {
  it('start open but unavailable, and change only through their functions', () => {
    expect(get(transcriptPanelOpen)).toBe(true);
    expect(get(transcriptPanelAvailable)).toBe(false);
    toggleTranscriptPanel();
    expect(get(transcriptPanelOpen)).toBe(false);
    toggleTranscriptPanel();
    expect(get(transcriptPanelOpen)).toBe(true);
    setTranscriptPanelAvailable(true);
    expect(get(transcriptPanelAvailable)).toBe(true);
    expect('set' in transcriptPanelOpen || 'set' in transcriptPanelAvailable).toBe(false);
  });
});
