import { platformLocale, regionName } from '../i18n/language.js';

// Country groups in the order of the countries' names in the locale; each keeps its relays (as indexes into the
// list) in directory order.
export function countryGroups(relays, locale) {
  const byCode = new Map();
  relays.forEach((r, i) => {
    let g = byCode.get(r.country);
    if (!g) {
      g = { code: r.country, items: [] };
      byCode.set(r.country, g);
    }
    g.items.push(i);
  });
  const groups = [...byCode.values()].map((g) => {
    const name = regionName(locale, g.code);
    const haystack = (name + ' ' + regionName('en', g.code) + ' ' + g.code).toLowerCase();
    return { ...g, name, haystack };
  });
  const collator = new Intl.Collator(platformLocale(locale));
  groups.sort((a, b) => collator.compare(a.name, b.name));
  return groups;
}

// The groups a query leaves: a country that matches keeps all its relays, else only relays whose city (as
// stored, not lower-cased) holds the query; empty groups go.
export function searchGroups(groups, relays, query) {
  const q = query.trim().toLowerCase();
  if (q === '') return groups;
  const out = [];
  for (const g of groups) {
    if (g.haystack.includes(q)) {
      out.push(g);
      continue;
    }
    const items = g.items.filter((i) => String(relays[i].city).includes(q));
    if (items.length) out.push({ ...g, items });
  }
  return out;
}
