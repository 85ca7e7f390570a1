import { Icon } from '../app/Icon.jsx';
import { languageName, platformLocale } from '../i18n/language.js';

export function LanguageEntry({ t, locale, onOpen }) {
  const name = languageName(locale);
  return (
    <button
      type="button"
      class="language-entry"
      aria-label={t('lang.label') + ': ' + name}
      onClick={onOpen}
    >
      <Icon name="globe" size={16} />
      <span lang={platformLocale(locale)}>{name}</span>
    </button>
  );
}
