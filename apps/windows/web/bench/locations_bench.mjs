// Locations list with 5,000 relays: time to open the screen and to render a search, measured in Chromium against
// the built page, beside a plain list of the same 5,000 texts built in the same page and run. Prints medians and
// "ratio locations_list_vs_plain_list = plain / list (target >= 0.5)": the list may take at most twice as long as
// the plain one. Usage: node bench/locations_bench.mjs [repetitions]
import { startStaticServer } from '../tests/browser/support/static_server.mjs';
import { installFakeBridge } from '../tests/browser/support/fake_bridge.js';
import { launchChromium } from '../tests/browser/support/chromium.mjs';

const kRelayCount = 5000;
const kCountryCount = 40;
const repetitions = Number(process.argv[2] ?? 15);

function directory() {
  const codes = ['ad', 'ae', 'al', 'at', 'au', 'be', 'bg', 'br', 'ca', 'ch', 'cl', 'cz', 'de', 'dk', 'ee', 'es', 'fi',
    'fr', 'gb', 'gr', 'hk', 'hr', 'hu', 'ie', 'il', 'in', 'is', 'it', 'jp', 'lt', 'lu', 'lv', 'mx', 'nl', 'no', 'nz',
    'pl', 'pt', 'ro', 'se'].slice(0, kCountryCount);
  const relays = [];
  for (let i = 0; i < kRelayCount; i++) {
    const country = codes[i % codes.length];
    relays.push({ id: `${country}-${i}`, country, city: `city${Math.floor(i / codes.length) % 60}` });
  }
  return relays;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const { server, url } = await startStaticServer();
const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 420, height: 780 }, locale: 'en-US' });
  const page = await context.newPage();
  const relays = directory();
  await page.addInitScript(installFakeBridge, {
    answers: {
      status: { value: { protocol_version: 5, state: 'idle', kill_switch: 'while_connecting', firewall_active: false, tokens_available: 20 } },
      account_state: { value: { logged_in: true, account_hint: null } },
      sync: { value: { directory: { serial: 1, relays }, tokens_available: 20, token_error: null, wg_error: null } },
    },
  });
  await page.goto(url + '/index.html');
  await page.waitForFunction(() => document.querySelector('.location-label')?.textContent.includes('·'));

  // Each measure runs one change and stops once the DOM is updated and laid out.
  const measure = (what) =>
    page.evaluate(async (kind) => {
      const flush = async () => {
        for (let i = 0; i < 4; i++) await Promise.resolve();
      };
      const layout = () => document.documentElement.getBoundingClientRect() && document.body.offsetHeight;
      const rowCount = () => document.querySelectorAll('.screen.locations .row').length;
      if (kind === 'open') {
        const t0 = performance.now();
        document.querySelector('.location-card').click();
        await flush();
        layout();
        return { ms: performance.now() - t0, rows: rowCount() };
      }
      if (kind === 'search') {
        const input = document.querySelector('.screen.locations input');
        const t0 = performance.now();
        input.value = 'city';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await flush();
        layout();
        return { ms: performance.now() - t0, rows: rowCount() };
      }
      // The plain list: the same texts, one list item each, in the same content area.
      const texts = [...document.querySelectorAll('.screen.locations .row')].map((r) => r.textContent);
      const host = document.querySelector('main');
      const t0 = performance.now();
      const ul = document.createElement('ul');
      for (const t of texts) {
        const li = document.createElement('li');
        li.textContent = t;
        ul.append(li);
      }
      host.append(ul);
      layout();
      const ms = performance.now() - t0;
      ul.remove();
      return { ms, rows: texts.length };
    }, what);

  const back = async () => {
    await page.evaluate(() => document.querySelectorAll('.tab')[0].click());
    await page.waitForSelector('.location-card');
    await page.waitForTimeout(30);
  };

  const open = [];
  const search = [];
  const plain = [];
  let rows = 0;
  for (let i = 0; i < repetitions + 2; i++) {
    const o = await measure('open');
    await page.waitForTimeout(30);
    const s = await measure('search');
    rows = s.rows;
    await page.waitForTimeout(30);
    const p = await measure('plain');
    if (i >= 2) {
      open.push(o.ms);
      search.push(s.ms);
      plain.push(p.ms);
    }
    await back();
  }
  const mo = median(open);
  const ms = median(search);
  const mp = median(plain);
  console.log(`locations list, ${kRelayCount} relays in ${kCountryCount} countries, median of ${repetitions}:`);
  console.log(`  open the screen        ${mo.toFixed(2)} ms`);
  console.log(`  search "city" (${rows} rows) ${ms.toFixed(2)} ms`);
  console.log(`  plain list of the same ${rows} texts ${mp.toFixed(2)} ms (reference)`);
  // The rounds' own ratios (each round's plain list against its slower screen step): their median and spread.
  const pairs = plain.map((p, i) => p / Math.max(open[i], search[i])).sort((x, y) => x - y);
  const q = Math.floor((pairs.length - 1) / 4);
  const ratio = median(pairs);
  const target = 0.5;
  const low = pairs[q];
  const high = pairs[pairs.length - 1 - q];
  const straddles = low < target && high >= target;
  console.log(
    `ratio locations_list_vs_plain_list = ${ratio.toFixed(2)} (target >= ${target.toFixed(2)}) wall time in ` +
      `Chromium, median of ${pairs.length} paired ratios, quartiles ${low.toFixed(2)}-${high.toFixed(2)}` +
      `${straddles ? ', QUARTILES STRADDLE THE TARGET' : ''}`,
  );
} finally {
  await browser.close();
  server.close();
}
