import { describe, expect, it } from 'vitest';
import { status, useBrowser, withApp } from './support/app_page.mjs';
import { text } from './support/texts.mjs';

const browser = useBrowser();
const kLocales = ['en', 'zh-Hans', 'zh-Hant', 'es', 'pt-BR', 'ru', 'ar', 'hi', 'ja', 'fr'];

const headline = (page) => page.locator('.headline h2');
const errorLine = (page) => page.locator('main .error-line');

describe('start-up', () => {
  it('listens to the three service events in order, then asks for status and account state', async () => {
    await withApp(browser, {}, async ({ page, fake }) => {
      await expect.poll(() => fake.calls('account_state')).toHaveLength(1);
      const listened = await page.evaluate(() => window.__fake.listenCalls.slice(0, 3));
      expect(listened).toEqual(['teskal://status', 'teskal://service', 'teskal://rejected']);
      const order = (await fake.calls()).map((c) => c.command);
      expect(order.indexOf('status')).toBeLessThan(order.indexOf('account_state'));
      await expect.poll(() => headline(page).textContent()).toBe('Not connected');
    });
  });

  it.each(kLocales)('shows the shell in %s', async (tag) => {
    await withApp(browser, { storage: { 'teskal.lang': tag } }, async ({ page, fake, screenshot }) => {
      const root = page.locator('html');
      await expect.poll(() => root.getAttribute('lang')).toBe(tag);
      expect(await root.getAttribute('dir')).toBe(tag === 'ar' ? 'rtl' : 'ltr');
      await expect.poll(async () => (await fake.calls('set_ui_locale')).map((c) => c.args)).toEqual([{ locale: tag }]);
      await expect(page.getByRole('button', { name: text('win.minimize', {}, tag) }).count()).resolves.toBe(1);
      await expect(page.getByRole('navigation', { name: text('nav.label', {}, tag) }).count()).resolves.toBe(1);
      await expect.poll(() => headline(page).textContent()).toBe(text('home.unprotected', {}, tag));
      expect(await page.evaluate(() => localStorage.getItem('teskal.lang'))).toBe(tag);
      await screenshot('shell-' + tag);
    });
  });

  it('the pseudo-locale writes English to the document and the desktop program', async () => {
    await withApp(browser, { storage: { 'teskal.lang': 'en-XA' } }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('html').getAttribute('lang')).toBe('en');
      await expect.poll(async () => (await fake.calls('set_ui_locale')).map((c) => c.args)).toEqual([{ locale: 'en' }]);
      expect(await page.getByRole('button', { name: '⟦Mííñíñíźé' }).count()).toBe(0);
      expect(await page.locator('.tab.current').textContent()).toBe('⟦Prötéçtíöñ~~~~⟧');
    });
  });

  it('a stored tag in another spelling is rewritten and "system" follows the preferred languages', async () => {
    await withApp(browser, { storage: { 'teskal.lang': 'ZH-TW' } }, async ({ page }) => {
      await expect.poll(() => page.evaluate(() => localStorage.getItem('teskal.lang'))).toBe('zh-Hant');
    });
    await withApp(browser, { storage: {}, languages: ['nl-NL', 'fr-CA'] }, async ({ page }) => {
      await expect.poll(() => page.locator('html').getAttribute('lang')).toBe('fr');
      expect(await page.evaluate(() => localStorage.getItem('teskal.lang'))).toBe('system');
    });
  });

  it('a status event before the start-up answer is overwritten by the answer', async () => {
    await withApp(browser, { answers: { status: { deferred: true } } }, async ({ page, fake }) => {
      await expect.poll(() => fake.pendingCount('status')).toBe(1);
      await fake.emit('teskal://status', status({ state: 'connected', relay_id: 'de-fra-1', transport: 'wg' }));
      await expect.poll(() => headline(page).textContent()).toBe('Connected');
      await fake.settle('status', { value: status({ state: 'failed', reason: 'timeout' }) });
      await expect.poll(() => headline(page).textContent()).toBe('Couldn’t connect');
      expect(await page.locator('.headline p').textContent()).toBe('The connection timed out.');
    });
  });

  it.each([
    ['service_unavailable', 'TESKAL isn’t running'],
    ['not_console_session', 'Not available over Remote Desktop'],
    ['http_500', 'TESKAL isn’t running'],
  ])('a start-up status rejected with %s shows %j and no error line', async (code, want) => {
    await withApp(browser, { answers: { status: { reject: code } } }, async ({ page }) => {
      await expect.poll(() => headline(page).textContent()).toBe(want);
      expect(await errorLine(page).count()).toBe(0);
    });
  });

  it('a failed account_state leaves the account unknown: the tabs show', async () => {
    await withApp(browser, { answers: { account_state: { reject: 'keyring_unavailable' } } }, async ({ page }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Not connected');
      expect(await page.getByRole('navigation').count()).toBe(1);
    });
  });

  it('outside the shell the service shows as down and nothing is called', async () => {
    await withApp(browser, { noBridge: true }, async ({ page }) => {
      await expect.poll(() => headline(page).textContent()).toBe('TESKAL isn’t running');
      expect(await page.locator('.power').isDisabled()).toBe(true);
      expect(await page.evaluate(() => window.__fake.calls.length)).toBe(0);
    });
  });
});

describe('events', () => {
  it('status, service and rejected events each update the page', async () => {
    await withApp(browser, {}, async ({ page, fake }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Not connected');
      const steps = [
        ['teskal://status', status({ state: 'connecting' }), 'Connecting…'],
        ['teskal://status', status({ state: 'blocking' }), 'Reconnecting'],
        ['teskal://status', status({ state: 'idle', firewall_active: true, kill_switch: 'persistent' }), 'Internet blocked'],
        ['teskal://service', false, 'TESKAL isn’t running'],
        ['teskal://rejected', 'not_console_session', 'Not available over Remote Desktop'],
        ['teskal://rejected', 'other_code', 'TESKAL isn’t running'],
        ['teskal://rejected', 'not_console_session', 'Not available over Remote Desktop'],
        ['teskal://service', true, 'Internet blocked'],
        ['teskal://status', status({ state: 'failed', reason: 'no_such_reason' }), 'Couldn’t connect'],
      ];
      for (const [event, payload, want] of steps) {
        await fake.emit(event, payload);
        await expect.poll(() => headline(page).textContent(), { message: `${event} ${JSON.stringify(payload)}` }).toBe(want);
      }
      expect(await page.locator('.headline p').textContent()).toBe('Something went wrong. Please try again.');
      expect(await page.locator('.app').getAttribute('class')).toBe('app p-failed');
    });
  });
});

describe('rejections', () => {
  it.each([
    ['device_slots_full', 'All device slots are in use. Log out on another device first.', 'Not connected'],
    ['unsupported_locale', 'Something went wrong. Please try again.', 'Not connected'],
    ['service_unavailable', null, 'TESKAL isn’t running'],
    ['not_console_session', null, 'Not available over Remote Desktop'],
  ])('connect rejected with %s', async (code, error, kind) => {
    let result;
    await withApp(browser, { answers: { connect: { reject: code } } }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('Germany');
      await page.locator('.power').click();
      await expect.poll(async () => (await fake.calls('connect')).length).toBe(1);
      await expect.poll(() => headline(page).textContent()).toBe(kind);
      result = (await errorLine(page).count()) ? await errorLine(page).textContent() : null;
    });
    expect(result).toBe(error);
  });

  it('service_unavailable from sync shows its text in the error line', async () => {
    await withApp(browser, { answers: { sync: { reject: 'service_unavailable' } } }, async ({ page }) => {
      await expect.poll(() => errorLine(page).textContent()).toBe('The TESKAL service is not running.');
      expect(await headline(page).textContent()).toBe('Not connected');
    });
  });

  it('the error line follows a change of language and a tab choice clears it', async () => {
    await withApp(browser, { answers: { sync: { reject: 'rate_limited' } } }, async ({ page }) => {
      await expect.poll(() => errorLine(page).textContent()).toBe(text('code.rate_limited'));
      await page.locator('.language-entry').click();
      await page.getByText('Français').click();
      await expect.poll(() => errorLine(page).textContent()).toBe(text('code.rate_limited', {}, 'fr'));
      await page.getByRole('button', { name: text('lang.back', {}, 'fr') }).click();
      await page.locator('.tab').nth(2).click();
      expect(await errorLine(page).count()).toBe(0);
    });
  });
});

describe('title bar and tabs', () => {
  it('drags from the bar, never from its buttons', async () => {
    await withApp(browser, {}, async ({ page, fake }) => {
      await page.locator('.title-bar').click({ position: { x: 200, y: 20 } });
      await expect.poll(async () => (await fake.calls('window_drag')).length).toBe(1);
      await page.getByRole('button', { name: 'Minimize' }).click();
      await page.getByRole('button', { name: 'Close to tray' }).click();
      await expect.poll(async () => (await fake.calls('window_hide')).length).toBe(1);
      expect(await fake.calls('window_minimize')).toHaveLength(1);
      expect(await fake.calls('window_drag')).toHaveLength(1);
      await page.locator('.title-bar').click({ position: { x: 200, y: 20 }, button: 'right' });
      expect(await fake.calls('window_drag')).toHaveLength(1);
    });
  });

  it('a rejected window command changes nothing', async () => {
    const answers = { window_hide: { reject: 'boom' }, window_minimize: { reject: 'boom' } };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await page.getByRole('button', { name: 'Close to tray' }).click();
      await page.getByRole('button', { name: 'Minimize' }).click();
      await expect.poll(async () => (await fake.calls('window_minimize')).length).toBe(1);
      expect(await errorLine(page).count()).toBe(0);
    });
  });

  it('tabs show their screens and mark the current one', async () => {
    await withApp(browser, {}, async ({ page }) => {
      const tabs = page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button');
      expect(await tabs.allTextContents()).toEqual(['Protection', 'Locations', 'Settings', 'Account']);
      for (const [i, heading] of [[1, 'Choose a location'], [2, 'Settings'], [3, 'Account']]) {
        await tabs.nth(i).click();
        await expect.poll(() => page.locator('.screen h2').first().textContent()).toBe(heading);
        expect(await tabs.nth(i).getAttribute('aria-current')).toBe('page');
      }
    });
  });
});

describe('content-security policy', () => {
  it('holds: no injected inline script or style runs, no remote image loads, data images do', async () => {
    await withApp(browser, {}, async ({ page }) => {
      const result = await page.evaluate(async () => {
        const violations = (window.__violations = []);
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.body.append(s);
        const st = document.createElement('style');
        st.textContent = 'body { background: rgb(1, 2, 3) !important; }';
        document.head.append(st);
        const load = (src) =>
          new Promise((ok) => {
            const img = new Image();
            img.onload = () => ok('loaded');
            img.onerror = () => ok('blocked');
            img.src = src;
          });
        const remote = await load('http://example.invalid/x.png');
        const data = await load('data:image/svg+xml,%3Csvg xmlns="http://www.w3.org/2000/svg" width="2" height="2"/%3E');
        let fetched = 'blocked';
        try {
          await fetch('http://127.0.0.1:9/');
          fetched = 'fetched';
        } catch {
          // refused by connect-src
        }
        return {
          ran: window.__inlineRan === true,
          background: getComputedStyle(document.body).backgroundColor,
          remote,
          data,
          fetched,
        };
      });
      expect(result.ran).toBe(false);
      expect(result.background).not.toBe('rgb(1, 2, 3)');
      expect(result.remote).toBe('blocked');
      expect(result.data).toBe('loaded');
      expect(result.fetched).toBe('blocked');
      // The reports arrive as tasks of their own.
      await expect
        .poll(() => page.evaluate(() => window.__violations))
        .toEqual(expect.arrayContaining(['script-src-elem', 'style-src-elem', 'img-src', 'connect-src']));
    });
  });
});

describe('style sheet', () => {
  it('follows the dark scheme, reduced motion and forced colours', async () => {
    const answers = { status: { value: status({ state: 'connecting' }) } };
    await withApp(browser, { colorScheme: 'dark', reducedMotion: 'reduce', answers }, async ({ page, screenshot }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Connecting…');
      const look = await page.evaluate(() => ({
        bg: getComputedStyle(document.body).backgroundColor,
        spin: getComputedStyle(document.querySelector('.ring-spin')).animationName,
      }));
      expect(look).toEqual({ bg: 'rgb(14, 16, 19)', spin: 'none' });
      await screenshot('shell-dark-connecting');
    });
    await withApp(browser, { answers }, async ({ page }) => {
      await expect.poll(() => page.evaluate(() => getComputedStyle(document.querySelector('.ring-spin')).animationName)).toBe('spin');
      expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(245, 246, 247)');
    });
    await withApp(browser, { forcedColors: 'active' }, async ({ page }) => {
      expect(await page.evaluate(() => getComputedStyle(document.querySelector('.pill')).borderTopStyle)).toBe('solid');
    });
  });
});

