import { describe, expect, it } from 'vitest';
import { codeText, isolate, makeTranslator, pseudoTransform } from '../../src/i18n/translator.js';
import { hasKey } from '../../src/i18n/catalogue.js';

describe('pseudo-locale', () => {
  const t = makeTranslator('en-XA');
  it('accents letters outside arguments and pads by 40 per cent of the letters', () => {
    expect(t('action.connect')).toBe('⟦Çöññéçt~~~⟧');
  });
  it('transforms the sub-messages of a plural, not its keywords', () => {
    expect(t('loc.cities', { count: 3 })).toBe('⟦3 çítíés~~~~⟧');
    expect(t('loc.cities', { count: 1 })).toBe('⟦1 çítý~~~~⟧');
  });
  it('leaves argument names alone and adds no tilde without letters', () => {
    expect(pseudoTransform('{country} · {city}')).toBe('⟦{country} · {city}⟧');
    expect(t('relay.option', { country: 'X', city: 'Y' })).toBe('⟦X · Y⟧');
  });
  it('transforms both branches of a select', () => {
    const out = t('sub.manage_store', { store: 'google' });
    expect(out.startsWith('⟦Böüght thröügh Göögléé Pláý')).toBe(false);
    expect(out).toContain('Göögl');
    expect(out).toContain('Máñágé ít théré');
  });
});

describe('translator', () => {
  // Portuguese plural rules put 0 with 1; the catalogue gives zero the plural form.
  it.each([
    ['en', 0, '0 cities'],
    ['en', 1, '1 city'],
    ['pt-BR', 0, '0 cidades'],
    ['pt-BR', 1, '1 cidade'],
    ['pt-BR', 2, '2 cidades'],
  ])('%s: %i cities reads %j', (tag, count, want) => {
    expect(makeTranslator(tag)('loc.cities', { count })).toBe(want);
  });
  it('falls back to the key when no document has it', () => {
    expect(makeTranslator('fr')('no.such.key')).toBe('no.such.key');
    expect(makeTranslator('en')('$meta')).toBe('$meta');
  });
  it('falls back to English for a language without a document', () => {
    expect(makeTranslator('xx')('action.connect')).toBe('Connect');
  });
  it('keeps apostrophes that are typographic', () => {
    expect(makeTranslator('en')('home.failed')).toBe('Couldn’t connect');
  });
});

describe('code texts', () => {
  const t = makeTranslator('en');
  it.each([
    ['invalid_account_number', 'An account number has 16 digits.'],
    ['update_none', 'You have the latest version.'],
    ['unsupported_locale', 'Something went wrong. Please try again.'],
    ['http_500', 'Something went wrong. Please try again.'],
    ['$meta', 'Something went wrong. Please try again.'],
  ])('%s reads %j', (code, want) => {
    expect(codeText(code)(t)).toBe(want);
  });
  it('has key ignores $meta', () => {
    expect(hasKey('$meta')).toBe(false);
    expect(hasKey('code.rate_limited')).toBe(true);
  });
  it('isolates values', () => {
    expect(isolate('12:03:45')).toBe('\u206612:03:45\u2069');
  });
});
