import { Icon } from '../app/Icon.jsx';
import { kLocales } from '../i18n/catalogue.js';
import { languageName, systemLocale } from '../i18n/language.js';

export function LanguageScreen({ t, setting, onSet, onBack }) {
  const sys = systemLocale();
  const rows = [
    { value: 'system', title: t('lang.follow_system'), caption: languageName(sys), lang: sys },
    ...kLocales.map((tag) => ({ value: tag, title: languageName(tag), lang: tag })),
  ];
  return (
    <section class="screen language">
      <div class="screen-head">
        <button type="button" class="back" onClick={onBack}>
          <Icon name="back" size={18} />
          <span>{t('lang.back')}</span>
        </button>
        <h2>{t('lang.label')}</h2>
      </div>
      <p class="note-line">{t('lang.note')}</p>
      <fieldset class="card list-card">
        <legend class="visually-hidden">{t('lang.label')}</legend>
        {rows.map((r) => (
          <label key={r.value} class={'list-row' + (r.value === setting ? ' checked' : '')}>
            <input
              type="radio"
              class="visually-hidden"
              name="language"
              value={r.value}
              checked={r.value === setting}
              onChange={() => onSet(r.value)}
            />
            <span class="row-text">
              {r.value === 'system' ? (
                <>
                  <span class="row-title">{r.title}</span>
                  <span class="caption" lang={r.lang} dir={r.lang === 'ar' ? 'rtl' : undefined}>
                    {r.caption}
                  </span>
                </>
              ) : (
                <span class="row-title" lang={r.lang} dir={r.lang === 'ar' ? 'rtl' : undefined}>
                  {r.title}
                </span>
              )}
            </span>
            {r.value === setting ? <Icon name="check" size={18} /> : null}
          </label>
        ))}
      </fieldset>
    </section>
  );
}
