// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { costText, groupedCount, keyPlaceholder, savedKeyText, storedModel, storeModel, VENDORS, vendorOf } from './vendors';

describe('vendors', () => {
  it.each([
    [0.004, '£0.0040'],
    [0.25, '£0.25'],
    [0, '£0.0000'],
    [0.0099, '£0.0099'],
    [0.01, '£0.01'],
    [12.345, '£12.35'],
  ])('cost %d reads %s', (gbp, text) => {
    expect(costText(gbp)).toBe(text);
  });

  it('groups digits by the locale it is given', () => {
    expect(groupedCount(12345, 'en-GB')).toBe('12,345');
    expect(groupedCount(1234567, 'en-GB')).toBe('1,234,567');
  });

  it('names the keyring, not any other store, in every text about saved keys', () => {
    const texts = VENDORS.flatMap((v) => [keyPlaceholder(v), savedKeyText(v)]);
    expect(texts).toEqual([
      'sk-ant-… — saved securely to your keyring',
      '🔒 Claude API key saved (keyring)',
      'AIza… — Google AI Studio key, saved to your keyring',
      '🔒 Gemini API key saved (keyring)',
      'xai-… — saved to your keyring',
      '🔒 Grok API key saved (keyring)',
    ]);
  });

  it('remembers the model per vendor and falls back to the default', () => {
    localStorage.clear();
    const gemini = vendorOf('gemini');
    expect(storedModel(gemini)).toBe('gemini-3.5-flash');
    storeModel(gemini, 'gemini-exp');
    expect(localStorage.getItem('ask-velkora-model-gemini')).toBe('gemini-exp');
    expect(storedModel(gemini)).toBe('gemini-exp');
    expect(storedModel(vendorOf('grok'))).toBe('grok-4');
    localStorage.setItem('ask-velkora-model-grok', '  ');
    expect(storedModel(vendorOf('grok'))).toBe('grok-4');
  });
});
