// Test page for the scenes panel and the scene AAF export dialog.
import '../../src/styles/global.css';
import * as core from '../../src/core';
import { mountSceneAafDesk } from './sceneAafMount';

declare global {
  interface Window {
    sceneAaf: { mountSceneAafDesk: typeof mountSceneAafDesk };
  }
}

window.sceneAaf = { mountSceneAafDesk };
void core.reportReady();
