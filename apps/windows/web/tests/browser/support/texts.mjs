// The catalogue as the tests read it: a key's text in a language (English when the language lacks it), with
// simple {name} arguments filled in.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { kWebRoot } from './static_server.mjs';

const cache = new Map();
function table(tag) {
  if (!cache.has(tag)) {
    const file = join(kWebRoot, 'src/locales', tag + '.json');
    cache.set(tag, existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {});
  }
  return cache.get(tag);
}

export function text(key, values = {}, tag = 'en') {
  const source = table(tag)[key] ?? table('en')[key];
  return source.replace(/\{(\w+)\}/g, (_, name) => (name in values ? String(values[name]) : `{${name}}`));
}

export const iso = (v) => '\u2066' + v + '\u2069';
