import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { BrandMark, Icon } from '../app/Icon.jsx';
import { codeText } from '../i18n/translator.js';
import { SettingsScreen } from '../settings/SettingsScreen.jsx';
import { QrCode } from '../number/QrCode.jsx';
import { RecoverySheet } from '../number/RecoverySheet.jsx';
import { copyWithClearing, groupDigits, maskedAccountNumber } from '../number/number_tools.js';
import { SubscriptionPanel } from '../subscription/SubscriptionPanel.jsx';
import { RecoverFlow, RecoveryEmailPanel } from './Recovery.jsx';
import { useBusyAction, useCopiedFlag, useWhenHidden } from './account_hooks.js';

// The logged-out part of the window (and a number being revealed).
export function AccountGate({ app, languageEntry }) {
  if (app.screen === 'settings') return <SettingsScreen app={app} onBack={() => app.setScreen('home')} />;
  if (app.reveal != null || app.recoverFlow != null || app.loginShown) {
    const back = app.loginShown && app.reveal == null && app.recoverFlow == null;
    return (
      <section class="screen account">
        <div class="screen-head">
          {back ? (
            <button
              type="button"
              class="back"
              onClick={() => {
                app.setError(null);
                app.setLoginShown(false);
              }}
            >
              <Icon name="back" size={18} />
              <span>{app.t('recover.back')}</span>
            </button>
          ) : null}
          <h2>{app.t('nav.account')}</h2>
        </div>
        <AccountPanel app={app} />
      </section>
    );
  }
  return <WelcomeScreen app={app} languageEntry={languageEntry} />;
}

// The account tab.
export function AccountTab({ app }) {
  return (
    <section class="screen account">
      <h2>{app.t('nav.account')}</h2>
      <AccountPanel app={app} inTab />
    </section>
  );
}

function WelcomeScreen({ app, languageEntry }) {
  const { t } = app;
  function create() {
    app.setCreating(true);
    app.setError(null);
    invoke('create_account')
      .then(
        (number) => app.setReveal({ kind: 'created', number: String(number) }),
        (code) => app.setError(codeText(code)),
      )
      .finally(() => app.setCreating(false));
  }
  return (
    <section class="screen welcome">
      <div class="welcome-top">{languageEntry}</div>
      <div class="welcome-head">
        <BrandMark size={64} />
        <h2>{t('welcome.title')}</h2>
        <p class="lead">{t('welcome.lead')}</p>
      </div>
      <ul class="points">
        <li>
          <Icon name="id" size={22} />
          <span>
            <span class="point-title">{t('welcome.anon.title')}</span>
            <span class="caption">{t('welcome.anon.body')}</span>
          </span>
        </li>
        <li>
          <Icon name="nolog" size={22} />
          <span>
            <span class="point-title">{t('welcome.nolog.title')}</span>
            <span class="caption">{t('welcome.nolog.body')}</span>
          </span>
        </li>
      </ul>
      {app.kind === 'blocked' ? (
        <div class="warning">
          <p>{t('home.blocked.body')}</p>
          <button type="button" class="link" onClick={() => app.setScreen('settings')}>
            {t('home.blocked.action')}
          </button>
        </div>
      ) : null}
      <div class="grow" />
      <div class="welcome-actions">
        <button type="button" class="primary wide" disabled={app.creating} onClick={create}>
          {t('welcome.create')}
        </button>
        <button
          type="button"
          class="secondary wide"
          disabled={app.creating}
          onClick={() => {
            app.setError(null);
            app.setLoginShown(true);
          }}
        >
          {t('welcome.have_number')}
        </button>
        <button type="button" class="link centered" onClick={() => app.startRecover()}>
          {t('recover.link')}
        </button>
      </div>
    </section>
  );
}

function AccountPanel({ app, inTab = false }) {
  if (app.reveal != null) return <NumberReveal app={app} />;
  if (app.account && app.account.logged_in === true) return <AccountDetails app={app} inTab={inTab} />;
  if (app.recoverFlow != null) return <RecoverFlow app={app} />;
  return <LoginForm app={app} />;
}

function LoginForm({ app }) {
  const { t } = app;
  const [number, setNumber] = useState('');
  const [busy, run] = useBusyAction(app.setError);
  function login() {
    const ticket = app.accountTicket();
    run(
      () => invoke('login', { accountNumber: number }),
      (state) => {
        setNumber('');
        app.onAccountChange(ticket, state);
      },
    );
  }
  function create() {
    run(
      () => invoke('create_account'),
      (n) => app.setReveal({ kind: 'created', number: String(n) }),
    );
  }
  return (
    <fieldset class="card form" disabled={busy}>
      <legend class="card-title">{t('account.title')}</legend>
      <label class="field">
        <span>{t('account.number')}</span>
        <input
          type="text"
          dir="ltr"
          inputMode="numeric"
          autocomplete="off"
          spellcheck={false}
          value={number}
          onInput={(e) => setNumber(e.currentTarget.value)}
          onKeyDown={(e) => e.key === 'Enter' && login()}
        />
      </label>
      <button type="button" class="primary wide" onClick={login}>
        {t('account.login')}
      </button>
      <div class="form-links">
        <button type="button" class="link" onClick={create}>
          {t('account.create')}
        </button>
        <button type="button" class="link" onClick={() => app.startRecover()}>
          {t('recover.link')}
        </button>
      </div>
    </fieldset>
  );
}

function NumberReveal({ app }) {
  const { t, reveal } = app;
  const [saved, setSaved] = useState(false);
  const [busy, run] = useBusyAction(app.setError);
  const number = reveal.kind === 'created' ? reveal.number : String(reveal.result.account_number ?? '');
  useEffect(() => {
    if (reveal.kind === 'recovered' && reveal.result.login_error) app.setError(codeText(reveal.result.login_error));
  }, []);
  function done(ticket, state) {
    app.setReveal(null);
    app.onAccountChange(ticket, state);
  }
  function finish() {
    const ticket = app.accountTicket();
    if (reveal.kind === 'recovered' && reveal.result.account) {
      done(ticket, reveal.result.account);
      return;
    }
    run(
      () => invoke('login', { accountNumber: number }),
      (state) => done(ticket, state),
    );
  }
  return (
    <fieldset class="card form reveal">
      <legend class="card-title">{t('account.title')}</legend>
      <p class="warning">{t(reveal.kind === 'created' ? 'account.created' : 'account.recovered')}</p>
      <NumberTools app={app} number={number} />
      <label class="check-row">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.currentTarget.checked)} />
        <span>{t('account.saved_check')}</span>
      </label>
      <button type="button" class="primary wide" disabled={!saved || busy} onClick={finish}>
        {t('account.created.ok')}
      </button>
    </fieldset>
  );
}

function copyNumber(app, number, markCopied) {
  app.setError(null);
  copyWithClearing(number).then(markCopied, () => app.setError(codeText('copy_failed')));
}

function NumberTools({ app, number }) {
  const { t } = app;
  const [copied, markCopied] = useCopiedFlag();
  const [qrShown, setQrShown] = useState(false);
  const [printing, setPrinting] = useState(false);
  useWhenHidden(() => setQrShown(false));
  return (
    <div class="number-tools">
      {/* Isolated by its element, not by invisible characters: what a user selects and copies is the number. */}
      <p class="number" dir="ltr">
        {groupDigits(number)}
      </p>
      <div class="tool-row">
        <button type="button" class="secondary" aria-live="polite" onClick={() => copyNumber(app, number, markCopied)}>
          {t(copied ? 'number.copied' : 'number.copy')}
        </button>
        <button type="button" class="secondary" aria-expanded={qrShown} onClick={() => setQrShown(!qrShown)}>
          {t(qrShown ? 'number.qr.hide' : 'number.qr.show')}
        </button>
        <button type="button" class="secondary" onClick={() => setPrinting(true)}>
          {t('number.sheet')}
        </button>
      </div>
      <p class="caption">{t('number.sheet.hint')}</p>
      {qrShown ? (
        <>
          <p class="warning">{t('number.qr.warning')}</p>
          <QrCode t={t} number={number} />
        </>
      ) : null}
      {printing ? <RecoverySheet t={t} number={number} onDone={() => setPrinting(false)} /> : null}
    </div>
  );
}

function NumberCard({ app }) {
  const { t, account } = app;
  const [number, setNumber] = useState(null);
  const [shown, setShown] = useState(false);
  const [qrShown, setQrShown] = useState(false);
  const [printing, setPrinting] = useState(false);
  const [copied, markCopied] = useCopiedFlag();
  const [busy, run] = useBusyAction(app.setError);
  // A fetch that outlives a hide must not bring the number back.
  const generation = useRef(0);

  // The print request goes with the number: a sheet left pending would print at the next reveal.
  useWhenHidden(() => {
    generation.current++;
    setShown(false);
    setQrShown(false);
    setPrinting(false);
    setNumber(null);
  });

  function ensure(then) {
    if (number != null) {
      then(number);
      return;
    }
    const gen = generation.current;
    run(
      () => invoke('reveal_account_number'),
      (n) => {
        if (gen !== generation.current) return;
        const text = String(n);
        setNumber(text);
        then(text);
      },
    );
  }

  const visible = shown && number != null;
  return (
    <div class="card number-card">
      <span class="caption">{t('account.number.label')}</span>
      <div class="number-line">
        <span class="number" dir="ltr">
          {visible ? groupDigits(number) : maskedAccountNumber(account ? account.account_hint : null)}
        </span>
        <button
          type="button"
          class="icon-button"
          aria-pressed={shown}
          aria-label={t(shown ? 'account.hide' : 'account.show')}
          title={t(shown ? 'account.hide' : 'account.show')}
          disabled={busy}
          onClick={() => (shown ? setShown(false) : ensure(() => setShown(true)))}
        >
          <Icon name="eye" size={20} slash={shown} />
        </button>
      </div>
      <div class="tool-row equal">
        <button
          type="button"
          class="secondary"
          aria-live="polite"
          disabled={busy}
          onClick={() => ensure((n) => copyNumber(app, n, markCopied))}
        >
          {t(copied ? 'number.copied' : 'number.copy')}
        </button>
        <button
          type="button"
          class="secondary"
          aria-expanded={qrShown}
          disabled={busy}
          onClick={() => (qrShown ? setQrShown(false) : ensure(() => setQrShown(true)))}
        >
          {t('number.qr')}
        </button>
        <button type="button" class="secondary" disabled={busy} onClick={() => ensure(() => setPrinting(true))}>
          {t('number.sheet')}
        </button>
      </div>
      {qrShown && number != null ? (
        <>
          <p class="warning">{t('number.qr.warning')}</p>
          <QrCode t={t} number={number} />
        </>
      ) : null}
      {printing && number != null ? <RecoverySheet t={t} number={number} onDone={() => setPrinting(false)} /> : null}
    </div>
  );
}

function AccountDetails({ app, inTab }) {
  const { t } = app;
  const [busy, run] = useBusyAction(app.setError);
  function logout() {
    const ticket = app.accountTicket();
    run(
      () => invoke('logout'),
      (state) => app.onAccountChange(ticket, state),
    );
  }
  return (
    <>
      <NumberCard app={app} />
      {inTab ? (
        <SubscriptionPanel
          t={t}
          locale={app.locale}
          maySync={app.maySync}
          onError={app.setError}
          onActivation={() => {
            app.setError(null);
            app.runSync();
          }}
        />
      ) : null}
      <div class="card list-card">
        <RecoveryEmailPanel app={app} />
        <button type="button" class="list-row danger-row" disabled={busy} onClick={logout}>
          {t('account.logout')}
        </button>
      </div>
    </>
  );
}
