import { describe, expect, it } from 'vitest';
import { downloadFileName, multiviewPopOut, playerPopOut, shootCountText } from './workspace';

describe('download file name', () => {
  it.each([
    ['a/b:c?', 'https://cdn.example.com/rushes/X.MOV?sig=1', 'a_b_c_.mov'],
    ['*"<>|\\', 'https://cdn.example.com/x.mp4', '______.mp4'],
    ['', 'https://cdn.example.com/x.MXF#t=3', 'clip.mxf'],
    [null, 'https://cdn.example.com/x.v2.m4v', 'clip.m4v'],
    ['take 1', 'https://cdn.example.com/stream', 'take 1.mp4'],
    ['take 1', 'https://cdn.example.com/a.b/stream?x=y.z', 'take 1.mp4'],
    ['take 1', 'https://cdn.example.com/file.', 'take 1.mp4'],
  ])('%j from %s → %j', (name, url, file) => {
    expect(downloadFileName(name, url)).toBe(file);
  });
});

describe('pop-out windows', () => {
  it('opens the local multiviewer on its folder, production and name', () => {
    const w = multiviewPopOut(1700000000000, '/media/rushes/2026-03-14', 'prod 1', 'Tidewater & Co');
    expect(w).toMatchObject({ label: 'popout-1700000000000', title: 'Tidewater & Co — Velkora', width: 1280, height: 800, minWidth: 1024, minHeight: 600, resizable: true });
    const query = new URLSearchParams(w.url.slice(w.url.indexOf('?')));
    expect(w.url.startsWith('/?')).toBe(true);
    expect(Object.fromEntries(query)).toEqual({ popout: 'multiview', folder: '/media/rushes/2026-03-14', prod: 'prod 1', name: 'Tidewater & Co' });
    expect(multiviewPopOut(1, '/x', 'p', '').title).toBe('Multiviewer — Velkora');
  });

  it.each([
    ['https://cdn.example.com/a b.mp4?sig=1&x=2', 'A001 & take', '/?popout=1&src=https%3A%2F%2Fcdn.example.com%2Fa%20b.mp4%3Fsig%3D1%26x%3D2&title=A001%20%26%20take'],
    ['http://cdn.example.com/a.mp4', 'A001', null],
    ['asset://localhost/%2Fday%2Fa.mp4', 'A001', null],
    ['not a url', 'A001', null],
  ])('a player window for %s', (proxy, name, url) => {
    const w = playerPopOut(5, proxy, name);
    if (url === null) expect(w).toBeNull();
    else expect(w).toEqual({ label: 'popout-5', url, title: `${name} — Velkora`, width: 960, height: 540, resizable: true });
  });
});

describe('shoot picker texts', () => {
  it.each([
    [0, 'No rushes have been uploaded for this production yet.'],
    [1, '1 shoot day available.'],
    [2, '2 shoot days available.'],
  ])('%d shoots: %s', (n, text) => {
    expect(shootCountText(n)).toBe(text);
  });
});
