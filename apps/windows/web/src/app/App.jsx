import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { inShell, invoke, programVersion, subscribe } from '../bridge.js';
import { codeText, keyText, makeTranslator } from '../i18n/translator.js';
import { effectiveLocale, platformLocale, readSetting, writeSetting } from '../i18n/language.js';
import { homeKind, isActive, stateOf } from '../home/home_kind.js';
import {
  adoptServiceMode,
  kInitialKillSwitch,
  kRelayIdPattern,
  kSyncIntervalMs,
  kTokenThreshold,
  keptRelay,
  knownMode,
  needsConfirmation,
  rank,
} from './kill_switch.js';
import { kUpdateIdle, onUpdateEvent } from './update_state.js';
import { latestAnswerGate } from './latest_answer.js';
import { TitleBar } from './TitleBar.jsx';
import { TabBar } from './TabBar.jsx';
import { HomeScreen } from '../home/HomeScreen.jsx';
import { QuitDialog } from '../home/QuitDialog.jsx';
import { LocationsScreen } from '../locations/LocationsScreen.jsx';
import { SettingsScreen } from '../settings/SettingsScreen.jsx';
import { LanguageScreen } from '../settings/LanguageScreen.jsx';
import { LanguageEntry } from '../settings/LanguageEntry.jsx';
import { AccountGate, AccountTab } from '../account/AccountArea.jsx';

export function App() {
  // Texts and language.
  const [setting, setSetting] = useState(readSetting);
  const locale = effectiveLocale(setting);
  const t = useMemo(() => makeTranslator(locale), [locale]);

  // Screens.
  const [screen, setScreen] = useState('home');
  const [languageReturn, setLanguageReturn] = useState('settings');

  // The service as the page knows it.
  const [status, setStatus] = useState(null);
  const [reachable, setReachable] = useState(true);
  const [remote, setRemote] = useState(false);

  // Relays, kill switch, local network.
  const [selectedRelay, setSelectedRelay] = useState('');
  const [directory, setDirectory] = useState(null);
  const [ks, setKs] = useState(kInitialKillSwitch);
  const [allowLan, setAllowLan] = useState(false);
  const syncRunning = useRef(false);

  // Account.
  const [account, setAccount] = useState(null);
  const [reveal, setReveal] = useState(null);
  const [recoverFlow, setRecoverFlow] = useState(null);
  const [loginShown, setLoginShown] = useState(false);
  const [creating, setCreating] = useState(false);
  // Answers about the account can overlap (start-up, login, logout): one older than what is shown is dropped.
  const accountAnswers = useRef(null);
  if (accountAnswers.current === null) accountAnswers.current = latestAnswerGate();

  // The rest of the window.
  const [error, setError] = useState(null);
  const [quitOpen, setQuitOpen] = useState(false);
  const [version, setVersion] = useState('');
  const [update, setUpdate] = useState(kUpdateIdle);
  const [connectedSince, setConnectedSince] = useState(null);

  // Derived values.
  const state = stateOf(status);
  const active = isActive(state);
  const maySync = reachable && (state === 'idle' || state === 'failed' || state === 'connected');
  const revealing = reveal != null;
  const settingsLocked = active || !reachable;
  const kind = homeKind(reachable, status, remote);
  const gated = (account != null && account.logged_in === false) || revealing;
  const serviceMode = status ? knownMode(status.kill_switch) : null;
  const loggedIn = account == null ? undefined : account.logged_in === true;
  const relays = directory && Array.isArray(directory.relays) ? directory.relays : [];

  // Language effect: document language and direction, the stored setting, the desktop program's texts.
  useEffect(() => {
    const root = document.documentElement;
    const lang = platformLocale(locale);
    root.lang = lang;
    root.dir = locale === 'ar' ? 'rtl' : 'ltr';
    writeSetting(setting);
    if (inShell()) invoke('set_ui_locale', { locale: lang }).catch(() => {});
  }, [setting, locale]);

  // Start-up: events, then status and account state side by side.
  useEffect(() => {
    if (!inShell()) {
      setReachable(false);
      return undefined;
    }
    const ends = [
      subscribe('teskal://status', (s) => setStatus(s)),
      subscribe('teskal://service', (up) => {
        setReachable(up === true);
        if (up === true) setRemote(false);
      }),
      subscribe('teskal://rejected', (code) => setRemote(code === 'not_console_session')),
    ];
    invoke('status').then(setStatus, (code) => {
      setReachable(false);
      if (code === 'not_console_session') setRemote(true);
    });
    const ticket = accountTicket();
    invoke('account_state').then(
      (a) => applyAccount(ticket, a),
      () => applyAccount(ticket, null),
    );
    return () => ends.forEach((end) => end());
  }, []);

  // The program version, update offers and the tray's quit item.
  useEffect(() => {
    if (!inShell()) return undefined;
    programVersion().then(
      (v) => setVersion(typeof v === 'string' ? v : String(v ?? '')),
      () => {},
    );
    const ends = [
      subscribe('teskal://update', (p) => setUpdate((u) => onUpdateEvent(u, p))),
      subscribe('teskal://tray-quit', () => setQuitOpen(true)),
      subscribe('teskal://tray-toggle', () => toggleRef.current()),
    ];
    return () => ends.forEach((end) => end());
  }, []);

  // Connected since: from the moment this page first saw the connection.
  useEffect(() => {
    if (state === 'connected') setConnectedSince((s) => s ?? Date.now());
    else setConnectedSince(null);
  }, [state]);

  // The kill-switch choice follows the service's mode.
  useEffect(() => {
    setKs((k) => adoptServiceMode(k, serviceMode));
  }, [serviceMode]);

  function accountTicket() {
    return accountAnswers.current.ticket();
  }
  function applyAccount(ticket, state) {
    if (!accountAnswers.current.accept(ticket)) return false;
    setAccount(state ?? null);
    return true;
  }
  // A new account state from login, logout or a finished reveal.
  function onAccountChange(ticket, state) {
    if (!applyAccount(ticket, state)) return;
    if (state && state.logged_in === true) {
      setLoginShown(false);
      setScreen('home');
    }
  }
  function startRecover() {
    setError(null);
    setRecoverFlow({ step: 'email', email: '' });
  }

  // Call wrapper of the commands that answer with a status. Never rejects.
  async function callStatus(command, args) {
    setError(null);
    try {
      const s = await invoke(command, args);
      setStatus(s);
      setReachable(true);
    } catch (code) {
      if (code === 'service_unavailable') {
        setReachable(false);
      } else if (code === 'not_console_session') {
        setReachable(false);
        setRemote(true);
      } else {
        setError(() => codeText(code));
      }
    }
  }

  function showError(producer) {
    setError(() => producer);
  }

  // One sync at a time; a request while one runs is dropped.
  function runSync() {
    if (syncRunning.current || !inShell()) return;
    syncRunning.current = true;
    invoke('sync')
      .then(
        (result) => {
          const dir = result ? result.directory : null;
          setDirectory(dir ?? null);
          const list = dir && Array.isArray(dir.relays) ? dir.relays : [];
          setSelectedRelay((sel) => keptRelay(sel, list));
          if (result && typeof result.token_error === 'string' && result.token_error !== '') {
            showError(codeText(result.token_error));
          }
        },
        (code) => showError(codeText(code)),
      )
      .finally(() => {
        syncRunning.current = false;
      });
  }
  const runSyncRef = useRef(runSync);
  runSyncRef.current = runSync;

  // Schedule: at once and every ten minutes while syncing is possible, restarted by every change of that or of
  // the login.
  useEffect(() => {
    if (!maySync || !inShell()) return undefined;
    runSyncRef.current();
    const timer = setInterval(() => runSyncRef.current(), kSyncIntervalMs);
    return () => clearInterval(timer);
  }, [maySync, loggedIn]);

  // Tokens running low.
  const tokens = status ? status.tokens_available : undefined;
  useEffect(() => {
    if (maySync && loggedIn === true && status && typeof tokens === 'number' && tokens < kTokenThreshold) {
      runSyncRef.current();
    }
  }, [tokens]);

  // Kill-switch operations of the settings screen.
  function apply(mode) {
    setKs((k) => ({ ...k, localPending: true, choice: mode }));
    if (reachable && (state === 'idle' || state === 'failed') && serviceMode != null && rank(mode) < rank(serviceMode)) {
      callStatus('set_kill_switch', { killSwitch: mode }).then(() => runSyncRef.current());
    }
  }
  function choose(mode) {
    if (mode === ks.choice && ks.pending == null) return;
    if (needsConfirmation(mode, ks.choice, serviceMode)) {
      setKs({ ...ks, pending: mode });
      return;
    }
    setKs({ ...ks, pending: null, confirmed: null });
    apply(mode);
  }
  function accept() {
    const mode = ks.pending;
    if (mode == null) return;
    setKs({ ...ks, confirmed: mode, pending: null });
    apply(mode);
  }
  function cancel() {
    setKs({ ...ks, pending: null });
  }

  // Connect toggle, run by the round button, "Stop and disconnect" and the tray's toggle item.
  async function toggle() {
    if (active) {
      await callStatus('disconnect');
      return;
    }
    const before = status;
    let mode = serviceMode;
    if (mode == null && inShell()) {
      try {
        const s = await invoke('status');
        setStatus(s);
        mode = s ? knownMode(s.kill_switch) : null;
      } catch {
        setReachable(false);
        return;
      }
    }
    if (revealing) {
      showError(keyText('account.finish_first'));
      return;
    }
    if (mode != null && rank(ks.choice) < rank(mode) && ks.choice !== ks.confirmed) {
      setScreen('settings');
      setKs((k) => ({ ...k, pending: k.choice }));
      return;
    }
    if (!kRelayIdPattern.test(selectedRelay)) {
      showError(keyText('error.invalid_relay'));
      return;
    }
    if (account != null && account.logged_in === false) {
      showError(keyText('code.not_logged_in'));
      return;
    }
    if (before && before.tokens_available === 0) {
      showError(keyText('sync.tokens_low'));
      return;
    }
    await callStatus('connect', { relayId: selectedRelay, killSwitch: ks.choice, allowLan });
  }
  const toggleRef = useRef(toggle);
  toggleRef.current = toggle;

  // Quit dialog. "Disconnect and quit" leaves only once the disconnect went through, so a rejected one never
  // leaves the tunnel or the block in force with the window gone.
  const [quitBusy, setQuitBusy] = useState(false);
  const [quitError, setQuitError] = useState(null);
  function closeQuit() {
    setQuitOpen(false);
    setQuitError(null);
  }
  async function quitDisconnect() {
    setQuitBusy(true);
    setQuitError(null);
    try {
      await invoke('disconnect');
    } catch (code) {
      setQuitBusy(false);
      setQuitError(() => codeText(code));
      return;
    }
    setQuitBusy(false);
    closeQuit();
    if (inShell()) invoke('quit_app').catch(() => {});
  }
  function quitKeep() {
    closeQuit();
    if (inShell()) invoke('quit_app').catch(() => {});
  }

  // Updates.
  function checkUpdate() {
    if (!inShell()) {
      setUpdate({ kind: 'latest' });
      return;
    }
    setUpdate({ kind: 'checking' });
    invoke('update_check').then(
      (r) => setUpdate(r && typeof r.version === 'string' ? { kind: 'available', version: r.version } : { kind: 'latest' }),
      (code) => {
        setUpdate(kUpdateIdle);
        showError(codeText(code));
      },
    );
  }
  function installUpdate() {
    if (update.kind !== 'available') return;
    const v = update.version;
    setError(null);
    setUpdate({ kind: 'installing', version: v });
    invoke('update_install').catch((code) => {
      setUpdate({ kind: 'available', version: v });
      showError(codeText(code));
    });
  }

  // Screens.
  function chooseTab(tab) {
    setError(null);
    setScreen(tab);
  }
  function openLanguage() {
    if (screen !== 'language') setLanguageReturn(screen);
    setScreen('language');
  }
  function pickRelay(id) {
    setSelectedRelay(id);
    setScreen('home');
  }

  const app = {
    t,
    locale,
    setting,
    setSetting,
    status,
    state,
    active,
    reachable,
    remote,
    kind,
    maySync,
    settingsLocked,
    relays,
    selectedRelay,
    ks,
    allowLan,
    setAllowLan,
    account,
    accountTicket,
    onAccountChange,
    startRecover,
    reveal,
    setReveal,
    recoverFlow,
    setRecoverFlow,
    loginShown,
    setLoginShown,
    creating,
    setCreating,
    connectedSince,
    version,
    update,
    screen,
    setScreen,
    setError: (producer) => setError(producer ? () => producer : null),
    runSync,
    toggle,
    choose,
    accept,
    cancel,
    checkUpdate,
    installUpdate,
    openLanguage,
    pickRelay,
  };

  const languageEntry = <LanguageEntry t={t} locale={locale} onOpen={openLanguage} />;

  let content;
  if (screen === 'language') {
    content = (
      <LanguageScreen t={t} setting={setting} onSet={setSetting} onBack={() => setScreen(languageReturn)} />
    );
  } else if (gated) {
    content = <AccountGate app={app} languageEntry={languageEntry} />;
  } else if (screen === 'locations') {
    content = <LocationsScreen app={app} />;
  } else if (screen === 'settings') {
    content = <SettingsScreen app={app} />;
  } else if (screen === 'account') {
    content = <AccountTab app={app} />;
  } else {
    content = <HomeScreen app={app} languageEntry={languageEntry} />;
  }

  const highlighted =
    screen === 'language' ? (languageReturn === 'language' ? 'settings' : languageReturn) : screen;
  const showBrand = !(gated && screen === 'home' && !revealing && recoverFlow == null && !loginShown);

  return (
    <div class={'app p-' + kind}>
      <TitleBar t={t} showBrand={showBrand} />
      <main class="content" inert={quitOpen}>
        <h1 class="visually-hidden">TESKAL</h1>
        {error ? (
          <p class="error-line" role="alert">
            {error(t)}
          </p>
        ) : null}
        {content}
      </main>
      {gated ? null : (
        <TabBar
          t={t}
          current={highlighted}
          onChoose={chooseTab}
          inert={quitOpen}
          update={update}
        />
      )}
      {quitOpen ? (
        <QuitDialog
          t={t}
          busy={quitBusy}
          error={quitError}
          onDisconnect={quitDisconnect}
          onKeep={quitKeep}
          onCancel={closeQuit}
        />
      ) : null}
    </div>
  );
}
