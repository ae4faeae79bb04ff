// Test page for the transcript search panel, signed in to the broker with the query's `token`
// and `tenant`.
import '../../src/styles/global.css';
import * as core from '../../src/core';
import { searchHarness, type SearchHarness } from './searchMount';

declare global {
  interface Window {
    search: SearchHarness;
  }
}

const query = new URLSearchParams(location.search);
window.search = searchHarness(document.getElementById('app')!, query.get('token') ?? '', query.get('tenant'));
void core.reportReady();
