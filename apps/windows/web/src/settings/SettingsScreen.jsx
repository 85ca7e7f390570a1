import { useEffect, useRef } from 'preact/hooks';
import { Icon } from '../app/Icon.jsx';
import { kModes } from '../app/kill_switch.js';
import { languageName } from '../i18n/language.js';
import { UpdatesCard } from './UpdatesCard.jsx';

const kRadioOrder = ['while_connecting', 'persistent', 'off'];

export function SettingsScreen({ app, onBack }) {
  const { t, ks, settingsLocked: locked } = app;
  const group = useRef(null);
  const box = useRef(null);
  const keep = useRef(null);

  // The question takes the focus unless the user is already inside it.
  useEffect(() => {
    if (ks.pending != null && box.current && !box.current.contains(document.activeElement)) keep.current?.focus();
  });

  function onRadio(mode) {
    // A mode that needs confirmation shows as checked only once it is accepted.
    for (const r of group.current.querySelectorAll('input[type=radio]')) r.checked = r.value === ks.choice;
    app.choose(mode);
  }

  return (
    <section class="screen settings">
      <div class="screen-head">
        {onBack ? (
          <button type="button" class="back" onClick={onBack}>
            <Icon name="back" size={18} />
            <span>{t('recover.back')}</span>
          </button>
        ) : null}
        <h2>{t('nav.settings')}</h2>
      </div>
      {locked ? <p class="note-line">{t('set.locked')}</p> : null}

      <fieldset class="card ks-group" disabled={locked} ref={group}>
        <legend>
          <span class="card-title">{t('set.ks.title')}</span>
          <span class="caption">{t('set.ks.body')}</span>
        </legend>
        {kRadioOrder.map((mode) => (
          <label key={mode} class={'choice' + (mode === ks.choice ? ' checked' : '')}>
            <input
              type="radio"
              name="kill-switch"
              value={mode}
              checked={mode === ks.choice}
              onChange={() => onRadio(mode)}
            />
            <span class="choice-text">
              <span class="choice-title">
                {t('ks.' + mode + '.title')}
                {mode === 'while_connecting' ? <span class="badge">{t('sub.recommended')}</span> : null}
              </span>
              <span class="caption">{t('ks.' + mode + '.desc')}</span>
            </span>
          </label>
        ))}
      </fieldset>

      {ks.pending != null && kModes.includes(ks.pending) ? (
        <div class="confirm" role="alertdialog" aria-labelledby="ks-confirm-text" ref={box}>
          <p id="ks-confirm-text">{t(ks.pending === 'off' ? 'ks.confirm.off' : 'ks.confirm.while_connecting')}</p>
          <div class="confirm-actions">
            <button type="button" class="danger" onClick={() => app.accept()}>
              {t('ks.confirm.accept')}
            </button>
            <button type="button" class="secondary" ref={keep} onClick={() => app.cancel()}>
              {t('ks.confirm.cancel')}
            </button>
          </div>
        </div>
      ) : null}

      {ks.choice === 'persistent' ? (
        <p class="warning">{t(app.kind === 'blocked' ? 'ks.persistent.blocked' : 'ks.persistent.warning')}</p>
      ) : null}

      <div class="card list-card">
        <label class="list-row">
          <span class="row-text">
            <span class="row-title">{t('set.lan.title')}</span>
            <span class="caption">{t('set.lan.body')}</span>
          </span>
          <input
            type="checkbox"
            role="switch"
            class="switch"
            checked={app.allowLan}
            disabled={locked}
            onChange={(e) => app.setAllowLan(e.currentTarget.checked)}
          />
        </label>
        <button type="button" class="list-row" onClick={() => app.openLanguage()}>
          <Icon name="globe" size={20} />
          <span class="row-text">
            <span class="row-title">{t('lang.label')}</span>
            <span class="caption">{languageName(app.locale)}</span>
          </span>
          <Icon name="chevron" size={18} />
        </button>
      </div>

      <UpdatesCard app={app} />
    </section>
  );
}
