// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { portal } from './portal';

describe('portal', () => {
  it('moves the element to the end of the body and removes it when destroyed', () => {
    const host = document.createElement('section');
    const menu = document.createElement('div');
    host.appendChild(menu);
    document.body.append(host, document.createElement('footer'));

    const action = portal(menu);
    expect(document.body.lastElementChild).toBe(menu);
    expect(host.contains(menu)).toBe(false);

    action.destroy();
    expect(menu.isConnected).toBe(false);
  });
});
