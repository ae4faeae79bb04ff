// What the grid's real-window journey runs in the application's page.
export { setMediaSource } from '../src/core/media';
export { GridAudio } from '../src/timeline/gridAudio';
