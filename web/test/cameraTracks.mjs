// Camera tracks of a shoot day for tests: clips with a start timecode and a length, and the
// track of one roll holding them.

/**
 * @param {string} roll
 * @param {string} name
 * @param {number} startTcMs
 * @param {number} durationMs
 * @returns {import('../src/timeline/types').Clip}
 */
export function cameraClip(roll, name, startTcMs, durationMs) {
  return {
    assetId: `${roll}-${name}`,
    name,
    cameraRoll: roll,
    proxyUrl: null,
    tc: { startTcMs, fps: 25, tcString: '', durationMs, dropFrame: false, extractedAt: 0, source: 'extracted' },
    transcoding: false,
    tcError: null,
    vaultFile: null,
  };
}

/**
 * @param {string} roll
 * @param {import('../src/timeline/types').Clip[]} clips
 * @param {import('../src/timeline/types').Clip[]} [playable] the clips that can play (all, unless given)
 * @returns {import('../src/timeline/types').Track}
 */
export function cameraTrack(roll, clips, playable = clips) {
  return {
    cameraRoll: roll,
    clips,
    playableClips: playable,
    totalCount: clips.length,
    withTcCount: clips.filter((c) => c.tc !== null).length,
    transcodingCount: 0,
    trackStartMs: 0,
    trackEndMs: 0,
  };
}
