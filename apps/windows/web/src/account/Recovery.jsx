import { useEffect, useState } from 'preact/hooks';
import { inShell, invoke } from '../bridge.js';
import { Icon } from '../app/Icon.jsx';
import { isolate } from '../i18n/translator.js';
import { platformLocale } from '../i18n/language.js';
import { useBusyAction } from './account_hooks.js';

function EmailField({ t, value, onInput }) {
  return (
    <label class="field">
      <span>{t('recovery.email')}</span>
      <input
        type="email"
        dir="ltr"
        inputMode="email"
        autocomplete="email"
        spellcheck={false}
        maxLength={254}
        value={value}
        onInput={(e) => onInput(e.currentTarget.value)}
      />
    </label>
  );
}

export function codeDigits(text) {
  return String(text).replace(/\D/g, '').slice(0, 6);
}

// No maxlength: a pasted "123 456" must keep its six digits; the handler keeps the field at six characters.
function CodeField({ t, value, onInput }) {
  return (
    <label class="field">
      <span>{t('recovery.code')}</span>
      <input
        type="text"
        class="code-input"
        dir="ltr"
        inputMode="numeric"
        autocomplete="one-time-code"
        value={value}
        onInput={(e) => {
          const digits = codeDigits(e.currentTarget.value);
          e.currentTarget.value = digits;
          onInput(digits);
        }}
      />
    </label>
  );
}

// The recovery e-mail row of the logged-in account area.
export function RecoveryEmailPanel({ app }) {
  const { t } = app;
  const locale = platformLocale(app.locale);
  const [state, setState] = useState('loading');
  const [sentTo, setSentTo] = useState('');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [notice, setNotice] = useState(null);
  const [expanded, setExpanded] = useState(false);
  const [busy, run] = useBusyAction(app.setError);

  useEffect(() => {
    if (!inShell()) return;
    invoke('recovery_email_status').then(
      (r) => setState(r && r.available === true ? (r.bound === true ? 'on' : 'off') : 'hidden'),
      () => setState('hidden'),
    );
  }, []);

  if (state === 'loading' || state === 'hidden') return null;

  // A rejection clears the notice; the state stays.
  function act(action, onOk) {
    run(
      () =>
        action().catch((code) => {
          setNotice(null);
          throw code;
        }),
      onOk,
    );
  }
  const trimmed = email.trim();

  let body;
  if (state === 'off') {
    body = (
      <>
        <p>{t('recovery.body')}</p>
        <EmailField t={t} value={email} onInput={setEmail} />
        <button
          type="button"
          class="primary"
          disabled={busy || trimmed === ''}
          onClick={() =>
            act(
              () => invoke('recovery_email_start', { email: trimmed, locale }),
              () => {
                setCode('');
                setNotice(null);
                setSentTo(trimmed);
                setState('code');
              },
            )
          }
        >
          {t('recovery.send')}
        </button>
      </>
    );
  } else if (state === 'code') {
    body = (
      <>
        <p>{t('recovery.sent_to', { email: isolate(sentTo) })}</p>
        <CodeField t={t} value={code} onInput={setCode} />
        <div class="button-row">
          <button
            type="button"
            class="primary"
            disabled={busy || code.length !== 6}
            onClick={() =>
              act(
                () => invoke('recovery_email_confirm', { code }),
                () => {
                  setEmail('');
                  setCode('');
                  setNotice('recovery.added');
                  setState('on');
                },
              )
            }
          >
            {t('recovery.confirm')}
          </button>
          <button type="button" class="secondary" disabled={busy} onClick={() => setState('off')}>
            {t('recovery.change_email')}
          </button>
        </div>
      </>
    );
  } else if (state === 'on') {
    body = (
      <>
        <p class="card-title">{t('recovery.on')}</p>
        <p>{t('recovery.on.body')}</p>
        <button type="button" class="secondary" disabled={busy} onClick={() => setState('confirm_remove')}>
          {t('recovery.remove')}
        </button>
      </>
    );
  } else {
    body = (
      <div class="confirm" role="alertdialog" aria-labelledby="recovery-remove-text">
        <p id="recovery-remove-text">{t('recovery.remove.confirm')}</p>
        <div class="confirm-actions">
          <button
            type="button"
            class="danger"
            disabled={busy}
            onClick={() =>
              act(
                () => invoke('recovery_email_remove'),
                () => {
                  setNotice('recovery.removed');
                  setState('off');
                },
              )
            }
          >
            {t('recovery.remove.accept')}
          </button>
          <button type="button" class="secondary" disabled={busy} onClick={() => setState('on')}>
            {t('recovery.remove.cancel')}
          </button>
        </div>
      </div>
    );
  }

  const on = state === 'on' || state === 'confirm_remove';
  return (
    <div class="recovery">
      <button type="button" class="list-row" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
        <span class="row-text">
          <span class="row-title">{t('recovery.title')}</span>
          <span class="caption">{t('recovery.row')}</span>
        </span>
        <span class="caption">{t(on ? 'recovery.state.on' : 'recovery.state.off')}</span>
        <Icon name="down" size={18} class={expanded ? 'turned' : undefined} />
      </button>
      {expanded ? (
        <div class="recovery-body" aria-live="polite">
          {body}
          {notice ? <p class="notice">{t(notice)}</p> : null}
        </div>
      ) : null}
    </div>
  );
}

// Recovering an account by e-mail for a logged-out user; the result goes to the number reveal.
export function RecoverFlow({ app }) {
  const { t } = app;
  const flow = app.recoverFlow;
  const locale = platformLocale(app.locale);
  const [code, setCode] = useState('');
  const [busy, run] = useBusyAction(app.setError);
  const trimmed = flow.email.trim();

  function send() {
    run(
      () => invoke('recover_start', { email: trimmed, locale }),
      () => {
        setCode('');
        app.setRecoverFlow({ step: 'code', email: flow.email });
      },
    );
  }
  function finish() {
    run(
      () => invoke('recover_finish', { email: trimmed, code }),
      (result) => {
        app.setRecoverFlow(null);
        app.setReveal({ kind: 'recovered', result: result ?? {} });
      },
    );
  }

  return (
    <fieldset class="card form" disabled={busy}>
      <legend class="card-title">{t('recover.title')}</legend>
      {flow.step === 'email' ? (
        <>
          <p>{t('recover.body')}</p>
          <EmailField t={t} value={flow.email} onInput={(v) => app.setRecoverFlow({ step: 'email', email: v })} />
          <button type="button" class="primary wide" disabled={trimmed === ''} onClick={send}>
            {t('recovery.send')}
          </button>
        </>
      ) : (
        <>
          <p>{t('recover.sent_to', { email: isolate(trimmed) })}</p>
          <CodeField t={t} value={code} onInput={setCode} />
          <button type="button" class="primary wide" disabled={code.length !== 6} onClick={finish}>
            {t('recover.finish')}
          </button>
          <button type="button" class="link" onClick={() => app.setRecoverFlow({ step: 'email', email: flow.email })}>
            {t('recovery.change_email')}
          </button>
        </>
      )}
      <button
        type="button"
        class="link"
        onClick={() => {
          app.setError(null);
          app.setRecoverFlow(null);
        }}
      >
        {t('recover.back')}
      </button>
    </fieldset>
  );
}
