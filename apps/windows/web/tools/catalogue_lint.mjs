// Checks the translation documents against English: layout, "$meta", keys and their order, that every message
// compiles for its locale, argument names, plural categories of "loc.cities", the select of "sub.manage_store",
// and ASCII apostrophes next to braces (ICU quoting would swallow the argument).
// Usage: node tools/catalogue_lint.mjs [locales folder]
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { IntlMessageFormat } from 'intl-messageformat';

export const kLocales = ['en', 'zh-Hans', 'zh-Hant', 'es', 'pt-BR', 'ru', 'ar', 'hi', 'ja', 'fr'];
export const kDefaultDir = resolve(fileURLToPath(new URL('.', import.meta.url)), '../src/locales');

// Element types of the parsed message (intl-messageformat's AST).
const kArgumentTypes = new Set([1, 2, 3, 4, 5, 6, 8]); // argument, number, date, time, select, plural, tag
const kSelect = 5;
const kPlural = 6;

function walk(ast, visit) {
  for (const el of ast) {
    visit(el);
    if (el.options) for (const opt of Object.values(el.options)) walk(opt.value, visit);
    if (el.children) walk(el.children, visit);
  }
}

export function argumentNames(ast) {
  const names = new Set();
  walk(ast, (el) => {
    if (kArgumentTypes.has(el.type) && typeof el.value === 'string') names.add(el.value);
  });
  return [...names].sort();
}

function findElement(ast, type) {
  let found = null;
  walk(ast, (el) => {
    if (!found && el.type === type) found = el;
  });
  return found;
}

export function apostropheProblem(message) {
  return /'[{}#]|[{}]'/.test(message);
}

export function readDocuments(dir = kDefaultDir) {
  const docs = {};
  const problems = [];
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
    const tag = file.slice(0, -'.json'.length);
    if (!kLocales.includes(tag)) {
      problems.push(`${file}: not one of the ten languages`);
      continue;
    }
    docs[tag] = readFileSync(join(dir, file), 'utf8');
  }
  return { docs, problems };
}

function compileAst(message, locale) {
  return new IntlMessageFormat(message, locale, undefined, { ignoreTag: true }).getAst();
}

// The problems of one document (raw text) against English (raw text); an empty list means it passes.
export function lintDocument(tag, raw, englishRaw) {
  const problems = [];
  const say = (what) => problems.push(`${tag}: ${what}`);
  let doc;
  let en;
  try {
    doc = JSON.parse(raw);
  } catch (e) {
    say(`not JSON: ${e.message}`);
    return problems;
  }
  try {
    en = JSON.parse(englishRaw);
  } catch (e) {
    say(`English is not JSON: ${e.message}`);
    return problems;
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) {
    say('the top level is not an object');
    return problems;
  }
  if (raw !== JSON.stringify(doc, null, 2) + '\n') {
    say('not in the layout of en.json (two-space indentation, no escaped characters, final newline)');
  }
  const rawKeys = [...raw.matchAll(/^ {2}"((?:[^"\\]|\\.)*)":/gm)].map((m) => m[1]);
  const dupes = rawKeys.filter((k, i) => rawKeys.indexOf(k) !== i);
  if (dupes.length) say(`repeated keys: ${[...new Set(dupes)].join(', ')}`);

  const keys = Object.keys(doc);
  const meta = doc.$meta;
  if (keys[0] !== '$meta') say('"$meta" is not the first member');
  const wantMeta = tag === 'en' ? { locale: 'en', needsReview: false, source: true } : { locale: tag, needsReview: true };
  if (JSON.stringify(meta) !== JSON.stringify(wantMeta)) {
    say(`"$meta" is ${JSON.stringify(meta)}, expected ${JSON.stringify(wantMeta)}`);
  }

  const enKeys = Object.keys(en).filter((k) => k !== '$meta');
  const own = keys.filter((k) => k !== '$meta');
  const missing = enKeys.filter((k) => !(k in doc));
  const extra = own.filter((k) => !(k in en));
  if (missing.length) say(`missing keys: ${missing.join(', ')}`);
  if (extra.length) say(`keys English lacks: ${extra.join(', ')}`);
  if (!missing.length && !extra.length && own.join('\n') !== enKeys.join('\n')) {
    const i = own.findIndex((k, n) => k !== enKeys[n]);
    say(`keys out of English's order from "${own[i]}" (English has "${enKeys[i]}" there)`);
  }

  const categories = new Intl.PluralRules(tag).resolvedOptions().pluralCategories;
  for (const key of own) {
    const message = doc[key];
    if (typeof message !== 'string') {
      say(`${key}: not a string`);
      continue;
    }
    if (tag !== 'en' && message.trim() === '') say(`${key}: empty`);
    if (apostropheProblem(message)) say(`${key}: ASCII apostrophe next to a brace or #`);
    let ast;
    try {
      ast = compileAst(message, tag);
    } catch (e) {
      say(`${key}: does not compile: ${e.message}`);
      continue;
    }
    if (!(key in en) || typeof en[key] !== 'string') continue;
    let enAst;
    try {
      enAst = compileAst(en[key], 'en');
    } catch {
      continue; // English's own fault, reported by its own run
    }
    const mine = argumentNames(ast).join(', ');
    const theirs = argumentNames(enAst).join(', ');
    if (mine !== theirs) say(`${key}: arguments {${mine}} differ from English's {${theirs}}`);
    if (key === 'loc.cities') {
      const plural = findElement(ast, kPlural);
      if (!plural) say('loc.cities: no plural argument');
      else {
        const have = Object.keys(plural.options);
        const lacking = categories.filter((c) => !have.includes(c));
        const foreign = have.filter((c) => !c.startsWith('=') && !categories.includes(c));
        if (lacking.length) say(`loc.cities: lacks the plural categories ${lacking.join(', ')}`);
        if (foreign.length) say(`loc.cities: categories the language does not have: ${foreign.join(', ')}`);
      }
    }
    if (key === 'sub.manage_store') {
      const select = findElement(ast, kSelect);
      const have = select ? Object.keys(select.options).sort().join(',') : '';
      if (have !== 'apple,google,other,telegram') say(`sub.manage_store: select values are {${have}}`);
    }
  }
  return problems;
}

export function lintCatalogue(dir = kDefaultDir) {
  const { docs, problems } = readDocuments(dir);
  if (!docs.en) return { checked: [], problems: [...problems, 'en.json is missing'] };
  const checked = [];
  for (const tag of kLocales) {
    if (!(tag in docs)) continue;
    checked.push(tag);
    problems.push(...lintDocument(tag, docs[tag], docs.en));
  }
  return { checked, problems };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { checked, problems } = lintCatalogue(process.argv[2] ? resolve(process.argv[2]) : kDefaultDir);
  for (const p of problems) console.log(p);
  const absent = kLocales.filter((t) => !checked.includes(t));
  console.log(
    `catalogue: ${checked.length} documents checked (${checked.join(', ')})` +
      (absent.length ? `, not yet written: ${absent.join(', ')}` : '') +
      `; ${problems.length} problems`,
  );
  process.exit(problems.length ? 1 : 0);
}
