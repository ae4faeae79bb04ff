import { describe, expect, it } from 'vitest';
import { tenantInitials } from '../broker/tenants';
import { cardColour, cardHue, personInitials } from './cards';

describe('card colours', () => {
  it.each([
    ['Alpha', 126],
    ['Velkora', 16],
    // Long enough for the sum to leave 32 bits: it is not wrapped.
    ['Northern Lights Productions', 67],
    // One step per code point: the clapper board counts once, by its first UTF-16 unit.
    ['🎬 Set', 34],
    ['', 0],
  ])('%j has hue %i', (name, hue) => {
    expect(cardHue(name)).toBe(hue);
  });

  it('is a dark saturated colour', () => {
    expect(cardColour('Alpha')).toBe('hsl(126, 90%, 15%)');
  });
});

describe('initials', () => {
  it.each([
    ['north_east-unit', 'NE'],
    ['Studio', 'ST'],
    ['  dailies   team ', 'DT'],
    ['x', 'X'],
  ])('tenant %j shows %j', (name, initials) => {
    expect(tenantInitials(name)).toBe(initials);
  });

  it.each([
    ['Ann Lee', 'AL'],
    ['ann', 'AN'],
    ['', '??'],
    [null, '??'],
  ])('person %j shows %j', (name, initials) => {
    expect(personInitials(name)).toBe(initials);
  });
});
