// The scenes panel with its AAF export, the AAF import and the LUT panel beside its picture,
// for the real-window journey that mounts them in the application's own page
// (test/sceneAafBundle.mjs), where the real core writes and reads the AAF files.
import '../../src/styles/global.css';

export { mountSceneAafDesk } from './sceneAafMount';
export { mountAafImport } from './aafImportMount';
export { mountLutDesk, PICTURE } from './lutMount';
export { adoptStyles } from './styles';
export { cameraClip, cameraTrack } from '../../test/cameraTracks.mjs';
