// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { readRemembered, REMEMBERED_KEY, rememberEmail, suggestions } from './remembered';

describe('remembered accounts', () => {
  beforeEach(() => localStorage.clear());

  it('keeps one record per address, the newest first', () => {
    rememberEmail('ann@studio.test');
    rememberEmail('ben@studio.test');
    rememberEmail('ann@studio.test');
    expect(readRemembered()).toEqual([{ email: 'ann@studio.test' }, { email: 'ben@studio.test' }]);
  });

  it('drops a stored password and any other field when the list is next written', () => {
    localStorage.setItem(REMEMBERED_KEY, JSON.stringify([{ email: 'old@studio.test', password: 'hunter2', note: 1 }]));
    expect(readRemembered()).toEqual([{ email: 'old@studio.test' }]);
    rememberEmail('new@studio.test');
    expect(localStorage.getItem(REMEMBERED_KEY)).toBe('[{"email":"new@studio.test"},{"email":"old@studio.test"}]');
  });

  it.each([['not json'], ['{"email":"a@b"}'], ['null'], ['[null, 3, {"email": 5}]']])('reads %j as empty', (stored) => {
    localStorage.setItem(REMEMBERED_KEY, stored);
    expect(readRemembered()).toEqual([]);
  });

  it('suggests the addresses containing the typed text, ignoring case', () => {
    const list = [{ email: 'Ann@Studio.test' }, { email: 'ben@other.test' }];
    expect(suggestions(list, 'studio')).toEqual(['Ann@Studio.test']);
    expect(suggestions(list, '')).toEqual(['Ann@Studio.test', 'ben@other.test']);
  });
});
