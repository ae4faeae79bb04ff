import { describe, expect, it } from 'vitest';
import { chunks, companyList, productionFrom, type CompanyBrief, type Production } from './companies';

const production = (id: string, companyId: string): Production => ({
  id,
  name: id,
  companyId,
  imageUrl: null,
  memberUids: [],
});
const brief = (id: string, name: string): CompanyBrief => ({ id, name, imageUrl: null });

describe('the company list', () => {
  it('takes production companies, then memberships, the first of each id, in locale order', () => {
    const briefs = new Map([
      ['c-zed', brief('c-zed', 'Zed Films')],
      ['c-eco', brief('c-eco', 'Écoute Studio')],
    ]);
    const list = companyList(
      [production('p1', 'c-zed'), production('p2', 'c-unknown'), production('p3', 'c-eco'), production('p4', 'c-zed')],
      briefs,
      [brief('c-zed', 'Zed (member copy)'), brief('c-ant', 'ant house'), brief('c-b', 'Bravo')],
    );
    expect(list.map((c) => [c.id, c.name])).toEqual([
      ['c-ant', 'ant house'],
      ['c-b', 'Bravo'],
      ['c-unknown', 'c-unknown'],
      ['c-eco', 'Écoute Studio'],
      ['c-zed', 'Zed Films'],
    ]);
  });

  it('asks for 65 ids in chunks of 30, 30 and 5', () => {
    const ids = Array.from({ length: 65 }, (_, i) => `c${i}`);
    expect(chunks(ids, 30).map((c) => c.length)).toEqual([30, 30, 5]);
    expect(chunks(ids, 30).flat()).toEqual(ids);
  });
});

describe('a production document', () => {
  it.each([
    [{ company: 'c1', name: 'Pilot', profileImage: 'https://img/p.jpg', members: ['u1', 7, 'u2'] },
      { id: 'p', name: 'Pilot', companyId: 'c1', imageUrl: 'https://img/p.jpg', memberUids: ['u1', 'u2'] }],
    [{ company: 'c1', name: '', profileImage: '' }, { id: 'p', name: 'p', companyId: 'c1', imageUrl: null, memberUids: [] }],
    [{ name: 'No company' }, null],
  ])('%j', (data, expected) => {
    expect(productionFrom('p', data)).toEqual(expected);
  });
});
