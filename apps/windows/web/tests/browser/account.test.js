import jsQR from 'jsqr';
import { describe, expect, it } from 'vitest';
import { settled, status, useBrowser, withApp } from './support/app_page.mjs';
import { iso, text } from './support/texts.mjs';
import { kLocales } from '../../src/i18n/catalogue.js';

const browser = useBrowser();
const kNumber = '1234567812345678';
// Shown without direction marks: the element isolates it, so a copy by hand gives the number alone.
const kGrouped = '1234 5678 1234 5678';
const loggedOut = { value: { logged_in: false, account_hint: null } };
const loggedIn = { value: { logged_in: true, account_hint: '•••• 5678' } };
const errorLine = (page) => page.locator('main .error-line');
const errorText = async (page) => ((await errorLine(page).count()) ? errorLine(page).textContent() : null);

async function openAccountTab(page) {
  await page.locator('.tab').nth(3).click();
  await page.locator('.number-card').waitFor();
}

// Draws the QR code's SVG on a canvas in the page and reads the pixels back with jsQR.
async function decodeQr(page, selector) {
  const { width, height, data } = await page.evaluate(async (sel) => {
    const svg = document.querySelector(sel);
    const px = 296;
    const img = new Image();
    img.src = 'data:image/svg+xml,' + encodeURIComponent(new XMLSerializer().serializeToString(svg).replace('<svg', `<svg width="${px}" height="${px}"`));
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = px;
    canvas.height = px;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0, px, px);
    return { width: px, height: px, data: Array.from(ctx.getImageData(0, 0, px, px).data) };
  }, selector);
  return jsQR(Uint8ClampedArray.from(data), width, height)?.data ?? null;
}

describe('welcome, creation and the number reveal', () => {
  it('creates an account, reveals the number until saved, then logs in with it', async () => {
    const answers = { account_state: loggedOut, create_account: { value: kNumber }, login: loggedIn };
    await withApp(browser, { answers }, async ({ page, fake, screenshot }) => {
      await page.locator('.welcome').waitFor();
      expect(await page.locator('.title-bar .brand').count()).toBe(0);
      expect(await page.getByRole('navigation').count()).toBe(0);
      await screenshot('welcome');
      await page.getByRole('button', { name: 'Create anonymous account' }).click();
      await expect.poll(() => page.locator('.reveal .number').textContent()).toBe(kGrouped);
      expect(await page.locator('.title-bar .brand').count()).toBe(1);
      const ok = page.getByRole('button', { name: 'Continue' });
      expect(await ok.isDisabled()).toBe(true);
      // The tray's toggle refuses while the number is being revealed.
      await fake.emit('teskal://tray-toggle');
      await expect.poll(() => errorText(page)).toBe('Save your account number and finish setting up first.');
      expect(await fake.calls('connect')).toEqual([]);
      await page.getByRole('checkbox', { name: 'I saved my number' }).check();
      const syncs = (await fake.calls('sync')).length;
      await ok.click();
      await expect.poll(async () => (await fake.calls('login')).map((c) => c.args)).toEqual([{ accountNumber: kNumber }]);
      await expect.poll(() => page.locator('.headline h2').textContent()).toBe('Not connected');
      expect(await page.getByRole('navigation').count()).toBe(1);
      await expect.poll(async () => (await fake.calls('sync')).length).toBeGreaterThan(syncs);
    });
  });

  it('a failed creation shows its text and leaves the welcome screen usable', async () => {
    const answers = { account_state: loggedOut, create_account: { reject: 'network_error' } };
    await withApp(browser, { answers }, async ({ page }) => {
      await page.getByRole('button', { name: 'Create anonymous account' }).click();
      await expect.poll(() => errorText(page)).toBe('Cannot reach the TESKAL servers.');
      expect(await page.getByRole('button', { name: 'Create anonymous account' }).isEnabled()).toBe(true);
    });
  });

  it('a blocked computer shows the warning with a way to the kill switch, and back', async () => {
    const answers = { account_state: loggedOut, status: { value: status({ firewall_active: true, kill_switch: 'persistent' }) } };
    await withApp(browser, { answers }, async ({ page }) => {
      await page.locator('.welcome .warning').waitFor();
      await page.getByRole('button', { name: 'Change kill switch' }).click();
      await page.locator('.ks-group').waitFor();
      await page.getByRole('button', { name: 'Back' }).click();
      await page.locator('.welcome').waitFor();
    });
  });

  it.each([
    ['an account already logged in', { account_number: kNumber, account: { logged_in: true, account_hint: '•••• 5678' }, login_error: null }, null, 0],
    ['a login that failed', { account_number: kNumber, account: null, login_error: 'device_slots_full' }, 'All device slots are in use. Log out on another device first.', 1],
  ])('a recovered number with %s', async (_, result, error, logins) => {
    const answers = { account_state: loggedOut, recover_start: { value: null }, recover_finish: { value: result }, login: loggedIn };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await page.getByRole('button', { name: 'Lost your number? Recover by email' }).click();
      await page.getByRole('textbox', { name: 'Email address' }).fill('  me@example.org ');
      await page.getByRole('button', { name: 'Send code' }).click();
      await expect.poll(() => page.locator('.form p').first().textContent()).toBe(text('recover.sent_to', { email: iso('me@example.org') }));
      await page.getByRole('textbox', { name: '6-digit code' }).fill('12ab34 5678');
      expect(await page.getByRole('textbox', { name: '6-digit code' }).inputValue()).toBe('123456');
      await page.getByRole('button', { name: 'Get my new number' }).click();
      await expect.poll(() => page.locator('.reveal .warning').first().textContent()).toBe(text('account.recovered'));
      expect(await fake.calls('recover_finish')).toEqual([expect.objectContaining({ args: { email: 'me@example.org', code: '123456' } })]);
      if (error) await expect.poll(() => errorText(page)).toBe(error);
      else expect(await errorText(page)).toBe(null);
      await page.getByRole('checkbox').check();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.locator('.headline').waitFor();
      expect(await fake.calls('login')).toHaveLength(logins);
    });
  });
});

describe('login form', () => {
  it('sends the number exactly as typed and keeps it on a rejection', async () => {
    const answers = { account_state: loggedOut, login: { reject: 'invalid_account_number' } };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await page.getByRole('button', { name: 'I already have an account number' }).click();
      const field = page.getByRole('textbox', { name: 'Account number (16 digits)' });
      await field.fill(' 1234-5678 1234-5678');
      await page.getByRole('button', { name: 'Log in on this device' }).click();
      await expect.poll(() => errorText(page)).toBe('An account number has 16 digits.');
      expect((await fake.calls('login')).map((c) => c.args)).toEqual([{ accountNumber: ' 1234-5678 1234-5678' }]);
      expect(await field.inputValue()).toBe(' 1234-5678 1234-5678');
      await page.getByRole('button', { name: 'Back' }).click();
      await page.locator('.welcome').waitFor();
      expect(await errorLine(page).count()).toBe(0);
    });
  });

  it('an older account_state answer does not overwrite a newer login', async () => {
    const answers = { account_state: { deferred: true }, login: loggedIn };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await page.locator('.tab').nth(3).click();
      await page.getByRole('textbox', { name: 'Account number (16 digits)' }).fill(kNumber);
      await page.getByRole('button', { name: 'Log in on this device' }).click();
      await page.locator('.headline').waitFor();
      await fake.settle('account_state', loggedOut);
      await settled(page);
      expect(await page.locator('.welcome').count()).toBe(0);
      expect(await page.getByRole('navigation').count()).toBe(1);
    });
  });
});

describe('the account card', () => {
  it('shows the masked number, reveals it on demand, and forgets it when the window is hidden', async () => {
    const answers = { reveal_account_number: { value: kNumber } };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await openAccountTab(page);
      expect(await page.locator('.number-card .number').textContent()).toBe('•••• •••• •••• 4321');
      const eye = page.getByRole('button', { name: 'Show account number' });
      await eye.click();
      await expect.poll(() => page.locator('.number-card .number').textContent()).toBe(kGrouped);
      expect(await page.getByRole('button', { name: 'Hide number' }).getAttribute('aria-pressed')).toBe('true');
      await page.getByRole('button', { name: 'QR code', exact: true }).click();
      expect(await decodeQr(page, '.number-card svg.qr')).toBe('teskal-account:' + kNumber);
      expect(await fake.calls('reveal_account_number')).toHaveLength(1);

      await fake.setVisibility('hidden');
      await expect.poll(() => page.locator('.number-card .number').textContent()).toBe('•••• •••• •••• 4321');
      expect(await page.locator('.number-card svg.qr').count()).toBe(0);
      await fake.setVisibility('visible');
      await page.getByRole('button', { name: 'Show account number' }).click();
      await expect.poll(async () => (await fake.calls('reveal_account_number')).length).toBe(2);
      // Nowhere else: not in storage, the address or the console.
      const leaks = await page.evaluate((n) => [JSON.stringify({ ...localStorage }), JSON.stringify({ ...sessionStorage }), location.href].filter((s) => s.includes(n)), kNumber);
      expect(leaks).toEqual([]);
    });
  });

  it('print, hide the window while the dialog is open, close it, show, reveal: one print', async () => {
    await withApp(browser, { answers: { reveal_account_number: { value: kNumber } }, holdPrint: true }, async ({ page, fake }) => {
      await openAccountTab(page);
      await page.getByRole('button', { name: 'Print recovery sheet' }).click();
      await expect.poll(async () => (await fake.prints()).length).toBe(1);
      await fake.setVisibility('hidden');
      await settled(page);
      await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
      await fake.setVisibility('visible');
      for (const name of ['Show account number', 'Copy', 'QR code']) {
        await page.getByRole('button', { name, exact: true }).click();
        await expect.poll(async () => (await fake.calls('reveal_account_number')).length).toBe(2);
      }
      await expect.poll(() => page.locator('.number-card svg.qr').count()).toBe(1);
      await settled(page);
      expect(await fake.prints()).toHaveLength(1);
      expect(await page.locator('body > .recovery-sheet').count()).toBe(0);
    });
  });

  it('a failed reveal keeps the number masked and shows the text', async () => {
    await withApp(browser, { answers: { reveal_account_number: { reject: 'keyring_unavailable' } } }, async ({ page }) => {
      await openAccountTab(page);
      await page.getByRole('button', { name: 'Copy' }).click();
      await expect.poll(() => errorText(page)).toBe('Cannot access Windows Credential Manager.');
      expect(await page.locator('.number-card .number').textContent()).toBe('•••• •••• •••• 4321');
    });
  });

  it('logs out without a question and shows the welcome screen', async () => {
    await withApp(browser, { answers: { logout: loggedOut } }, async ({ page, fake }) => {
      await openAccountTab(page);
      const syncs = (await fake.calls('sync')).length;
      await page.getByRole('button', { name: 'Log out and free this device slot' }).click();
      await page.locator('.welcome').waitFor();
      await expect.poll(async () => (await fake.calls('sync')).length).toBeGreaterThan(syncs);
    });
  });
});

describe('clipboard', () => {
  async function copyAt(page) {
    await page.getByRole('button', { name: /^Cop/ }).click();
  }

  it('clears 120 s after the last copy when unchanged, leaves a changed clipboard alone', async () => {
    const answers = { reveal_account_number: { value: kNumber } };
    await withApp(browser, { answers, clock: true }, async ({ page, fake }) => {
      await openAccountTab(page);
      await copyAt(page);
      await expect.poll(async () => (await fake.clipboard()).text).toBe(kNumber);
      expect(await page.getByRole('button', { name: 'Copied' }).count()).toBe(1);
      await page.clock.fastForward(3000);
      await expect.poll(() => page.getByRole('button', { name: 'Copy', exact: true }).count()).toBe(1);
      await page.clock.fastForward(57000);
      await copyAt(page);
      await page.clock.fastForward(61000);
      expect((await fake.clipboard()).text).toBe(kNumber);
      await page.clock.fastForward(59000);
      await expect.poll(async () => (await fake.clipboard()).text).toBe('');

      await copyAt(page);
      await fake.setClipboard({ text: 'the user copied this' });
      await page.clock.fastForward(120000);
      await settled(page);
      expect((await fake.clipboard()).text).toBe('the user copied this');
    });
  });

  it('retries at the next focus after a failed read, and a refused write shows the text', async () => {
    const answers = { reveal_account_number: { value: kNumber } };
    await withApp(browser, { answers, clock: true }, async ({ page, fake }) => {
      await openAccountTab(page);
      await copyAt(page);
      await expect.poll(async () => (await fake.clipboard()).text).toBe(kNumber);
      await fake.setClipboard({ readFails: 1 });
      const reads = (await fake.clipboard()).reads;
      await page.clock.fastForward(120000);
      // The refused read has happened and armed its retry before the window gets the focus.
      await expect.poll(async () => (await fake.clipboard()).reads).toBe(reads + 1);
      await settled(page);
      expect((await fake.clipboard()).text).toBe(kNumber);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await expect.poll(async () => (await fake.clipboard()).text).toBe('');

      await fake.setClipboard({ writeFails: 1 });
      await copyAt(page);
      await expect.poll(() => errorText(page)).toBe('Could not copy. Select the number and copy it yourself.');
    });
  });
});

describe('number tools during a reveal', () => {
  const answers = { account_state: loggedOut, create_account: { value: kNumber } };

  // The labels of the tool buttons that wrap or overflow their button.
  const wrappedLabels = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('.tool-row > button')]
        .filter((b) => {
          const r = document.createRange();
          r.selectNodeContents(b);
          const lines = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
          const cs = getComputedStyle(b);
          const room = b.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
          return lines.size !== 1 || r.getBoundingClientRect().width > room + 0.5;
        })
        .map((b) => b.textContent),
    );
  const kLongest = kLocales.reduce((a, b) => (text('number.sheet', {}, b).length > text('number.sheet', {}, a).length ? b : a));

  it.each(['en', kLongest])('at the narrowest window every tool label fits on one line (%s)', async (tag) => {
    const opts = {
      answers: { ...answers, login: loggedIn, reveal_account_number: { value: kNumber } },
      storage: { 'teskal.lang': tag },
      viewport: { width: 420, height: 780 },
    };
    await withApp(browser, opts, async ({ page }) => {
      await page.locator('.welcome-actions button.primary').click();
      await page.locator('.reveal .number').waitFor();
      expect(await wrappedLabels(page), 'reveal').toEqual([]);
      await page.locator('.reveal .tool-row button').nth(1).click();
      await page.locator('.reveal svg.qr').waitFor();
      expect(await wrappedLabels(page), 'reveal with the QR code').toEqual([]);
      await page.locator('.reveal input[type=checkbox]').check();
      await page.locator('.reveal button.primary').click();
      await page.locator('.tab').nth(3).click();
      await page.locator('.number-card').waitFor();
      expect(await wrappedLabels(page), 'account card').toEqual([]);
    });
  });

  // The copy-failure text tells the user to select the number and copy it: what one click selects and Ctrl+C puts
  // on the real clipboard must be the number alone, which the login form then accepts.
  it.each([
    ['the reveal', { answers }, (page) => page.getByRole('button', { name: 'Create anonymous account' }).click(), '.reveal .number'],
    ['the account card', { answers: { reveal_account_number: { value: kNumber } } }, (page) => page.locator('.tab').nth(3).click().then(() => page.getByRole('button', { name: 'Show account number' }).click()), '.number-card .number'],
  ])('the number selected in %s and copied by hand logs in when pasted', async (_, opts, open, selector) => {
    await withApp(browser, opts, async ({ page }) => {
      await open(page);
      await expect.poll(() => page.locator(selector).textContent()).toContain('5678 1234');
      await page.locator(selector).click();
      expect(await page.evaluate(() => getSelection().toString())).toBe('1234 5678 1234 5678');
      await page.keyboard.press('Control+C');
    });
    await withApp(browser, { answers: { account_state: loggedOut, login: loggedIn } }, async ({ page, fake }) => {
      await page.getByRole('button', { name: 'I already have an account number' }).click();
      await page.getByRole('textbox', { name: 'Account number (16 digits)' }).click();
      await page.keyboard.press('Control+V');
      await page.getByRole('button', { name: 'Log in on this device' }).click();
      await expect.poll(async () => (await fake.calls('login')).map((c) => c.args)).toEqual([{ accountNumber: '1234 5678 1234 5678' }]);
      await page.locator('.headline').waitFor();
    });
  });

  it('the QR code decodes to the number and hides with the window', async () => {
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await page.getByRole('button', { name: 'Create anonymous account' }).click();
      await page.getByRole('button', { name: 'Show QR code' }).click();
      expect(await page.getByRole('button', { name: 'Hide QR code' }).getAttribute('aria-expanded')).toBe('true');
      expect(await page.locator('.reveal .warning').nth(1).textContent()).toBe(text('number.qr.warning'));
      expect(await page.getByRole('img', { name: 'QR code of your account number' }).getAttribute('viewBox')).toBe('0 0 37 37');
      expect(await decodeQr(page, '.reveal svg.qr')).toBe('teskal-account:' + kNumber);
      await fake.setVisibility('hidden');
      await expect.poll(() => page.locator('.reveal svg.qr').count()).toBe(0);
      expect(await page.locator('.reveal .number').textContent()).toBe(kGrouped);
    });
  });

  it('prints only the recovery sheet, which goes once the print dialog closes', async () => {
    await withApp(browser, { answers, holdPrint: true }, async ({ page, fake }) => {
      await page.getByRole('button', { name: 'Create anonymous account' }).click();
      await page.getByRole('button', { name: 'Print recovery sheet' }).click();
      await expect.poll(async () => (await fake.prints()).length).toBe(1);
      expect(await page.evaluate(() => document.querySelector('body > .recovery-sheet') !== null)).toBe(true);
      await page.emulateMedia({ media: 'print' });
      const shown = await page.evaluate(() => [...document.body.children].map((c) => [c.className || c.id, getComputedStyle(c).display]));
      expect(shown.filter(([, d]) => d !== 'none').map(([n]) => n)).toEqual(['recovery-sheet']);
      const sheet = await page.locator('.recovery-sheet').innerText();
      expect(sheet).toContain('TESKAL recovery sheet');
      expect(sheet).toContain('1234 5678 1234 5678');
      expect(sheet).toContain('Sign in at');
      expect(await decodeQr(page, '.recovery-sheet svg.qr')).toBe('teskal-account:' + kNumber);
      await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
      await expect.poll(() => page.evaluate(() => document.querySelector('.recovery-sheet'))).toBe(null);
      await page.emulateMedia({ media: 'screen' });
    });
  });
});
