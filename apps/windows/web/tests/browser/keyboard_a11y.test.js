import AxeBuilder from '@axe-core/playwright';
import { describe, expect, it } from 'vitest';
import { settled, status, useBrowser, withApp } from './support/app_page.mjs';

const browser = useBrowser();

// Serious or critical findings of an axe run over the page. The window has no frames, so axe runs in the page
// alone: its default run across frames would gather the results in a blank page of its own, a renderer started for
// each check.
export async function axeProblems(page) {
  expect(page.frames(), 'frames axe would not reach').toHaveLength(1);
  const result = await new AxeBuilder({ page }).setLegacyMode().analyze();
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// Presses Tab until the focus comes back round; returns each stop with whether its focus is visible.
export async function tabStops(page, max = 60) {
  await page.evaluate(() => document.activeElement?.blur());
  const stops = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const ring = (e) => e && getComputedStyle(e).outlineStyle !== 'none' && parseFloat(getComputedStyle(e).outlineWidth) >= 2;
      const own = el.labels && el.labels[0] ? el.labels[0].textContent.trim() : '';
      const label = el.getAttribute('aria-label') || el.textContent.trim() || el.getAttribute('placeholder') || own || el.name;
      return {
        id: el.dataset.stop || (el.dataset.stop = String(Math.random())),
        label,
        visible: ring(el) || ring(el.closest('.list-row, .search, label')),
      };
    });
    if (!stop) continue;
    if (stops.some((s) => s.id === stop.id)) break;
    stops.push(stop);
  }
  return stops;
}

// Every control that should be a tab stop: enabled, shown, not inert; one per radio group.
async function controls(page) {
  return page.evaluate(() => {
    const seenGroups = new Set();
    const out = [];
    for (const el of document.querySelectorAll('button, input, a[href], [tabindex]:not([tabindex="-1"])')) {
      if (el.disabled || el.closest('[inert]') || el.closest('fieldset:disabled')) continue;
      const r = el.getBoundingClientRect();
      const hiddenRadio = el.type === 'radio' && el.classList.contains('visually-hidden');
      if (!hiddenRadio && (r.width === 0 || r.height === 0)) continue;
      if (el.type === 'radio') {
        if (seenGroups.has(el.name)) continue;
        seenGroups.add(el.name);
      }
      const label = el.labels && el.labels[0] ? el.labels[0].textContent.trim() : '';
      out.push(el.getAttribute('aria-label') || el.textContent.trim() || el.getAttribute('placeholder') || label || el.name);
    }
    return out;
  });
}

async function expectKeyboardReach(page, where) {
  const stops = await tabStops(page);
  const want = await controls(page);
  const labels = stops.map((s) => s.label);
  for (const c of want) expect(labels, `${where}: ${c} is reachable`).toContain(c);
  for (const s of stops) expect(s.visible, `${where}: focus on ${s.label} is visible`).toBe(true);
}

describe('keyboard and accessibility', () => {
  // One page per kind: each axe pass is costly, and a kind of its own keeps a slow machine far inside a test's
  // time limit.
  const kHomeKinds = [
    ['idle', status()],
    ['connected', status({ state: 'connected', relay_id: 'de-fra-1', transport: 'wg' })],
    ['connecting', status({ state: 'connecting' })],
    ['blocking', status({ state: 'blocking' })],
    ['idle with the firewall on', status({ state: 'idle', firewall_active: true, kill_switch: 'persistent' })],
    ['failed', status({ state: 'failed', reason: 'timeout' })],
    ['failed, dark', status({ state: 'failed', reason: 'timeout' }), 'dark'],
  ];
  it.each(kHomeKinds)('home %s: no serious axe finding, every control reachable with visible focus', async (kind, s, scheme) => {
    await withApp(browser, { colorScheme: scheme ?? 'light' }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('Germany');
      await fake.emit('teskal://status', s);
      await settled(page);
      expect(await axeProblems(page), kind).toEqual([]);
      await expectKeyboardReach(page, 'home ' + kind);
    });
  });

  it('the quit dialog, locations, settings with its question, and the language screen', async () => {
    const answers = { status: { value: status({ state: 'connected', relay_id: 'de-fra-1' }) } };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('.headline h2').textContent()).toBe('Connected');
      await fake.emit('teskal://tray-quit');
      await page.getByRole('alertdialog').waitFor();
      expect(await axeProblems(page)).toEqual([]);
      await expectKeyboardReach(page, 'quit dialog');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.getByRole('alertdialog').count()).toBe(0);

      await fake.emit('teskal://status', status());
      await page.locator('.tab').nth(1).click();
      await page.locator('.country-list > li > .row', { hasText: 'Germany' }).click();
      expect(await axeProblems(page)).toEqual([]);
      await expectKeyboardReach(page, 'locations');

      await page.locator('.tab').nth(2).click();
      await page.getByRole('radio', { name: /^Off/ }).click();
      await page.locator('.confirm').waitFor();
      expect(await axeProblems(page)).toEqual([]);
      await expectKeyboardReach(page, 'settings');

      await page.locator('.list-row', { hasText: 'Language' }).click();
      expect(await axeProblems(page)).toEqual([]);
      await expectKeyboardReach(page, 'language');
    });
  });

  it('operates by keyboard alone: connect, pick a location, change settings and language', async () => {
    const answers = {
      connect: { value: status({ state: "connecting" }) },
      update_check: { value: null },
      set_kill_switch: { value: status({ kill_switch: "off" }) },
    };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('Germany');
      const focus = async (label) => {
        for (let i = 0; i < 40; i++) {
          await page.keyboard.press('Tab');
          const now = await page.evaluate(() => {
            const el = document.activeElement;
            const label = el.labels && el.labels[0] ? el.labels[0].textContent.trim() : '';
            return el.getAttribute('aria-label') || el.textContent.trim() || el.getAttribute('placeholder') || label;
          });
          if (now.startsWith(label)) return;
        }
        throw new Error('no focus stop ' + label);
      };

      // Locations: open by the card, expand a country, pick a city.
      await focus('Will connect to');
      await page.keyboard.press('Enter');
      await page.locator('.screen.locations').waitFor();
      await focus('Search country or city');
      await page.keyboard.type('nether');
      await focus('Netherlands · ');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Space');
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('AMSTERDAM 2');

      // Settings: arrows move the kill-switch choice, the question takes the focus, Enter answers it.
      await page.locator('.tab').nth(2).focus();
      await page.keyboard.press('Enter');
      await focus('While connecting');
      await page.keyboard.press('ArrowDown');
      expect(await page.getByRole('radio', { name: /^Always/ }).isChecked()).toBe(true);
      await page.keyboard.press('ArrowDown');
      await expect.poll(() => page.evaluate(() => document.activeElement.textContent)).toBe('Keep current setting');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      expect(await page.getByRole('radio', { name: /^Off/ }).isChecked()).toBe(true);
      await focus('Allow local network');
      await page.keyboard.press('Space');
      expect(await page.getByRole('switch').isChecked()).toBe(true);
      await focus('Check for updates');
      await page.keyboard.press('Enter');
      await expect.poll(() => page.locator('.update-line span').textContent()).toBe('You have the latest version.');
      await focus('Language');
      await page.keyboard.press('Enter');
      await focus('Follow system');
      await page.keyboard.press('ArrowDown');
      await expect.poll(() => page.locator('html').getAttribute('lang')).toBe('en');
      await page.keyboard.press('ArrowDown');
      await expect.poll(() => page.locator('html').getAttribute('lang')).toBe('zh-Hans');
      await page.keyboard.press('ArrowUp');

      // Home: connect with Enter on the round button.
      await page.locator('.tab').first().focus();
      await page.keyboard.press('Enter');
      await focus('Connect');
      await page.keyboard.press('Enter');
      await expect.poll(async () => (await fake.calls('connect')).map((c) => c.args)).toEqual([
        { relayId: 'nl-ams-2', killSwitch: 'off', allowLan: true },
      ]);
    });
  });
});



describe('keyboard and accessibility of the account screens', () => {
  it('welcome, the reveal with its QR code, and the account tab with subscription and recovery', async () => {
    const answers = {
      account_state: { value: { logged_in: false, account_hint: null } },
      create_account: { value: '1234567812345678' },
      login: { value: { logged_in: true, account_hint: '•••• 5678' } },
      subscription: {
        value: { entitlement_expiry: null, provider: null, purchase_available: true, stripe_trial_days: 7, device_slots: 5 },
      },
    };
    await withApp(browser, { answers }, async ({ page }) => {
      await page.locator('.welcome').waitFor();
      expect(await axeProblems(page)).toEqual([]);
      await expectKeyboardReach(page, 'welcome');
      await page.getByRole('button', { name: 'Create anonymous account' }).click();
      await page.getByRole('button', { name: 'Show QR code' }).click();
      expect(await axeProblems(page)).toEqual([]);
      await expectKeyboardReach(page, 'reveal');
      await page.getByRole('checkbox').check();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.locator('.tab').nth(3).click();
      await page.locator('.plans').waitFor();
      await page.getByRole('button', { name: /^Recovery email/ }).click();
      expect(await axeProblems(page)).toEqual([]);
      await expectKeyboardReach(page, 'account tab');
      await page.emulateMedia({ colorScheme: 'dark' });
      expect(await axeProblems(page)).toEqual([]);
    });
  });
});
