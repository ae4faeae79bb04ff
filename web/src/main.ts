import './styles/fonts.css';
import './styles/global.css';

import { mount } from 'svelte';
import { purgeCacheOlderThan, reportReady, testProfilePageSettings } from './core';
import { followDailiesRun } from './jobs/activity';
import { startSessions } from './multiview/sessions';
import { startPlaybackDiagnostics } from './playback/diagnostics';
import App from './root/App.svelte';
import { adoptRunSettings } from './settings';
import { startAuthListener } from './signin/firebase';
import { dailiesUpload } from './uploads/dailies';

if (__VELKORA_RUN_SETTINGS__) {
  // Before the identity provider's SDK or any view reads an address.
  try {
    adoptRunSettings(await testProfilePageSettings());
  } catch (err) {
    console.error(`[startup] the run's page settings were not read, the built ones hold: ${err}`);
  }
}

startAuthListener();
startSessions();
startPlaybackDiagnostics();
// The activity list shows the dailies run beside the other jobs.
followDailiesRun(dailiesUpload);

purgeCacheOlderThan(3).then(
  (swept) => {
    if (swept.files_removed > 0) {
      const gb = (swept.bytes_freed / 1024 ** 3).toFixed(2);
      console.info(`[startup] cache sweep removed ${swept.files_removed} files (${gb} GB)`);
    }
  },
  (err) => console.warn(`[startup] cache sweep failed: ${err}`),
);

const target = document.getElementById('app');
if (!target) throw new Error('#app is missing from index.html');

export default mount(App, { target });

void reportReady();
