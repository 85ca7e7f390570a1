import { kLocales, kPseudoLocale } from './catalogue.js';

export const kSettingKey = 'teskal.lang';

// A supported tag for any language tag, or null.
export function normalise(tag) {
  if (typeof tag !== 'string') return null;
  const t = tag.trim();
  if (!t) return null;
  const lower = t.toLowerCase();
  const exact = kLocales.find((l) => l.toLowerCase() === lower);
  if (exact) return exact;
  let loc;
  try {
    loc = new Intl.Locale(t);
  } catch {
    return null;
  }
  const lang = loc.language.toLowerCase();
  if (lang === 'zh') {
    if (loc.script === 'Hant') return 'zh-Hant';
    if (loc.script === 'Hans') return 'zh-Hans';
    return ['HK', 'MO', 'TW'].includes(loc.region) ? 'zh-Hant' : 'zh-Hans';
  }
  if (lang === 'pt') return 'pt-BR';
  return kLocales.includes(lang) ? lang : null;
}

export function preferredLanguages() {
  if (typeof navigator === 'undefined') return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

export function systemLocale(languages = preferredLanguages()) {
  for (const l of languages) {
    const n = normalise(l);
    if (n) return n;
  }
  return 'en';
}

export function isSetting(value) {
  return value === 'system' || value === kPseudoLocale || kLocales.includes(value);
}

// The stored setting as the App starts with it.
export function settingFromStored(stored) {
  if (typeof stored !== 'string' || stored === '') return 'system';
  if (isSetting(stored)) return stored;
  return normalise(stored) ?? 'system';
}

export function readSetting(storage = safeStorage()) {
  try {
    return settingFromStored(storage ? storage.getItem(kSettingKey) : null);
  } catch {
    return 'system';
  }
}

export function writeSetting(setting, storage = safeStorage()) {
  try {
    storage?.setItem(kSettingKey, setting);
  } catch {
    // the setting then lives only in memory
  }
}

export function safeStorage() {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function effectiveLocale(setting, languages) {
  return setting === 'system' ? systemLocale(languages) : setting;
}

// The locale handed to the platform and to commands: English for the pseudo-locale.
export function platformLocale(locale) {
  return locale === kPseudoLocale ? 'en' : locale;
}

const displayNames = new Map();
function names(locale, type) {
  const k = locale + '\u0000' + type;
  let d = displayNames.get(k);
  if (d === undefined) {
    try {
      d = new Intl.DisplayNames([locale], { type, fallback: 'none' });
    } catch {
      d = null;
    }
    displayNames.set(k, d);
  }
  return d;
}

export function languageName(tag) {
  if (tag === kPseudoLocale) return 'Pseudo (en-XA)';
  let name;
  try {
    name = names(tag, 'language')?.of(tag);
  } catch {
    name = undefined;
  }
  if (!name) return tag;
  const first = String.fromCodePoint(name.codePointAt(0));
  return first.toLocaleUpperCase(tag) + name.slice(first.length);
}

const regionCache = new Map();
export function regionName(locale, code) {
  const upper = String(code).toUpperCase();
  const loc = platformLocale(locale);
  const k = loc + '\u0000' + upper;
  let r = regionCache.get(k);
  if (r === undefined) {
    try {
      r = names(loc, 'region')?.of(upper) || upper;
    } catch {
      r = upper;
    }
    regionCache.set(k, r);
  }
  return r;
}
