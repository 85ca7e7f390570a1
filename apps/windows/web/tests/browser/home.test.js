import { describe, expect, it } from 'vitest';
import { settled, status, syncResult, useBrowser, withApp } from './support/app_page.mjs';
import { iso, text } from './support/texts.mjs';

const browser = useBrowser();

const headline = (page) => page.locator('.headline h2');
const errorLine = (page) => page.locator('main .error-line');

async function homeView(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const txt = (s) => (q(s) ? q(s).textContent : null);
    return {
      pill: txt('.pill span'),
      headline: txt('.headline h2'),
      body: txt('.headline p'),
      button: q('.power') ? q('.power').getAttribute('aria-label') : null,
      disc: !!q('.ring-disc'),
      wide: [...document.querySelectorAll('.home > button.wide')].map((b) => b.textContent),
      note: txt('.note span'),
      tiles: [...document.querySelectorAll('.tile-value')].map((b) => b.textContent),
      caption: q('.location-card .caption') ? q('.location-card .caption').firstChild.textContent : null,
    };
  });
}

describe('home screen', () => {
  const kRows = [
    // state, firewall, kind's headline, pill, round button, wide buttons, note or tiles
    ['idle', false, 'Not connected', 'Not protected', 'Connect', [], 'note'],
    ['failed', false, 'Couldn’t connect', 'Not protected', 'Connect', [], 'note'],
    ['connecting', true, 'Connecting…', 'Connecting', 'Cancel', [], null],
    ['reconnecting', true, 'Connecting…', 'Connecting', 'Cancel', [], null],
    ['connected', true, 'Connected', 'Protected', 'Disconnect', [], 'tiles'],
    ['blocking', true, 'Reconnecting', 'Kill switch on', null, ['Stop and disconnect'], null],
    ['idle', true, 'Internet blocked', 'Internet blocked', 'Connect', ['Change kill switch'], null],
    ['failed', true, 'Internet blocked', 'Internet blocked', 'Connect', ['Change kill switch'], null],
  ];
  it.each(['while_connecting', 'persistent', 'off'])('every state with the kill switch %s', async (mode) => {
    await withApp(browser, { answers: { status: { value: status({ kill_switch: mode }) } } }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('Germany');
      for (const [state, firewall, head, pill, button, wide, extra] of kRows) {
        const s = status({ state, firewall_active: firewall, kill_switch: mode, relay_id: 'de-ber-1', transport: 'masque_h3' });
        await fake.emit('teskal://status', s);
        await expect.poll(() => headline(page).textContent(), { message: `${state} ${firewall}` }).toBe(head);
        const v = await homeView(page);
        expect(v.pill).toBe(pill);
        expect(v.button).toBe(button);
        expect(v.disc).toBe(button === null);
        expect(v.wide).toEqual(wide);
        expect(v.note).toBe(extra === 'note' ? text('home.ks_note.' + mode) : null);
        expect(v.tiles).toEqual(extra === 'tiles' ? [text('ks.' + mode + '.title'), 'Inactive'] : []);
        if (state === 'connected') {
          expect(v.caption).toBe('Current location');
          expect(await page.locator('.location-card .tag').textContent()).toBe(iso('QUIC'));
          expect(await page.locator('.location-label').textContent()).toBe('Germany · ' + iso('BERLIN'));
        }
      }
      await fake.emit('teskal://service', false);
      await expect.poll(() => headline(page).textContent()).toBe('TESKAL isn’t running');
      const down = await homeView(page);
      expect(down.note).toBe(null);
      expect(await page.locator('.power').isDisabled()).toBe(true);
      expect(await page.locator('.location-card').isDisabled()).toBe(true);
    });
  });

  it('counts the connected time from when the page first saw the connection', async () => {
    const answers = { status: { value: status({ state: 'connected', relay_id: 'de-fra-1', transport: 'wg' }) } };
    await withApp(browser, { answers, clock: true }, async ({ page }) => {
      await expect.poll(() => page.locator('.headline p').textContent()).toBe(
        text('home.protected.timed', { time: iso('00:00:00') }),
      );
      await page.clock.fastForward(100 * 3600 * 1000 + 5000);
      await expect.poll(() => page.locator('.headline p').textContent()).toBe(
        text('home.protected.timed', { time: iso('100:00:05') }),
      );
      expect(await page.locator('.location-card .tag').textContent()).toBe(iso('WireGuard'));
    });
  });

  it('shows the connected time from the first frame of "connected"', async () => {
    await withApp(browser, {}, async ({ page, fake }) => {
      await expect.poll(() => headline(page).textContent()).toBe('Not connected');
      await page.evaluate(() => {
        window.__bodies = [];
        new MutationObserver(() => window.__bodies.push(document.querySelector('.headline p')?.textContent)).observe(
          document.querySelector('.app'),
          { subtree: true, childList: true, characterData: true },
        );
      });
      await fake.emit('teskal://status', status({ state: 'connected', relay_id: 'de-fra-1', transport: 'wg' }));
      await expect.poll(() => headline(page).textContent()).toBe('Connected');
      await settled(page);
      const bodies = await page.evaluate(() => window.__bodies);
      expect(bodies).not.toContain(text('home.protected.body'));
      expect(bodies.at(-1)).toBe(text('home.protected.timed', { time: iso('00:00:00') }));
    });
  });

  it('numbers repeated cities and shows a code box for a flag the set lacks', async () => {
    const relays = [
      { id: 'nl-1', country: 'nl', city: 'amsterdam' },
      { id: 'nl-2', country: 'nl', city: 'amsterdam' },
      { id: 'zz-1', country: 'zz', city: 'nowhere' },
    ];
    await withApp(browser, { answers: { sync: { value: syncResult(relays) } } }, async ({ page }) => {
      await expect.poll(() => page.locator('.location-label').textContent()).toBe('Netherlands · ' + iso('AMSTERDAM 1'));
      expect(await page.locator('.location-card img.flag').getAttribute('alt')).toBe('');
      await page.locator('.location-card').click();
      await page.getByRole('button', { name: /Netherlands/ }).first().click();
      await page.getByRole('button', { name: 'Netherlands · ' + iso('AMSTERDAM 2') }).click();
      await expect.poll(() => page.locator('.location-label').textContent()).toBe('Netherlands · ' + iso('AMSTERDAM 2'));
      expect(await page.getByRole('button', { name: 'Will connect to: Netherlands · ' + iso('AMSTERDAM 2'), exact: true }).count()).toBe(1);
      await page.locator('.location-card').click();
      await page.getByRole('button', { name: /NOWHERE/ }).click();
      await expect.poll(() => page.locator('.location-card .flag.code').textContent()).toBe(iso('ZZ'));
      // The box stands in for an image: it is not read out as part of the card's name.
      const label = await page.locator('.location-label').textContent();
      expect(await page.getByRole('button', { name: 'Will connect to: ' + label, exact: true }).count()).toBe(1);
    });
  });
});

describe('connect toggle', () => {
  async function pressConnect(opts) {
    let out;
    await withApp(browser, opts, async ({ page, fake }) => {
      await expect.poll(async () => (await fake.calls('sync')).length).toBeGreaterThan(0);
      await expect.poll(async () => (await fake.calls('account_state')).length).toBe(1);
      if (opts.tray) {
        await fake.emit('teskal://tray-toggle');
      } else {
        await page.waitForFunction(() => !document.querySelector('.power')?.disabled);
        await page.locator('.power').click();
      }
      // Every press ends in a refusal on the error line or a connect.
      await expect
        .poll(async () => (await errorLine(page).count()) + (await fake.calls('connect')).length)
        .toBeGreaterThan(0);
      await settled(page);
      out = {
        error: (await errorLine(page).count()) ? await errorLine(page).textContent() : null,
        connect: (await fake.calls('connect')).map((c) => c.args),
        screen: await page.locator('.screen h2').first().textContent(),
      };
    });
    return out;
  }
  const loggedOut = { value: { logged_in: false, account_hint: null } };

  // Logged out, the window shows the welcome screen: the tray's toggle item is the way in.
  it.each([
    ['no directory, logged out: the relay check comes first', { sync: { value: syncResult([]) }, account_state: loggedOut }, 'Choose a location from the list.'],
    ['logged out with a relay', { account_state: loggedOut }, 'Log in first.'],
    ['no tokens left', { status: { value: status({ tokens_available: 0 }) } }, 'TESKAL is getting ready to connect. Try again in a moment.'],
    ['a relay id the pattern refuses', { sync: { value: syncResult([{ id: 'Bad_ID', country: 'de', city: 'x' }]) } }, 'Choose a location from the list.'],
  ])('refuses: %s', async (_, answers, want) => {
    const r = await pressConnect({ answers, tray: true });
    expect(r.error).toBe(want);
    expect(r.connect).toEqual([]);
  });

  it('connects with one token left, sending the relay, the choice and the local-network flag', async () => {
    const r = await pressConnect({ answers: { status: { value: status({ tokens_available: 1 }) } } });
    expect(r.error).toBe(null);
    expect(r.connect).toEqual([{ relayId: 'de-fra-1', killSwitch: 'while_connecting', allowLan: false }]);
  });

  // The start-up status never answers, so the toggle asks for one: the service's mode it carries is the choice
  // before any check, whatever runs the toggle.
  it.each([
    ['persistent', 'the round button'],
    ['off', 'the round button'],
    ['persistent', 'the tray'],
    ['off', 'the tray'],
  ])('no status known: the service runs %s, %s connects with that mode and asks nothing', async (mode, via) => {
    const answers = {
      status: { seq: [{ deferred: true }, { value: status({ kill_switch: mode }) }] },
      connect: { value: status({ state: 'connecting', kill_switch: mode }) },
    };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('.location-label').textContent()).toContain('Germany');
      await settled(page);
      if (via === 'the tray') await fake.emit('teskal://tray-toggle');
      else await page.locator('.power').click();
      await expect.poll(async () => (await fake.calls('connect')).map((c) => c.args)).toEqual([
        { relayId: 'de-fra-1', killSwitch: mode, allowLan: false },
      ]);
      expect(await fake.calls('status')).toHaveLength(2);
      expect(await page.locator('.confirm').count()).toBe(0);
      expect(await fake.calls('set_kill_switch')).toEqual([]);
    });
  });

  it('a choice the service has since raised above asks before connecting', async () => {
    const answers = { status: { value: status({ kill_switch: 'off' }) } };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await expect.poll(() => page.locator('.note span').textContent()).toBe(text('home.ks_note.off'));
      // Raised by the user, not yet sent; then the service restarts in "persistent".
      await page.locator('.tab').nth(2).click();
      await page.getByRole('radio', { name: /^While connecting/ }).click();
      await fake.emit('teskal://status', status({ kill_switch: 'persistent' }));
      await settled(page);
      await page.locator('.tab').first().click();
      await page.locator('.power').click();
      await expect.poll(() => page.locator('.screen h2').first().textContent()).toBe('Settings');
      expect(await page.locator('.confirm p').textContent()).toBe(text('ks.confirm.while_connecting'));
      await expect.poll(() => page.evaluate(() => document.activeElement.textContent)).toBe('Keep current setting');
      expect(await fake.calls('connect')).toEqual([]);
      await fake.answer('set_kill_switch', { value: status({ kill_switch: 'while_connecting' }) });
      const syncsBefore = (await fake.calls('sync')).length;
      await page.getByRole('button', { name: 'Lower protection' }).click();
      await expect.poll(async () => (await fake.calls('set_kill_switch')).map((c) => c.args)).toEqual([{ killSwitch: 'while_connecting' }]);
      await expect.poll(async () => (await fake.calls('sync')).length).toBe(syncsBefore + 1);
      await page.locator('.tab').first().click();
      await fake.answer('connect', { value: status({ state: 'connecting', kill_switch: 'while_connecting' }) });
      await page.locator('.power').click();
      await expect.poll(async () => (await fake.calls('connect')).map((c) => c.args.killSwitch)).toEqual(['while_connecting']);
      await expect.poll(() => headline(page).textContent()).toBe('Connecting…');
    });
  });

  it('a status call that fails during the toggle marks the service down', async () => {
    await withApp(browser, { answers: { status: { seq: [{ deferred: true }, { reject: 'service_unavailable' }] } } }, async ({ page, fake }) => {
      await expect.poll(async () => (await fake.calls('sync')).length).toBeGreaterThan(0);
      await page.locator('.power').click();
      await expect.poll(() => headline(page).textContent()).toBe('TESKAL isn’t running');
      expect(await errorLine(page).count()).toBe(0);
      expect(await fake.calls('connect')).toEqual([]);
    });
  });

  it.each([
    ['connecting', '.power'],
    ['connected', '.power'],
    ['blocking', 'text=Stop and disconnect'],
  ])('while %s the toggle disconnects', async (state, control) => {
    const answers = {
      status: { value: status({ state, relay_id: 'de-fra-1' }) },
      disconnect: { value: status({ state: 'idle' }) },
    };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await page.locator(control).click();
      await expect.poll(async () => (await fake.calls('disconnect')).length).toBe(1);
      await expect.poll(() => headline(page).textContent()).toBe('Not connected');
      expect(await fake.calls('connect')).toEqual([]);
    });
  });

  it('the tray toggle runs with the current state, also under the quit dialog', async () => {
    const answers = {
      connect: { value: status({ state: 'connecting' }) },
      disconnect: { value: status({ state: 'idle' }) },
    };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await expect.poll(async () => (await fake.calls('sync')).length).toBeGreaterThan(0);
      await fake.emit('teskal://tray-toggle');
      await expect.poll(async () => (await fake.calls('connect')).length).toBe(1);
      await expect.poll(() => headline(page).textContent()).toBe('Connecting…');
      await fake.emit('teskal://tray-quit');
      await page.getByRole('alertdialog').waitFor();
      await fake.emit('teskal://tray-toggle');
      await expect.poll(async () => (await fake.calls('disconnect')).length).toBe(1);
      expect(await fake.listenerCount('teskal://tray-toggle')).toBe(1);
    });
  });
});

describe('quit dialog', () => {
  const connected = { status: { value: status({ state: 'connected', relay_id: 'de-fra-1' }) }, quit_app: { value: null } };

  async function openDialog(page, fake) {
    await expect.poll(() => headline(page).textContent()).toBe('Connected');
    await fake.emit('teskal://tray-quit');
    const dialog = page.getByRole('alertdialog', { name: 'Quit TESKAL?' });
    await dialog.waitFor();
    return dialog;
  }

  it('opens over an inert window with the focus on "Disconnect and quit"', async () => {
    await withApp(browser, { answers: connected }, async ({ page, fake, screenshot }) => {
      await openDialog(page, fake);
      await expect.poll(() => page.evaluate(() => document.activeElement.textContent)).toBe('Disconnect and quit');
      expect(await page.evaluate(() => [document.querySelector('main').inert, document.querySelector('nav').inert])).toEqual([true, true]);
      await screenshot('quit-dialog');
    });
  });

  it('"Disconnect and quit" quits once the disconnect went through', async () => {
    await withApp(browser, { answers: { ...connected, disconnect: { value: status() } } }, async ({ page, fake }) => {
      const dialog = await openDialog(page, fake);
      await dialog.getByRole('button', { name: 'Disconnect and quit' }).click();
      await expect.poll(async () => (await fake.calls()).filter((c) => ['disconnect', 'quit_app'].includes(c.command)).map((c) => c.command)).toEqual([
        'disconnect',
        'quit_app',
      ]);
      expect(await page.getByRole('alertdialog').count()).toBe(0);
      expect(await headline(page).textContent()).toBe('Connected');
    });
  });

  it('a rejected disconnect keeps the dialog open with the error and does not quit', async () => {
    await withApp(browser, { answers: { ...connected, disconnect: { reject: 'service_unavailable' } } }, async ({ page, fake }) => {
      const dialog = await openDialog(page, fake);
      await dialog.getByRole('button', { name: 'Disconnect and quit' }).click();
      await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('The TESKAL service is not running.');
      expect(await fake.calls('quit_app')).toEqual([]);
      await dialog.getByRole('button', { name: 'Quit and stay connected' }).click();
      await expect.poll(async () => (await fake.calls('quit_app')).length).toBe(1);
    });
  });

  it.each([
    ['the Cancel button', (dialog) => dialog.getByRole('button', { name: 'Cancel' }).click()],
    ['Escape', (dialog) => dialog.page().keyboard.press('Escape')],
  ])('while the disconnect is pending, %s closes the dialog and the program stays', async (_, cancel) => {
    await withApp(browser, { answers: { ...connected, disconnect: { deferred: true } } }, async ({ page, fake }) => {
      const dialog = await openDialog(page, fake);
      await dialog.getByRole('button', { name: 'Disconnect and quit' }).click();
      await expect.poll(() => fake.pendingCount('disconnect')).toBe(1);
      expect(await dialog.getByRole('button', { name: 'Disconnect and quit' }).isDisabled()).toBe(true);
      await cancel(dialog);
      await expect.poll(() => page.getByRole('alertdialog').count()).toBe(0);
      expect(await page.evaluate(() => document.querySelector('main').inert)).toBe(false);
      await fake.settle('disconnect', { value: status() });
      await settled(page);
      expect(await fake.calls('quit_app')).toEqual([]);
    });
  });

  it.each([
    ['Quit and stay connected', 1],
    ['Cancel', 0],
  ])('"%s" closes the dialog without a disconnect', async (button, quits) => {
    await withApp(browser, { answers: connected }, async ({ page, fake }) => {
      const dialog = await openDialog(page, fake);
      await dialog.getByRole('button', { name: button }).click();
      await expect.poll(() => page.getByRole('alertdialog').count()).toBe(0);
      await expect.poll(async () => (await fake.calls('quit_app')).length).toBe(quits);
      expect(await fake.calls('disconnect')).toEqual([]);
      expect(await page.evaluate(() => document.querySelector('main').inert)).toBe(false);
    });
  });
});
