// Opens the built page in Chromium with the fake bridge, and the handles tests drive it with.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, inject } from 'vitest';
import { kWebRoot } from './static_server.mjs';
import { installFakeBridge, letFramesThrough } from './fake_bridge.js';
import { launchChromium } from './chromium.mjs';

export const kShotDir = join(kWebRoot, 'test-output');

// One browser per test file; each test gets its own context.
export function useBrowser() {
  const handle = { browser: null };
  beforeAll(async () => {
    handle.browser = await launchChromium();
  });
  afterAll(async () => {
    await handle.browser?.close();
  });
  return handle;
}

export const kStatusIdle = {
  protocol_version: 5,
  state: 'idle',
  kill_switch: 'while_connecting',
  firewall_active: false,
  tokens_available: 20,
};

export function status(over = {}) {
  return { ...kStatusIdle, ...over };
}

export const kRelays = [
  { id: 'de-fra-1', country: 'de', city: 'frankfurt' },
  { id: 'nl-ams-1', country: 'nl', city: 'amsterdam' },
  { id: 'de-ber-1', country: 'de', city: 'berlin' },
  { id: 'nl-ams-2', country: 'nl', city: 'amsterdam' },
];

export function syncResult(relays = kRelays, over = {}) {
  return { directory: { serial: 1, relays }, tokens_available: 20, token_error: null, wg_error: null, ...over };
}

// Answers of a logged-in, idle, reachable desktop program.
export function defaultAnswers() {
  return {
    status: { value: status() },
    account_state: { value: { logged_in: true, account_hint: '•••• 4321' } },
    sync: { value: syncResult() },
    set_ui_locale: { value: null },
    window_drag: { value: null },
    window_minimize: { value: null },
    window_hide: { value: null },
    recovery_email_status: { value: { available: true, bound: false } },
    subscription: { value: null },
  };
}

// Where every page's clock stands when it opens. The clock stays there until the test moves it (page.clock.
// fastForward, runFor), so nothing depends on how fast the machine is.
export const kClockStart = new Date('2025-03-01T10:00:00Z');

export async function openApp(browser, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 420, height: 780 },
    locale: opts.locale ?? 'en-US',
    colorScheme: opts.colorScheme ?? 'light',
    reducedMotion: opts.reducedMotion ?? 'no-preference',
    forcedColors: opts.forcedColors ?? 'none',
  });
  // Only a limit for a step that never ends; a busy machine still passes well within it.
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const answers = { ...defaultAnswers(), ...(opts.answers ?? {}) };
  if (opts.onCommand) await page.exposeFunction('__fakeAnswer', (c, a) => opts.onCommand(c, a));
  await page.addInitScript(installFakeBridge, {
    answers,
    version: opts.version,
    storage: opts.storage,
    languages: opts.languages,
    noBridge: opts.noBridge ?? false,
    holdPrint: opts.holdPrint ?? false,
  });
  const start = opts.clock instanceof Date ? opts.clock : kClockStart;
  await page.clock.install({ time: new Date(start.getTime() - 86400000) });
  await page.clock.pauseAt(start);
  await page.addInitScript(letFramesThrough);
  await page.goto(inject('baseUrl') + '/index.html');
  await page.locator('.app').waitFor();

  const fake = {
    calls: (command) =>
      page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.command === c), command ?? null),
    emit: (event, payload = null) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    answer: (command, spec) => page.evaluate(([c, s]) => (window.__fake.answers[c] = s), [command, spec]),
    settle: (command, spec) => page.evaluate(([c, s]) => window.__fake.settle(c, s), [command, spec]),
    pendingCount: (command) => page.evaluate((c) => (window.__fake.pending[c] || []).length, command),
    listenerCount: (event) => page.evaluate((e) => window.__fake.listenerCount(e), event),
    clipboard: () => page.evaluate(() => window.__fake.clipboard),
    setClipboard: (patch) => page.evaluate((p) => Object.assign(window.__fake.clipboard, p), patch),
    setVisibility: (v) => page.evaluate((x) => window.__fake.setVisibility(x), v),
    prints: () => page.evaluate(() => window.__fake.prints),
  };

  async function close() {
    await context.close();
    if (errors.length) throw new Error('page errors: ' + errors.map((e) => e.message).join('; '));
  }

  async function screenshot(name) {
    mkdirSync(kShotDir, { recursive: true });
    await page.screenshot({ path: join(kShotDir, name + '.png') });
  }

  return { page, context, fake, errors, close, screenshot };
}

// Waits until the page has drawn a few frames: renders, their effects and what those effects called have all
// run. It waits for the page's own progress, not for an amount of time.
export function settled(page, frames = 4) {
  return page.evaluate(
    (n) =>
      new Promise((ok) => {
        const step = (left) => (left === 0 ? setTimeout(ok, 0) : requestAnimationFrame(() => step(left - 1)));
        step(n);
      }),
    frames,
  );
}

// Runs body against a freshly opened page and always closes it.
export async function withApp(handle, opts, body) {
  const app = await openApp(handle.browser, opts);
  try {
    await body(app);
  } finally {
    await app.close();
  }
}
