import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { kDefaultDir, lintCatalogue, lintDocument, readDocuments } from '../../tools/catalogue_lint.mjs';

const english = readFileSync(join(kDefaultDir, 'en.json'), 'utf8');
const { docs } = readDocuments();

describe('catalogue documents', () => {
  it.each(Object.keys(docs))('%s passes the lint', (tag) => {
    expect(lintDocument(tag, docs[tag], english)).toEqual([]);
  });

  it('English has the 267 keys after "$meta"', () => {
    expect(Object.keys(JSON.parse(english))).toHaveLength(268);
  });

  it('no stray documents', () => {
    expect(lintCatalogue().problems).toEqual([]);
  });
});

// A French document built from English with one fault at a time.
function variant(mutate) {
  const doc = JSON.parse(english);
  doc.$meta = { locale: 'fr', needsReview: true };
  mutate(doc);
  return JSON.stringify(doc, null, 2) + '\n';
}

describe('the lint finds', () => {
  it.each([
    ['a missing key', (d) => delete d['action.stop'], 'missing keys: action.stop'],
    ['an extra key', (d) => (d['action.extra'] = 'x'), 'keys English lacks: action.extra'],
    ['a renamed argument', (d) => (d['relay.option'] = '{pays} · {city}'), 'relay.option: arguments'],
    ['a message that does not compile', (d) => (d['update.current'] = 'Version {version'), 'update.current: does not compile'],
    ['a swallowed argument', (d) => (d['sub.save'] = "Économisez l'{amount}"), 'sub.save: ASCII apostrophe'],
    ['a missing plural category', (d) => (d['loc.cities'] = '{count, plural, one {# ville} other {# villes}}'), 'lacks the plural categories many'],
    ['a wrong select', (d) => (d['sub.manage_store'] = '{store, select, apple {A} other {B}}'), 'sub.manage_store: select values'],
    ['wrong meta', (d) => (d.$meta = { locale: 'fr', needsReview: false }), '"$meta" is'],
    ['a non-string value', (d) => (d['action.stop'] = 3), 'action.stop: not a string'],
  ])('%s', (_, mutate, want) => {
    const problems = lintDocument('fr', variant(mutate), english);
    expect(problems.join('\n')).toContain(want);
  });

  it('keys out of order', () => {
    const doc = JSON.parse(variant(() => {}));
    const { 'action.connect': c, ...rest } = doc;
    const moved = { ...rest, 'action.connect': c };
    const raw = JSON.stringify(moved, null, 2) + '\n';
    expect(lintDocument('fr', raw, english).join('\n')).toContain('out of English');
  });

  it('a repeated key and a layout other than English', () => {
    const raw = variant(() => {}).replace('"action.stop": ', '"action.stop": "x",\n  "action.stop": ');
    const problems = lintDocument('fr', raw, english).join('\n');
    expect(problems).toContain('repeated keys: action.stop');
    expect(lintDocument('fr', variant(() => {}).replace(/\n {2}/g, '\n    '), english).join('\n')).toContain('layout');
  });

  it('a stray document in the folder', () => {
    const dir = mkdtempSync(join(tmpdir(), 'catalogue-'));
    writeFileSync(join(dir, 'en.json'), english);
    writeFileSync(join(dir, 'de.json'), english);
    expect(lintCatalogue(dir).problems).toEqual(['de.json: not one of the ten languages']);
  });
});
