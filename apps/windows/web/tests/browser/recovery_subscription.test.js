import { describe, expect, it } from 'vitest';
import { settled, status, useBrowser, withApp } from './support/app_page.mjs';
import { iso, text } from './support/texts.mjs';

const browser = useBrowser();
const errorLine = (page) => page.locator('main .error-line');
const errorText = async (page) => ((await errorLine(page).count()) ? errorLine(page).textContent() : null);
const kStart = new Date('2025-03-01T10:00:00Z');
const now = kStart.getTime() / 1000;
const day = 86400;
const longDate = (s) => new Intl.DateTimeFormat('en', { dateStyle: 'long' }).format(new Date(s * 1000));

async function openAccountTab(page) {
  await page.locator('.tab').nth(3).click();
  await page.locator('.number-card').waitFor();
}

describe('recovery e-mail row', () => {
  it.each([
    [{ value: { available: false, bound: false } }],
    [{ reject: 'network_error' }],
  ])('is left out when the status answers %j', async (answer) => {
    await withApp(browser, { answers: { recovery_email_status: answer } }, async ({ page, fake }) => {
      await openAccountTab(page);
      await expect.poll(async () => (await fake.calls('recovery_email_status')).length).toBe(1);
      await settled(page);
      expect(await page.locator('.recovery').count()).toBe(0);
      expect(await page.getByRole('button', { name: 'Log out and free this device slot' }).count()).toBe(1);
      expect(await errorLine(page).count()).toBe(0);
    });
  });

  it('adds, confirms and removes an address', async () => {
    const answers = {
      recovery_email_start: { value: null },
      recovery_email_confirm: { value: null },
      recovery_email_remove: { value: null },
    };
    await withApp(browser, { answers, storage: { 'teskal.lang': 'en-XA' } }, async ({ page, fake }) => {
      await page.locator('.tab').nth(3).click();
      const row = page.locator('.recovery > .list-row');
      await row.waitFor();
      expect(await row.getAttribute('aria-expanded')).toBe('false');
      await row.click();
      const send = page.locator('.recovery-body button.primary');
      const email = page.locator('.recovery-body input[type=email]');
      await email.fill('   ');
      expect(await send.isDisabled()).toBe(true);
      await email.fill('  me@example.org ');
      await send.click();
      await expect.poll(async () => (await fake.calls('recovery_email_start')).map((c) => c.args)).toEqual([
        { email: 'me@example.org', locale: 'en' },
      ]);
      await expect.poll(() => page.locator('.recovery-body p').first().textContent()).toContain(iso('me@example.org'));
      const code = page.locator('.recovery-body input.code-input');
      await code.fill('1a2b3');
      expect(await code.inputValue()).toBe('123');
      const confirm = page.locator('.recovery-body button.primary');
      expect(await confirm.isDisabled()).toBe(true);
      await code.fill('123456789');
      expect(await code.inputValue()).toBe('123456');
      await confirm.click();
      await expect.poll(() => page.locator('.recovery .notice').count()).toBe(1);
      expect((await fake.calls('recovery_email_confirm')).map((c) => c.args)).toEqual([{ code: '123456' }]);
    });
  });

  it('in English: the states, notices and the removal question', async () => {
    const answers = {
      recovery_email_status: { value: { available: true, bound: true } },
      recovery_email_remove: { value: null },
    };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await openAccountTab(page);
      const row = page.getByRole('button', { name: /^Recovery email/ });
      await row.waitFor();
      expect(await row.textContent()).toContain('On');
      await row.click();
      expect(await page.locator('.recovery-body').textContent()).toContain(text('recovery.on.body'));
      await page.getByRole('button', { name: 'Remove recovery email' }).click();
      expect(await page.getByRole('alertdialog').textContent()).toContain(text('recovery.remove.confirm'));
      await page.getByRole('button', { name: 'Keep it' }).click();
      await page.getByRole('button', { name: 'Remove recovery email' }).click();
      await page.getByRole('button', { name: 'Remove', exact: true }).click();
      await expect.poll(() => page.locator('.recovery .notice').textContent()).toBe('Recovery email removed.');
      expect(await row.textContent()).toContain('Not set up');
      expect(await fake.calls('recovery_email_remove')).toHaveLength(1);
    });
  });

  it('each rejection shows its text and keeps the state and the fields', async () => {
    const codes = [
      ['invalid_email', 'Enter a valid email address.'],
      ['rate_limited', 'Too many attempts. Wait a few minutes and try again.'],
      ['unavailable', 'This isn’t available right now. Try again later.'],
      ['network_error', 'Cannot reach the TESKAL servers.'],
      ['bad_response', 'The TESKAL servers sent an unexpected response.'],
      ['not_logged_in', 'Log in first.'],
      ['unauthorized', 'This account number isn’t recognized. Check the number, or log in again.'],
      ['keyring_unavailable', 'Cannot access Windows Credential Manager.'],
      ['http_429', 'Something went wrong. Please try again.'],
    ];
    await withApp(browser, {}, async ({ page, fake }) => {
      await openAccountTab(page);
      await page.getByRole('button', { name: /^Recovery email/ }).click();
      await page.getByRole('textbox', { name: 'Email address' }).fill('me@example.org');
      for (const [code, want] of codes) {
        await fake.answer('recovery_email_start', { reject: code });
        await page.getByRole('button', { name: 'Send code' }).click();
        await expect.poll(() => errorText(page), { message: code }).toBe(want);
        expect(await page.getByRole('textbox', { name: 'Email address' }).inputValue()).toBe('me@example.org');
      }
      await fake.answer('recovery_email_start', { value: null });
      await fake.answer('recovery_email_confirm', { reject: 'invalid_code' });
      await page.getByRole('button', { name: 'Send code' }).click();
      await expect.poll(() => errorLine(page).count()).toBe(0);
      await page.getByRole('textbox', { name: '6-digit code' }).fill('654321');
      await page.getByRole('button', { name: 'Confirm' }).click();
      await expect.poll(() => errorText(page)).toBe('That code is wrong or has expired.');
      expect(await page.getByRole('textbox', { name: '6-digit code' }).inputValue()).toBe('654321');
      await page.getByRole('button', { name: 'Use another email' }).click();
      expect(await page.getByRole('textbox', { name: 'Email address' }).inputValue()).toBe('me@example.org');
    });
  });
});

describe('recover flow', () => {
  it('a wrong code keeps the step and the digits; another address and back keep what was typed', async () => {
    const answers = {
      account_state: { value: { logged_in: false, account_hint: null } },
      recover_start: { value: null },
      recover_finish: { reject: 'invalid_code' },
    };
    await withApp(browser, { answers }, async ({ page, fake }) => {
      await page.getByRole('button', { name: 'I already have an account number' }).click();
      await page.getByRole('button', { name: 'Lost your number? Recover by email' }).click();
      await page.getByRole('textbox', { name: 'Email address' }).fill('me@example.org');
      await page.getByRole('button', { name: 'Send code' }).click();
      await page.getByRole('textbox', { name: '6-digit code' }).fill('111222');
      await page.getByRole('button', { name: 'Get my new number' }).click();
      await expect.poll(() => errorText(page)).toBe('That code is wrong or has expired.');
      expect(await page.getByRole('textbox', { name: '6-digit code' }).inputValue()).toBe('111222');
      await page.getByRole('button', { name: 'Use another email' }).click();
      expect(await page.getByRole('textbox', { name: 'Email address' }).inputValue()).toBe('me@example.org');
      await page.getByRole('button', { name: 'Back' }).last().click();
      await page.getByRole('textbox', { name: 'Account number (16 digits)' }).waitFor();
      expect(await fake.calls('recover_start')).toHaveLength(1);
    });
  });
});

describe('subscription panel', () => {
  const sub = (over = {}) => ({
    entitlement_expiry: null,
    sub_expires_at: null,
    provider: null,
    auto_renew: null,
    billing_issue: null,
    purchase_available: true,
    stripe_trial_days: null,
    device_slots: 5,
    ...over,
  });
  const stripe = (e, over = {}) => sub({ entitlement_expiry: e, sub_expires_at: e, provider: 'stripe', auto_renew: true, billing_issue: false, ...over });

  async function panel(page) {
    return page.evaluate(() => {
      const p = document.querySelector('.subscription');
      const all = (s) => [...p.querySelectorAll(s)].map((e) => e.textContent);
      const banner = p.querySelector('.banner');
      return {
        badge: p.querySelector('.sub-head .badge')?.textContent ?? null,
        muted: p.querySelector('.sub-head .badge')?.classList.contains('muted') ?? null,
        status: p.querySelector('.status-line').textContent,
        banner: banner ? banner.querySelector('strong').textContent : null,
        bannerRole: banner ? banner.getAttribute('role') : null,
        plans: p.querySelector('.plans h3')?.textContent ?? null,
        notes: all('.note-line'),
        buttons: all('button:not(.link)').concat(all('button.link').map((b) => 'link:' + b)),
        meter: p.querySelector('.meter-fill')?.style.inlineSize ?? null,
        slots: p.querySelector('.slots > span:nth-child(2)')?.textContent ?? null,
      };
    });
  }

  async function show(result, body, extra = {}) {
    await withApp(browser, { clock: kStart, ...extra, answers: { subscription: { value: result }, ...(extra.answers ?? {}) } }, async (app) => {
      await openAccountTab(app.page);
      await expect.poll(() => app.page.locator('.status-line').textContent()).not.toBe('Checking your subscription…');
      await body(app);
    });
  }

  it.each([
    ['no entitlement, purchase offered', sub(), { badge: null, status: 'No active subscription', banner: null, plans: 'Choose your plan' }],
    ['no entitlement, not offered here', sub({ purchase_available: false }), { status: 'No active subscription', plans: null, notes: ['Purchase is not available in your country or region.'] }],
    ['ended, no billing issue', sub({ entitlement_expiry: now - day }), { badge: 'Ended', muted: true, status: text('sub.winback', { date: longDate(now - day) }), banner: null, plans: 'Renew your subscription' }],
    ['paused', stripe(now - day, { billing_issue: true }), { badge: 'Ended', status: text('sub.expired', { date: longDate(now - day) }), banner: 'Your plan is paused', bannerRole: 'alert', plans: null }],
    ['payment issue', stripe(now + 10 * day, { billing_issue: true }), { badge: 'Active', muted: false, banner: 'Your payment didn’t go through', plans: null }],
    ['ending soon', stripe(now + 2 * day, { auto_renew: false }), { badge: 'Cancelled', muted: true, banner: text('ret.ending.title', { date: longDate(now + 2 * day) }), bannerRole: null }],
    ['cancelled, ending later', stripe(now + 4 * day, { auto_renew: false }), { status: text('sub.cancelled', { date: longDate(now + 4 * day) }), badge: 'Cancelled', muted: true, banner: null }],
    ['renewing', stripe(now + 20 * day), { status: text('sub.renews', { date: longDate(now + 20 * day) }), badge: 'Active', banner: null, plans: null }],
    ['renew state unknown', sub({ entitlement_expiry: now + 20 * day }), { status: text('sub.active', { date: longDate(now + 20 * day) }) }],
    ['subscription not matching the entitlement', stripe(now + 2 * day, { auto_renew: false, billing_issue: true, sub_expires_at: now + 3 * day }), { banner: null }],
    ['Apple, active', sub({ entitlement_expiry: now + 20 * day, sub_expires_at: now + 20 * day, provider: 'apple', auto_renew: true }), { notes: [text('sub.manage_store', {}).replace(/\{store.*\}\}/, 'the App Store')] }],
  ])('%s', async (_, result, want) => {
    await show(result, async ({ page }) => {
      const v = await panel(page);
      for (const [k, w] of Object.entries(want)) expect(v[k], k).toEqual(w);
    });
  });

  // Any finite number above 0 is an entitlement; one beyond the last day a date can hold shows that day.
  it.each([
    ['1e13', 1e13],
    ['2^64-1', 18446744073709551615],
  ])('an entitlement ending at %s s keeps the panel working', async (_, e) => {
    await show(stripe(e), async ({ page }) => {
      const v = await panel(page);
      expect([v.badge, v.status]).toEqual(['Active', text('sub.renews', { date: longDate(8.64e12) })]);
    });
  });

  it('Stripe buttons: manage, cancel, update payment; a store provider in a banner gives a hint instead', async () => {
    await show(stripe(now + 20 * day), async ({ page, fake }) => {
      await page.getByRole('button', { name: 'Manage subscription' }).click();
      await page.getByRole('button', { name: 'Cancel subscription' }).click();
      await expect.poll(async () => (await fake.calls('open_portal')).map((c) => c.args)).toEqual([
        { locale: 'en', flow: null },
        { locale: 'en', flow: 'cancel' },
      ]);
    });
    await show(stripe(now + 10 * day, { billing_issue: true }), async ({ page, fake }) => {
      expect((await panel(page)).buttons).not.toContain('link:Cancel subscription');
      await page.getByRole('button', { name: 'Update payment method' }).click();
      await expect.poll(async () => (await fake.calls('open_portal')).map((c) => c.args.flow)).toEqual(['update_payment']);
    });
    await show(sub({ entitlement_expiry: now - day, sub_expires_at: now - day, provider: 'telegram', billing_issue: true }), async ({ page }) => {
      const banner = page.locator('.banner');
      expect(await banner.textContent()).toContain('Bought through Telegram. Manage it there.');
      expect(await banner.locator('button.primary').count()).toBe(0);
      expect((await panel(page)).plans).toBe(null);
      await page.getByRole('button', { name: 'Choose a new plan instead' }).click();
      expect((await panel(page)).plans).toBe('Renew your subscription');
      expect(await page.getByRole('button', { name: 'Choose a new plan instead' }).count()).toBe(0);
    });
  });

  it('device slots and the meter', async () => {
    const active = (over) => sub({ entitlement_expiry: now + day, ...over });
    for (const [over, slots, meter] of [
      [{ devices_used: 2, device_slots: 5 }, '2 / 5', '40%'],
      [{ device_slots: 5 }, 'Up to 5', null],
      [{ devices_used: 1, device_slots: 0 }, '1 / 0', '100%'],
    ]) {
      await show(active(over), async ({ page }) => {
        const v = await panel(page);
        expect([v.slots, v.meter]).toEqual([slots, meter]);
      });
    }
  });

  it('plans and prices in English, with and without a trial', async () => {
    await show(sub(), async ({ page }) => {
      const plans = await page.locator('.plans').innerText();
      for (const line of ['Yearly · $59.99 per year', '$5.00 per month, billed yearly', 'Save $59.89 a year', '12 months on Monthly: $119.88', 'Monthly · $9.99 per month']) {
        expect(plans).toContain(line);
      }
      expect(await page.locator('.plans button.primary, .plans button.secondary').allTextContents()).toEqual(['Subscribe to Yearly', 'Subscribe to Monthly']);
    });
    await show(sub({ stripe_trial_days: 14 }), async ({ page }) => {
      expect(await page.locator('.plans').innerText()).toContain('Your account can start with 14 days free.');
      expect(await page.locator('.plans button.primary, .plans button.secondary').allTextContents()).toEqual(['Try free for 14 days', 'Try free for 14 days']);
    });
  });

  it('"Not now" hides the ending banner for a day, also after a restart', async () => {
    const result = stripe(now + 2 * day, { auto_renew: false });
    await show(result, async ({ page }) => {
      await page.getByRole('button', { name: 'Not now' }).click();
      expect((await panel(page)).banner).toBe(null);
      expect(await page.evaluate(() => localStorage.getItem('teskal.retention.snoozed_until'))).toBe(String(now + day));
      await page.reload();
      await openAccountTab(page);
      await expect.poll(() => page.locator('.status-line').textContent()).toContain('Cancelled');
      expect((await panel(page)).banner).toBe(null);
    });
  });

  it('a completed checkout: waits, polls every 5 s, thanks and syncs once the entitlement grows', async () => {
    let result = sub();
    const onCommand = (c) => (c === 'subscription' ? result : null);
    const answers = { subscription: { node: true }, open_checkout: { value: null } };
    await withApp(browser, { clock: kStart, answers, onCommand }, async ({ page, fake }) => {
      await openAccountTab(page);
      await expect.poll(() => page.locator('.status-line').textContent()).toBe('No active subscription');
      await page.getByRole('button', { name: 'Subscribe to Yearly' }).click();
      await expect.poll(async () => (await fake.calls('open_checkout')).map((c) => c.args)).toEqual([{ plan: 'yearly', locale: 'en' }]);
      await expect.poll(() => page.locator('.subscription > .warning').textContent()).toBe(text('sub.waiting'));
      const loads = (await fake.calls('subscription')).length;
      await page.clock.fastForward(5000);
      await expect.poll(async () => (await fake.calls('subscription')).length).toBe(loads + 1);
      const syncs = (await fake.calls('sync')).length;
      result = sub({ entitlement_expiry: now + 365 * day, provider: 'stripe' });
      await page.clock.fastForward(5000);
      await expect.poll(() => page.locator('.status-line').textContent()).toBe(text('sub.thanks', { date: longDate(now + 365 * day) }));
      await expect.poll(async () => (await fake.calls('sync')).length).toBe(syncs + 1);
      expect(await page.locator('.subscription > .warning').count()).toBe(0);
    });
  });

  it('an unfinished checkout stops waiting after 15 minutes', async () => {
    const answers = { subscription: { value: sub() }, open_checkout: { value: null } };
    await withApp(browser, { clock: kStart, answers }, async ({ page, fake }) => {
      await openAccountTab(page);
      await page.getByRole('button', { name: 'Subscribe to Monthly' }).click();
      await page.locator('.subscription > .warning').waitFor();
      for (let i = 0; i < 18; i++) await page.clock.fastForward(50000);
      await expect.poll(() => page.locator('.subscription > .warning').count()).toBe(0);
      const loads = (await fake.calls('subscription')).length;
      await page.clock.fastForward(20000);
      expect((await fake.calls('subscription')).length).toBe(loads);
    });
  });

  it('rejections of checkout, portal and legal pages show their texts; a failed load does not', async () => {
    const answers = {
      subscription: { reject: 'network_error' },
      open_checkout: { reject: 'stripe_subscription_exists' },
      open_legal: { reject: 'browser_unavailable' },
    };
    await show(null, async ({ page, fake }) => {
      expect((await panel(page)).status).toBe('Cannot reach the TESKAL servers.');
      expect(await errorLine(page).count()).toBe(0);
      await fake.answer('subscription', { value: sub() });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await expect.poll(() => page.locator('.status-line').textContent()).toBe('No active subscription');
      await page.getByRole('button', { name: 'Subscribe to Yearly' }).click();
      await expect.poll(() => errorText(page)).toBe(text('code.stripe_subscription_exists'));
      expect(await page.locator('.subscription > .warning').count()).toBe(0);
      await page.getByRole('button', { name: 'Terms of Service' }).click();
      await expect.poll(() => errorText(page)).toBe('Could not open your web browser.');
      await page.getByRole('button', { name: 'Privacy Policy' }).click();
      await expect.poll(async () => (await fake.calls('open_legal')).map((c) => c.args)).toEqual([
        { page: 'terms', locale: 'en' },
        { page: 'privacy', locale: 'en' },
      ]);
    }, { answers });
  });

  it('an older load answering last does not overwrite a newer one', async () => {
    await withApp(browser, { clock: kStart, answers: { subscription: { deferred: true } } }, async ({ page, fake }) => {
      await openAccountTab(page);
      await expect.poll(() => fake.pendingCount('subscription')).toBe(1);
      await page.getByRole('button', { name: 'Check again' }).click();
      await expect.poll(() => fake.pendingCount('subscription')).toBe(2);
      // Settle the newer call first (pending calls settle oldest first, so swap them).
      await page.evaluate(() => window.__fake.pending.subscription.reverse());
      await fake.settle('subscription', { value: sub({ entitlement_expiry: now + 20 * 86400 }) });
      await expect.poll(() => page.locator('.status-line').textContent()).toContain('Active until');
      await fake.settle('subscription', { value: sub() });
      await settled(page);
      expect(await page.locator('.status-line').textContent()).toContain('Active until');
    });
  });

  it('loads only while syncing is possible, disabled otherwise', async () => {
    const answers = { status: { value: status({ state: 'connecting' }) }, subscription: { value: sub() } };
    await withApp(browser, { clock: kStart, answers }, async ({ page, fake }) => {
      await openAccountTab(page);
      await settled(page);
      expect(await fake.calls('subscription')).toEqual([]);
      const disabled = () => page.evaluate(() => document.querySelector('fieldset.subscription').disabled);
      expect(await disabled()).toBe(true);
      await fake.emit('teskal://status', status({ state: 'connected', relay_id: 'de-fra-1' }));
      await expect.poll(() => page.locator('.status-line').textContent()).toBe('No active subscription');
      expect(await disabled()).toBe(false);
    });
  });
});
