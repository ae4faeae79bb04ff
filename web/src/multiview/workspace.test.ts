import { describe, expect, it } from 'vitest';
import { downloadFileName } from './workspace';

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
