import { describe, expect, it } from 'vitest';
import { settled, status, syncResult, useBrowser, withApp } from './support/app_page.mjs';
import { iso, text } from './support/texts.mjs';

const browser = useBrowser();

const kCountries = [
  'ad', 'ae', 'al', 'at', 'au', 'be', 'bg', 'br', 'ca', 'ch', 'cl', 'cz', 'de', 'dk', 'ee', 'es', 'fi', 'fr', 'gb', 'gr',
  'hk', 'hr', 'hu', 'ie', 'il', 'in', 'is', 'it', 'jp', 'lt', 'lu', 'lv', 'mx', 'nl', 'no', 'nz', 'pl', 'pt', 'ro', 'se',
];
const kCities = ['alpha', 'berg', 'city', 'delta', 'east', 'ford', 'gate', 'haven', 'isle', 'jura', 'kent', 'lake', 'mont'];

// 500 relays over 40 countries, 12 or 13 each, interleaved the way a directory lists them.
export function directory(count = 500, countries = kCountries) {
  const relays = [];
  for (let i = 0; i < count; i++) {
    const country = countries[i % countries.length];
    const n = Math.floor(i / countries.length);
    relays.push({ id: `${country}-${n}`, country, city: kCities[n % kCities.length] + (n >= kCities.length ? 'x' : '') });
  }
  return relays;
}

async function openLocations(page) {
  await expect.poll(() => page.locator('.location-label').textContent()).not.toBe('Locations are not loaded yet');
  await page.locator('.location-card').click();
  await page.locator('.screen.locations').waitFor();
}

const rowTitles = (page) => page.locator('.country-list > li > .row .row-title').allTextContents();

describe('locations list', () => {
  it('groups 500 relays into 40 countries sorted by name, with search over country and city', async () => {
    const relays = directory();
    await withApp(browser, { answers: { sync: { value: syncResult(relays) } } }, async ({ page }) => {
      await openLocations(page);
      const names = await rowTitles(page);
      expect(names).toHaveLength(40);
      const sorted = await page.evaluate((n) => [...n].sort(new Intl.Collator('en').compare), names);
      expect(names).toEqual(sorted);
      const captions = await page.locator('.country-list > li > .row .caption').allTextContents();
      expect(captions.map((c) => Number.parseInt(c, 10)).reduce((a, b) => a + b, 0)).toBe(500);
      expect(await page.locator('.city-list').count()).toBe(0);

      const search = page.getByRole('searchbox', { name: 'Search country or city' });
      await search.fill('germany');
      expect(await rowTitles(page)).toEqual(['Germany']);
      expect(await page.locator('.city-list .row').count()).toBe(relays.filter((r) => r.country === 'de').length);
      expect(await page.locator('.group-head').allTextContents()).toEqual(['All locations']);

      await search.fill('havenx');
      const havens = relays.filter((r) => r.city === 'havenx');
      expect(await rowTitles(page)).toHaveLength(havens.length);
      expect(await page.locator('.country-list > li > .row[aria-pressed]').count()).toBe(havens.length);

      await search.fill('no such place');
      expect(await page.locator('.note-line').allTextContents()).toContain('No location matches your search.');
      await search.fill('');
      expect(await rowTitles(page)).toHaveLength(40);
    });
  });

  it('the directory of the examples: grouping, expanding, searching and picking', async () => {
    await withApp(browser, {}, async ({ page }) => {
      await openLocations(page);
      expect(await rowTitles(page)).toEqual(['Germany', 'Netherlands']);
      expect(await page.locator('.country-list > li > .row .caption').allTextContents()).toEqual(['2 cities', '2 cities']);
      expect(await page.locator('.current-row').textContent()).toContain('Selected');
      const nl = page.locator('.country-list > li > .row', { hasText: 'Netherlands' });
      expect(await nl.getAttribute('aria-expanded')).toBe('false');
      await nl.click();
      expect(await nl.getAttribute('aria-expanded')).toBe('true');
      expect(await page.locator('.city-list .row-title').allTextContents()).toEqual([iso('AMSTERDAM 1'), iso('AMSTERDAM 2')]);
      const search = page.getByRole('searchbox');
      await search.fill('ber');
      expect(await rowTitles(page)).toEqual(['Germany']);
      expect(await page.locator('.country-list > li > .row .caption').allTextContents()).toEqual([iso('BERLIN')]);
      expect(await page.locator('.current-row').count()).toBe(0);
      await search.fill('a');
      expect(await page.locator('.city-list').count()).toBe(2);
      await search.fill('Berlin');
      expect(await rowTitles(page)).toEqual(['Germany']);
      await page.getByRole('button', { name: 'Germany · ' + iso('BERLIN') }).click();
      await expect.poll(() => page.locator('.location-label').textContent()).toBe('Germany · ' + iso('BERLIN'));
      // The query and the expanded countries end with the screen.
      await page.locator('.location-card').click();
      expect(await page.getByRole('searchbox').inputValue()).toBe('');
      expect(await page.locator('.city-list').count()).toBe(0);
    });
  });

  it('a city stored with a capital is found by no query through its city, its country still is', async () => {
    const relays = [{ id: 'de-1', country: 'de', city: 'Berlin' }, { id: 'nl-1', country: 'nl', city: 'amsterdam' }];
    await withApp(browser, { answers: { sync: { value: syncResult(relays) } } }, async ({ page }) => {
      await openLocations(page);
      const search = page.getByRole('searchbox');
      await search.fill('Berlin');
      expect(await rowTitles(page)).toEqual([]);
      await search.fill('GERMANY');
      expect(await rowTitles(page)).toEqual(['Germany']);
    });
  });

  it('while connected to one relay with another selected', async () => {
    const answers = { status: { value: status({ state: 'connected', relay_id: 'nl-ams-2', transport: 'wg' }) } };
    await withApp(browser, { answers }, async ({ page }) => {
      await openLocations(page);
      expect(await page.locator('.current-row .row-title').textContent()).toBe('Netherlands · ' + iso('AMSTERDAM 2'));
      expect(await page.locator('.current-row .caption').textContent()).toBe('Connected');
      expect(await page.locator('.note-line').first().textContent()).toBe('Disconnect to change location.');
      await page.locator('.country-list > li > .row', { hasText: 'Germany' }).click();
      const frankfurt = page.getByRole('button', { name: 'Germany · ' + iso('FRANKFURT') });
      expect(await frankfurt.getAttribute('aria-pressed')).toBe('true');
      expect(await frankfurt.isDisabled()).toBe(true);
      await page.locator('.country-list > li > .row', { hasText: 'Germany' }).click();
      expect(await page.locator('.city-list').count()).toBe(0);
    });
  });

  it('sorts by the Japanese names with the Japanese collation', async () => {
    const answers = { sync: { value: syncResult(directory(80)) } };
    await withApp(browser, { answers, storage: { 'teskal.lang': 'ja' } }, async ({ page }) => {
      await openLocations(page);
      const names = await rowTitles(page);
      const want = await page.evaluate(
        (codes) => codes.map((c) => new Intl.DisplayNames(['ja'], { type: 'region' }).of(c.toUpperCase())).sort(new Intl.Collator('ja').compare),
        kCountries,
      );
      expect(names).toEqual(want);
    });
  });

  it('without a directory: a note and no groups', async () => {
    await withApp(browser, { answers: { sync: { value: syncResult([]) } } }, async ({ page }) => {
      await page.locator('.tab').nth(1).click();
      expect(await page.locator('.note-line').allTextContents()).toEqual(['Locations are not loaded yet']);
      expect(await page.locator('.country-list').count()).toBe(0);
    });
  });
});

describe('updates', () => {
  it('an offered update shows the install button and a dot; during the install a new offer is ignored', async () => {
    await withApp(browser, { answers: { update_install: { deferred: true } } }, async ({ page, fake }) => {
      await page.locator('.tab').nth(2).click();
      await expect.poll(() => page.locator('.updates .caption').first().textContent()).toBe('Version ' + iso('0.1.2'));
      await fake.emit('teskal://update', { version: '0.1.3' });
      await expect.poll(() => page.locator('.updates p').first().textContent()).toBe(text('update.available', { version: iso('0.1.3') }));
      expect(await page.locator('.update-dot').getAttribute('aria-label')).toBe(text('update.available', { version: iso('0.1.3') }));
      await page.getByRole('button', { name: 'Update and restart' }).click();
      await expect.poll(() => page.getByRole('button', { name: 'Updating…' }).isDisabled()).toBe(true);
      await fake.emit('teskal://update', { version: '0.1.4' });
      await settled(page);
      expect(await page.locator('.updates p').first().textContent()).toBe(text('update.available', { version: iso('0.1.3') }));
      await fake.settle('update_install', { reject: 'update_none' });
      await expect.poll(() => page.locator('main .error-line').textContent()).toBe('You have the latest version.');
      expect(await page.getByRole('button', { name: 'Update and restart' }).isEnabled()).toBe(true);
    });
  });

  it.each([
    [{ value: null }, 'latest', 'You have the latest version.', null],
    [{ value: { version: '0.2.0' } }, 'available', null, null],
    [{ reject: 'update_unavailable' }, 'idle', '', 'Can’t check for updates right now. Try again later.'],
  ])('a check answered %j gives %s', async (answer, _, line, error) => {
    await withApp(browser, { answers: { update_check: answer } }, async ({ page }) => {
      await page.locator('.tab').nth(2).click();
      await page.getByRole('button', { name: 'Check for updates' }).click();
      if (line === null) {
        await expect.poll(() => page.locator('.updates p').first().textContent()).toBe(text('update.available', { version: iso('0.2.0') }));
      } else {
        await expect.poll(() => page.locator('.update-line span').textContent()).toBe(line);
        expect(await page.getByRole('button', { name: 'Check for updates' }).isEnabled()).toBe(true);
      }
      expect((await page.locator('main .error-line').count()) ? await page.locator('main .error-line').textContent() : null).toBe(error);
    });
  });

  it('while connected an offer carries the note that the update disconnects briefly', async () => {
    await withApp(browser, { answers: { status: { value: status({ state: 'connected', relay_id: 'de-fra-1' }) } } }, async ({ page, fake }) => {
      await fake.emit('teskal://update', { version: '0.1.3' });
      await page.locator('.tab').nth(2).click();
      await expect.poll(() => page.locator('.updates .caption').nth(1).textContent()).toBe('TESKAL disconnects briefly while it updates.');
    });
  });
});

describe('language screen', () => {
  it('returns to where it was opened from, marks that tab, and applies a choice at once', async () => {
    await withApp(browser, { languages: ['nl-NL', 'es-MX'] }, async ({ page, fake }) => {
      await page.locator('.language-entry').click();
      expect(await page.locator('.tab.current').textContent()).toBe(text('nav.home', {}, 'es'));
      const rows = page.locator('.list-row');
      expect(await rows.first().textContent()).toBe(text('lang.follow_system', {}, 'es') + 'Español');
      expect(await rows.count()).toBe(11);
      expect(await page.locator('.list-row [lang=ar]').getAttribute('dir')).toBe('rtl');
      await page.getByText('Русский').click();
      await expect.poll(() => page.locator('html').getAttribute('lang')).toBe('ru');
      expect(await page.locator('.screen h2').textContent()).toBe(text('lang.label', {}, 'ru'));
      await expect.poll(async () => (await fake.calls('set_ui_locale')).map((c) => c.args.locale)).toEqual(['es', 'ru']);
      await page.getByRole('button', { name: text('lang.back', {}, 'ru') }).click();
      await expect.poll(() => page.locator('.headline').count()).toBe(1);

      await page.locator('.tab').nth(2).click();
      await page.locator('.list-row', { hasText: text('lang.label', {}, 'ru') }).click();
      expect(await page.locator('.tab.current').textContent()).toBe(text('nav.settings', {}, 'ru'));
      await page.getByText(text('lang.follow_system', {}, 'ru')).click();
      await expect.poll(() => page.locator('html').getAttribute('lang')).toBe('es');
      expect(await page.evaluate(() => localStorage.getItem('teskal.lang'))).toBe('system');
      await page.getByRole('button', { name: text('lang.back', {}, 'es') }).click();
      await page.locator('.ks-group').waitFor();
    });
  });

  it('a rejected set_ui_locale changes nothing on the page', async () => {
    await withApp(browser, { answers: { set_ui_locale: { reject: 'unsupported_locale' } } }, async ({ page }) => {
      await page.locator('.language-entry').click();
      await page.getByText('Français').click();
      await expect.poll(() => page.locator('html').getAttribute('lang')).toBe('fr');
      expect(await page.locator('main .error-line').count()).toBe(0);
    });
  });
});


