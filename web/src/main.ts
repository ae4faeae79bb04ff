import './styles/fonts.css';
import './styles/global.css';

import { mount } from 'svelte';
import { reportReady } from './core';
import App from './root/App.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('#app is missing from index.html');

export default mount(App, { target });

void reportReady();
