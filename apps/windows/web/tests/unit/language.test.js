import { describe, expect, it } from 'vitest';
import {
  effectiveLocale,
  languageName,
  normalise,
  readSetting,
  regionName,
  settingFromStored,
  systemLocale,
  writeSetting,
} from '../../src/i18n/language.js';

describe('normalise', () => {
  it.each([
    ['en-US', 'en'],
    ['  fr-CA ', 'fr'],
    ['es-419', 'es'],
    ['EN', 'en'],
    ['ZH-HANT', 'zh-Hant'],
    ['zh', 'zh-Hans'],
    ['zh-CN', 'zh-Hans'],
    ['zh-TW', 'zh-Hant'],
    ['zh-hk', 'zh-Hant'],
    ['zh-MO', 'zh-Hant'],
    ['zh-SG', 'zh-Hans'],
    ['zh-Hant-CN', 'zh-Hant'],
    ['zh-Hans-TW', 'zh-Hans'],
    ['zh-Latn-TW', 'zh-Hant'],
    ['pt', 'pt-BR'],
    ['pt-PT', 'pt-BR'],
    ['pt-br', 'pt-BR'],
    ['ar-EG', 'ar'],
    ['ja-JP', 'ja'],
    ['hi-IN', 'hi'],
    ['de-DE', null],
    ['de-CH', null],
    ['', null],
    ['   ', null],
    ['x', null],
    ['not a tag', null],
    ['zh_TW', null],
  ])('%j gives %j', (tag, want) => {
    expect(normalise(tag)).toBe(want);
  });
});

describe('the stored setting', () => {
  it.each([
    ['de-CH', 'system'],
    ['ZH-TW', 'zh-Hant'],
    ['zh-HK', 'zh-Hant'],
    ['zh-SG', 'zh-Hans'],
    ['pt-PT', 'pt-BR'],
    ['EN', 'en'],
    ['en-XA', 'en-XA'],
    ['system', 'system'],
    ['ar', 'ar'],
    ['', 'system'],
    [null, 'system'],
    ['garbage value', 'system'],
  ])('stored %j reads as %j', (stored, want) => {
    expect(settingFromStored(stored)).toBe(want);
  });

  it('reads as system when storage throws, and a failed write is ignored', () => {
    const broken = {
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('denied');
      },
    };
    expect(readSetting(broken)).toBe('system');
    expect(() => writeSetting('fr', broken)).not.toThrow();
  });

  it('writes the setting under teskal.lang', () => {
    const map = new Map();
    const storage = { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v) };
    writeSetting('ja', storage);
    expect(map.get('teskal.lang')).toBe('ja');
    expect(readSetting(storage)).toBe('ja');
  });
});

describe('system locale', () => {
  it.each([
    [['nl-NL', 'fr-CA'], 'fr'],
    [['nl-NL'], 'en'],
    [[], 'en'],
    [['zh-TW', 'en'], 'zh-Hant'],
  ])('%j gives %j', (langs, want) => {
    expect(systemLocale(langs)).toBe(want);
    expect(effectiveLocale('system', langs)).toBe(want);
  });

  it('a chosen language is the effective locale whatever the system says', () => {
    expect(effectiveLocale('ru', ['fr'])).toBe('ru');
    expect(effectiveLocale('en-XA', ['fr'])).toBe('en-XA');
  });
});

describe('display names', () => {
  it.each([
    ['en-XA', 'Pseudo (en-XA)'],
    ['es', 'Español'],
    ['fr', 'Français'],
    ['ru', 'Русский'],
    ['en', 'English'],
  ])('language %s is named %s', (tag, want) => {
    expect(languageName(tag)).toBe(want);
  });

  it('regions are named in the locale, English for the pseudo-locale, the code when unknown', () => {
    expect(regionName('en', 'de')).toBe('Germany');
    expect(regionName('fr', 'de')).toBe('Allemagne');
    expect(regionName('en-XA', 'nl')).toBe('Netherlands');
    expect(regionName('en', 'q1')).toBe('Q1');
  });
});
