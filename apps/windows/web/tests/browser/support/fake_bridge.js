// Runs in the page before any page script (a Playwright init script): the stand-in for the shell's bridge, with
// a table of answers per command, a log of calls, a way to push events, a fake clipboard and hooks for print and
// document visibility. Node drives it through window.__fake.
export function installFakeBridge(config) {
  const fake = {
    answers: Object.assign({}, config.answers || {}),
    calls: [],
    pending: {},
    listeners: {},
    listenCalls: [],
    version: config.version === undefined ? '0.1.2' : config.version,
    clipboard: { text: config.clipboardText || '', readFails: 0, writeFails: 0, reads: 0, writes: [] },
    prints: [],
    visibility: 'visible',
  };
  window.__fake = fake;
  // The browser's own timers and frames, kept before a test's page clock replaces them.
  const native = {
    setTimeout: window.setTimeout.bind(window),
    clearTimeout: window.clearTimeout.bind(window),
    requestAnimationFrame: window.requestAnimationFrame.bind(window),
    cancelAnimationFrame: window.cancelAnimationFrame.bind(window),
  };
  window.__fakeNative = native;

  function settleSpec(spec, command, args) {
    if (spec === undefined) return Promise.resolve(null);
    if (spec && Array.isArray(spec.seq)) {
      const next = spec.seq.length > 1 ? spec.seq.shift() : spec.seq[0];
      return settleSpec(next, command, args);
    }
    if (spec && spec.deferred) {
      return new Promise((resolve, reject) => {
        (fake.pending[command] = fake.pending[command] || []).push({ args, resolve, reject });
      });
    }
    if (spec && spec.node) return window.__fakeAnswer(command, args === undefined ? null : args);
    if (spec && 'reject' in spec) return Promise.reject(spec.reject);
    if (spec && 'value' in spec) return Promise.resolve(JSON.parse(JSON.stringify(spec.value)));
    return Promise.resolve(spec);
  }

  fake.settle = (command, spec) => {
    const p = (fake.pending[command] || []).shift();
    if (!p) throw new Error('no pending call of ' + command);
    if ('reject' in spec) p.reject(spec.reject);
    else p.resolve(spec.value);
  };

  fake.emit = (event, payload) => {
    for (const h of Array.from(fake.listeners[event] || [])) h(payload);
  };

  fake.listenerCount = (event) => (fake.listeners[event] ? fake.listeners[event].size : 0);

  if (!config.noBridge) {
    window.__TESKAL_BRIDGE__ = {
      invoke(command, args) {
        fake.calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), at: Date.now() });
        return settleSpec(fake.answers[command], command, args);
      },
      listen(event, handler) {
        fake.listenCalls.push(event);
        const set = (fake.listeners[event] = fake.listeners[event] || new Set());
        const h = (payload) => handler(payload);
        set.add(h);
        return Promise.resolve(() => set.delete(h));
      },
      version() {
        return fake.version === null ? Promise.reject('no_version') : Promise.resolve(fake.version);
      },
    };
  }

  if (config.languages) {
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => config.languages.slice(), configurable: true });
    Object.defineProperty(Navigator.prototype, 'language', { get: () => config.languages[0], configurable: true });
  }

  if (config.storage !== undefined) {
    try {
      if (!sessionStorage.getItem('__fake_seeded')) {
        localStorage.clear();
        for (const [k, v] of Object.entries(config.storage)) localStorage.setItem(k, v);
        sessionStorage.setItem('__fake_seeded', '1');
      }
    } catch {
      // storage denied: the page must cope
    }
  }

  const clipboard = {
    readText() {
      fake.clipboard.reads++;
      if (fake.clipboard.readFails > 0) {
        fake.clipboard.readFails--;
        return Promise.reject(new DOMException('denied', 'NotAllowedError'));
      }
      return Promise.resolve(fake.clipboard.text);
    },
    writeText(text) {
      if (fake.clipboard.writeFails > 0) {
        fake.clipboard.writeFails--;
        return Promise.reject(new DOMException('denied', 'NotAllowedError'));
      }
      fake.clipboard.text = String(text);
      fake.clipboard.writes.push(String(text));
      return Promise.resolve();
    },
  };
  Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => clipboard, configurable: true });

  Object.defineProperty(Document.prototype, 'visibilityState', { get: () => fake.visibility, configurable: true });
  Object.defineProperty(Document.prototype, 'hidden', { get: () => fake.visibility === 'hidden', configurable: true });
  fake.setVisibility = (v) => {
    fake.visibility = v;
    document.dispatchEvent(new Event('visibilitychange'));
  };

  // The print dialog: record what the page shows to the printer, then close as the user would.
  window.print = () => {
    const sheet = document.querySelector('body > .recovery-sheet');
    fake.prints.push({ sheet: sheet ? sheet.innerText : null, bodyChildren: document.body.children.length });
    if (!config.holdPrint) native.setTimeout(() => window.dispatchEvent(new Event('afterprint')), 0);
  };
}

// Runs after the page clock is installed: the clock keeps Date, performance and every timer with a delay, so
// time moves only when the test moves it; frames and zero-delay tasks (the renderer's after-paint work) run as in
// any browser, since they are not time.
export function letFramesThrough() {
  const native = window.__fakeNative;
  const clockSetTimeout = window.setTimeout;
  const clockClearTimeout = window.clearTimeout;
  const nativeIds = new Set();
  window.requestAnimationFrame = native.requestAnimationFrame;
  window.cancelAnimationFrame = native.cancelAnimationFrame;
  window.setTimeout = (fn, delay, ...args) => {
    if (Number(delay) > 0 || typeof fn !== 'function') return clockSetTimeout(fn, delay, ...args);
    const id = native.setTimeout(() => {
      nativeIds.delete(id);
      fn(...args);
    }, 0);
    nativeIds.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    if (nativeIds.delete(id)) native.clearTimeout(id);
    else clockClearTimeout(id);
  };
}
