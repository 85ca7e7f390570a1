// The ten translation documents, compiled into the script. A document not yet written is simply absent: its
// lookups fall back to English.

export const kLocales = ['en', 'zh-Hans', 'zh-Hant', 'es', 'pt-BR', 'ru', 'ar', 'hi', 'ja', 'fr'];
export const kPseudoLocale = 'en-XA';

const documents = import.meta.glob('../locales/*.json', { eager: true, import: 'default' });

export const tables = {};
for (const [path, doc] of Object.entries(documents)) {
  const tag = path.slice(path.lastIndexOf('/') + 1, -'.json'.length);
  if (kLocales.includes(tag)) tables[tag] = doc;
}

export function lookup(table, key) {
  if (!table || key === '$meta' || !Object.prototype.hasOwnProperty.call(table, key)) return undefined;
  const v = table[key];
  return typeof v === 'string' ? v : undefined;
}

// True when English has the key; decides whether a "code." or "reason." text exists.
export function hasKey(key) {
  return lookup(tables.en, key) !== undefined;
}
