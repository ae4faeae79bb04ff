import { describe, expect, it } from 'vitest';
import {
  catalogImage,
  changeMatters,
  chipTooltip,
  fieldDimensions,
  fieldOptions,
  managedOrder,
  renameTarget,
  selectionTags,
  tagChange,
  tagInitials,
  valuesToAdd,
} from './tags';

describe('tag chip texts', () => {
  it.each([
    ['', '??'],
    ['   ', '??'],
    ['alpha', 'AL'],
    ['Big red dog', 'BR'],
    ['  x  ', 'X'],
  ])('initials of %j are %s', (text, initials) => {
    expect(tagInitials(text)).toBe(initials);
  });

  it('names the dimension in the tooltip and shows the displayed value', () => {
    expect(chipTooltip('shoot_date', '2024-05-01')).toBe('Shoot Date: 2024-05-01');
    expect(chipTooltip('type', 'viewing')).toBe('Type: Still Image');
  });

  it('takes catalog images only from https addresses', () => {
    const catalog = { tagImages: { project: { A: 'https://cdn.example/a.png', B: 'http://cdn.example/b.png', C: 'javascript:x' } } };
    expect(['A', 'B', 'C', 'D'].map((v) => catalogImage(catalog, 'project', v))).toEqual([
      'https://cdn.example/a.png',
      null,
      null,
      null,
    ]);
  });
});

describe('assigning tags to a selection', () => {
  const catalog = { camera: ['A', 'B'], season: ['2', '1'], project: [] };

  // Applies the dialog's rules to a selection after the user's choices: the change sent, or
  // null when the dialog closes without a request.
  function apply(
    assets: Record<string, Record<string, string>>,
    choose: (values: Record<string, string | null>, mixed: Set<string>) => void = () => {},
  ) {
    const { values, mixed } = selectionTags(assets);
    choose(values, mixed);
    const change = tagChange(values, mixed);
    return changeMatters(assets, change) ? change : null;
  }

  it('leaves a dimension the files disagree on untouched, and sends nothing when that is all', () => {
    const assets = { f1: { camera: 'A' }, f2: { camera: 'A' }, f3: {} };
    expect(selectionTags(assets).mixed).toEqual(new Set(['camera']));
    expect(apply(assets)).toBeNull();
  });

  it('sends the empty text to every file for "(clear)" on a value they agreed on', () => {
    const assets = { f1: { camera: 'A', season: '1' }, f2: { camera: 'A' } };
    expect(apply(assets, (values) => (values.camera = null))).toEqual({ camera: '' });
  });

  it('sends nothing when the chosen values are what every file already has', () => {
    const assets = { f1: { camera: 'A' }, f2: { camera: 'A' } };
    expect(apply(assets, (values) => (values.camera = 'A'))).toBeNull();
  });

  it('sends a choice on a mixed dimension, and leaves it out again after "Reset"', () => {
    const assets = { f1: { camera: 'A' }, f2: { camera: 'B' } };
    const chosen = (values: Record<string, string | null>, mixed: Set<string>) => {
      values.camera = 'B';
      mixed.delete('camera');
    };
    expect(apply(assets, chosen)).toEqual({ camera: 'B' });
    const reset = (values: Record<string, string | null>, mixed: Set<string>) => {
      chosen(values, mixed);
      delete values.camera;
      mixed.add('camera');
    };
    expect(apply(assets, reset)).toBeNull();
    // the field shows the placeholder again
    expect(fieldOptions(catalog, assets, 'camera')[0]).toEqual({ value: null, label: '— multiple —' });
  });

  it('lists catalog values sorted, then the files\' values the catalog lacks as "(removed)"', () => {
    const assets = { f1: { season: '3' }, f2: { season: '1' }, f3: { season: '3' } };
    expect(fieldOptions(catalog, assets, 'season').map((o) => o.label)).toEqual([
      '— multiple —',
      '(clear)',
      '1',
      '2',
      '3 (removed)',
    ]);
  });

  it('gives a field to dimensions with catalog values or a file value, primary first', () => {
    expect(fieldDimensions(catalog, { f1: { location: 'Pier' } })).toEqual({
      primary: ['season'],
      other: ['camera', 'location'],
    });
  });
});

describe('managing catalog values', () => {
  it('adds the new pieces of a text split at line breaks and commas', () => {
    expect(valuesToAdd('12, 13\n14', ['13'])).toEqual(['12', '14']);
    expect(valuesToAdd(' , \n13,13', ['13'])).toEqual([]);
  });

  it.each([
    ['B', ' C ', 'C'],
    ['B', 'A', null],
    ['B', 'B', null],
    ['B', '   ', null],
  ])('renaming %s to %j sends %j', (from, to, sent) => {
    expect(renameTarget(from, to, ['A', 'B'])).toBe(sent);
  });

  it('orders numbers by value, ignoring case and accents', () => {
    expect(managedOrder(['ep10', 'Ep2', 'école', 'ecole b'])).toEqual(['école', 'ecole b', 'Ep2', 'ep10']);
  });
});
