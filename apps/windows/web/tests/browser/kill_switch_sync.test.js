import { describe, expect, it } from 'vitest';
import { kRelays, settled, status, syncResult, useBrowser, withApp } from './support/app_page.mjs';
import { text } from './support/texts.mjs';

const browser = useBrowser();
const kTenMinutes = 600000;

const syncCount = async (fake) => (await fake.calls('sync')).length;
const headline = (page) => page.locator('.headline h2');
const errorLine = (page) => page.locator('main .error-line');

describe('sync schedule', () => {
  it('syncs at start and every ten minutes, and keeps the schedule after a failure', async () => {
    const answers = { sync: { seq: [{ value: syncResult() }, { reject: 'network_error' }, { value: syncResult() }] } };
    await withApp(browser, { answers, clock: true }, async ({ page, fake }) => {
      await expect.poll(() => syncCount(fake)).toBeGreaterThan(0);
      // The account state's answer restarts the schedule; count from after that.
      await settled(page);
      const first = await syncCount(fake);
      await page.clock.fastForward(kTenMinutes - 1000);
      expect(await syncCount(fake)).toBe(first);
      await page.clock.fastForward(1000);
      await expect.poll(() => syncCount(fake)).toBe(first + 1);
      await expect.poll(() => errorLine(page).textContent()).toBe('Cannot reach the TESKAL servers.');
      await page.clock.fastForward(kTenMinutes);
      await expect.poll(() => syncCount(fake)).toBe(first + 2);
      // The failed sync kept the directory and the selection.
      expect(await page.locator('.location-label').textContent()).toContain('Germany');
    });
  });

  it('drops a request while a sync runs, not queueing it', async () => {
    const answers = { sync: { deferred: true }, account_state: { deferred: true } };
    await withApp(browser, { answers, clock: true }, async ({ page, fake }) => {
      await expect.poll(() => fake.pendingCount('sync')).toBe(1);
      await fake.settle('account_state', { value: { logged_in: true, account_hint: null } });
      await page.clock.fastForward(kTenMinutes);
      await settled(page);
      expect(await syncCount(fake)).toBe(1);
      await fake.settle('sync', { value: syncResult() });
      await page.clock.fastForward(kTenMinutes);
      await expect.poll(() => syncCount(fake)).toBe(2);
    });
  });

  it('stops while connecting and syncs again once connected', async () => {
    const answers = { status: { value: status({ state: 'connecting', tokens_available: 8 }) } };
    await withApp(browser, { answers, clock: true }, async ({ page, fake }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Connecting…');
      const start = await syncCount(fake); // the start-up sync ran before the first status arrived
      await fake.emit('teskal://status', status({ state: 'connecting', tokens_available: 7 }));
      await settled(page);
      await page.clock.fastForward(2 * kTenMinutes);
      expect(await syncCount(fake)).toBe(start);
      await fake.emit('teskal://status', status({ state: 'connected', tokens_available: 7, relay_id: 'de-fra-1' }));
      await expect.poll(() => syncCount(fake)).toBe(start + 1);
      await page.clock.fastForward(kTenMinutes);
      await expect.poll(() => syncCount(fake)).toBe(start + 2);
      await fake.emit('teskal://service', false);
      await settled(page);
      await page.clock.fastForward(kTenMinutes);
      expect(await syncCount(fake)).toBe(start + 2);
      await fake.emit('teskal://service', true);
      await expect.poll(() => syncCount(fake)).toBe(start + 3);
    });
  });

  it('syncs when the tokens drop below 8 while logged in and syncing is possible', async () => {
    const answers = { status: { value: status({ state: 'connected', tokens_available: 9, relay_id: 'de-fra-1' }) } };
    await withApp(browser, { answers, clock: true }, async ({ page, fake }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Connected');
      await settled(page);
      const n = await syncCount(fake);
      await fake.emit('teskal://status', status({ state: 'connected', tokens_available: 8, relay_id: 'de-fra-1' }));
      await settled(page);
      expect(await syncCount(fake)).toBe(n);
      await fake.emit('teskal://status', status({ state: 'connected', tokens_available: 7, relay_id: 'de-fra-1' }));
      await expect.poll(() => syncCount(fake)).toBe(n + 1);
    });
  });

  it('keeps the selected relay while listed, else takes the first, else none', async () => {
    let relays = kRelays;
    const onCommand = () => syncResult(relays);
    await withApp(browser, { answers: { sync: { node: true } }, onCommand, clock: true }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('Germany');
      await settled(page);
      await page.locator('.location-card').click();
      await page.getByRole('button', { name: /Germany/ }).click();
      await page.getByRole('button', { name: /BERLIN/ }).click();
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('BERLIN');
      relays = [kRelays[1], kRelays[3]];
      await page.clock.fastForward(kTenMinutes);
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('AMSTERDAM 1');
      relays = [];
      await page.clock.fastForward(kTenMinutes);
      await expect.poll(() => page.locator('.location-label').textContent()).toBe('Locations are not loaded yet');
      await page.locator('.power').click();
      await expect.poll(() => errorLine(page).textContent()).toBe('Choose a location from the list.');
      expect(await fake.calls('connect')).toEqual([]);
    });
  });

  it('shows a token error after each sync', async () => {
    const answers = { sync: { value: syncResult(undefined, { token_error: 'entitlement_required' }) } };
    await withApp(browser, { answers, clock: true }, async ({ page }) => {
      await expect.poll(() => errorLine(page).textContent()).toBe('This account has no active subscription.');
      await page.locator('.tab').nth(1).click();
      expect(await errorLine(page).count()).toBe(0);
      await page.clock.fastForward(kTenMinutes);
      await expect.poll(() => errorLine(page).textContent()).toBe('This account has no active subscription.');
    });
  });
});

describe('kill-switch choice', () => {
  const radio = (page, title) => page.getByRole('radio', { name: new RegExp('^' + title) });
  async function openSettings(page) {
    await page.locator('.tab').nth(2).click();
    await page.locator('.ks-group').waitFor();
  }

  it('freeing a blocked computer: asks, sends the lower mode at once, then syncs', async () => {
    const blocked = status({ kill_switch: 'persistent', firewall_active: true });
    const answers = {
      status: { value: blocked },
      set_kill_switch: { value: status({ kill_switch: 'while_connecting', firewall_active: true }) },
    };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Internet blocked');
      await page.getByRole('button', { name: 'Change kill switch' }).click();
      expect(await page.locator('.warning').textContent()).toBe(text('ks.persistent.blocked'));
      await radio(page, 'While connecting').click();
      await page.locator('.confirm').waitFor();
      expect(await page.locator('.confirm p').textContent()).toBe(text('ks.confirm.while_connecting'));
      expect(await radio(page, 'Always').isChecked()).toBe(true);
      expect(await radio(page, 'While connecting').isChecked()).toBe(false);
      const syncs = await syncCount(fake);
      await page.getByRole('button', { name: 'Lower protection' }).click();
      await expect.poll(async () => (await fake.calls('set_kill_switch')).map((c) => c.args)).toEqual([{ killSwitch: 'while_connecting' }]);
      await expect.poll(() => syncCount(fake)).toBe(syncs + 1);
      expect(await radio(page, 'While connecting').isChecked()).toBe(true);
      await fake.emit('teskal://status', status({ kill_switch: 'while_connecting', firewall_active: false }));
      await page.locator('.tab').first().click();
      await expect.poll(() => headline(page).textContent()).toBe('Not connected');
    });
  });

  it('a failed set_kill_switch keeps the lowered choice, shows the error and still syncs', async () => {
    const answers = {
      status: { value: status({ kill_switch: 'persistent', firewall_active: true }) },
      set_kill_switch: { reject: 'http_503' },
    };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Internet blocked');
      await openSettings(page);
      const syncs = await syncCount(fake);
      await radio(page, 'Off').click();
      await page.getByRole('button', { name: 'Lower protection' }).click();
      await expect.poll(() => errorLine(page).textContent()).toBe('Something went wrong. Please try again.');
      await expect.poll(() => syncCount(fake)).toBe(syncs + 1);
      expect(await radio(page, 'Off').isChecked()).toBe(true);
    });
  });

  it('raising needs no question and travels with the next connect', async () => {
    await withApp(browser, { answers: { connect: { value: status({ state: 'connecting' }) } } }, async ({ page, fake }) => {
      await expect.poll(() => syncCount(fake)).toBeGreaterThan(0);
      await openSettings(page);
      await radio(page, 'Always').click();
      expect(await page.locator('.confirm').count()).toBe(0);
      expect(await radio(page, 'Always').isChecked()).toBe(true);
      expect(await page.locator('.warning').textContent()).toBe(text('ks.persistent.warning'));
      await fake.emit('teskal://status', status({ tokens_available: 19 }));
      await settled(page);
      expect(await radio(page, 'Always').isChecked()).toBe(true);
      // A lower choice than the pending one asks, and then sends nothing: the service already runs it.
      await radio(page, 'While connecting').click();
      await page.locator('.confirm').waitFor();
      await page.getByRole('button', { name: 'Lower protection' }).click();
      expect(await radio(page, 'While connecting').isChecked()).toBe(true);
      await radio(page, 'Always').click();
      await page.locator('.tab').first().click();
      await page.locator('.power').click();
      await expect.poll(async () => (await fake.calls('connect')).map((c) => c.args.killSwitch)).toEqual(['persistent']);
      expect(await fake.calls('set_kill_switch')).toEqual([]);
    });
  });

  it('"off" asks with the focus on the safe answer, and shows checked only once accepted', async () => {
    await withApp(browser, {}, async ({ page, fake }) => {
      await expect.poll(() => syncCount(fake)).toBeGreaterThan(0);
      await openSettings(page);
      await radio(page, 'Off').click();
      await page.locator('.confirm').waitFor();
      expect(await page.locator('.confirm p').textContent()).toBe(text('ks.confirm.off'));
      await expect.poll(() => page.evaluate(() => document.activeElement.textContent)).toBe('Keep current setting');
      expect(await radio(page, 'Off').isChecked()).toBe(false);
      await page.getByRole('button', { name: 'Keep current setting' }).click();
      expect(await page.locator('.confirm').count()).toBe(0);
      expect(await radio(page, 'While connecting').isChecked()).toBe(true);
      await radio(page, 'Off').click();
      await page.getByRole('button', { name: 'Lower protection' }).click();
      expect(await radio(page, 'Off').isChecked()).toBe(true);
      await expect.poll(async () => (await fake.calls('set_kill_switch')).map((c) => c.args)).toEqual([{ killSwitch: 'off' }]);
    });
  });

  it('follows a service that restarted in "persistent" when nothing local is pending', async () => {
    await withApp(browser, { answers: { connect: { value: status({ state: 'connecting' }) } } }, async ({ page, fake }) => {
      await expect.poll(() => syncCount(fake)).toBeGreaterThan(0);
      await fake.emit('teskal://status', status({ kill_switch: 'persistent' }));
      await expect.poll(() => page.locator('.note span').textContent()).toBe(text('home.ks_note.persistent'));
      await page.locator('.power').click();
      await expect.poll(async () => (await fake.calls('connect')).map((c) => c.args.killSwitch)).toEqual(['persistent']);
    });
  });

  it('while connected the kill switch and local network are locked; language and updates still work', async () => {
    const answers = { status: { value: status({ state: 'connected', relay_id: 'de-fra-1' }) }, update_check: { value: null } };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Connected');
      await openSettings(page);
      expect(await page.locator('.note-line').first().textContent()).toBe('Disconnect to change these settings.');
      for (const name of ['While connecting', 'Always', 'Off']) expect(await radio(page, name).isDisabled()).toBe(true);
      expect(await page.getByRole('switch').isDisabled()).toBe(true);
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await expect.poll(() => page.locator('.update-line span').textContent()).toBe('You have the latest version.');
      await page.locator('.list-row', { hasText: 'Language' }).click();
      await expect.poll(() => page.locator('.screen h2').first().textContent()).toBe('Language');
      expect(await fake.calls('set_kill_switch')).toEqual([]);
    });
  });

  it('allow local network travels with connect and shows while connected', async () => {
    await withApp(browser, { answers: { connect: { value: status({ state: 'connected', relay_id: 'de-fra-1' }) } } }, async ({ page, fake }) => {
      await expect.poll(() => syncCount(fake)).toBeGreaterThan(0);
      await openSettings(page);
      await page.getByRole('switch').check();
      await page.locator('.tab').first().click();
      await page.locator('.power').click();
      await expect.poll(async () => (await fake.calls('connect')).map((c) => c.args.allowLan)).toEqual([true]);
      await expect.poll(() => page.locator('.tile-value').allTextContents()).toEqual(['While connecting', 'Active']);
    });
  });
});
