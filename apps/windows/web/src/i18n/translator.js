import { IntlMessageFormat } from 'intl-messageformat';
import { hasKey, kPseudoLocale, lookup, tables } from './catalogue.js';

const kLri = '\u2066';
const kPdi = '\u2069';

// Values with their own writing direction keep their order inside sentences of the other direction.
export function isolate(value) {
  return kLri + value + kPdi;
}

const kAccents = {
  a: 'á', e: 'é', i: 'í', o: 'ö', u: 'ü', c: 'ç', n: 'ñ', y: 'ý',
  A: 'Å', E: 'É', I: 'Í', O: 'Ö', U: 'Ü', C: 'Ç', N: 'Ñ',
};

// Accents the letters of the text outside argument syntax (even brace depth), so untranslated or clipped texts
// stand out, and pads for the length growth of real translations.
export function pseudoTransform(source) {
  let depth = 0;
  let letters = 0;
  let out = '';
  for (const ch of source) {
    if (ch === '{') depth++;
    else if (ch === '}') depth--;
    if (depth % 2 === 0 && /^[A-Za-z]$/.test(ch)) {
      letters++;
      out += kAccents[ch] ?? ch;
    } else {
      out += ch;
    }
  }
  return '⟦' + out + '~'.repeat(Math.ceil(letters * 0.4)) + '⟧';
}

function compile(source, locale) {
  try {
    return new IntlMessageFormat(source, locale);
  } catch {
    return null;
  }
}

// text(key, values) for one effective locale, with a cache of compiled messages. Falls back to English, then
// to the key itself.
export function makeTranslator(locale) {
  const pseudo = locale === kPseudoLocale;
  const table = pseudo ? tables.en : tables[locale];
  const formatLocale = pseudo ? 'en' : locale;
  const cache = new Map();

  function message(key) {
    let m = cache.get(key);
    if (m) return m;
    const candidates = [lookup(table, key), lookup(tables.en, key)];
    for (const c of candidates) {
      if (c === undefined) continue;
      m = compile(pseudo ? pseudoTransform(c) : c, formatLocale);
      if (m) break;
    }
    if (!m) m = { format: () => key };
    cache.set(key, m);
    return m;
  }

  function text(key, values) {
    try {
      const r = message(key).format(values);
      return Array.isArray(r) ? r.join('') : String(r);
    } catch {
      return key;
    }
  }
  text.locale = locale;
  return text;
}

// The error-line producer of a rejection code: its "code." text when English has one, else the generic text.
export function codeText(code) {
  const key = 'code.' + code;
  return (t) => (hasKey(key) ? t(key) : t('error.generic'));
}

// The producer of a fixed key.
export function keyText(key, values) {
  return (t) => t(key, values);
}
