import { isolate } from '../i18n/translator.js';
import { Icon } from './Icon.jsx';

const kTabs = ['home', 'locations', 'settings', 'account'];

export function TabBar({ t, current, onChoose, inert, update }) {
  const dot = update.kind === 'available';
  return (
    <nav class="tab-bar" aria-label={t('nav.label')} inert={inert}>
      {kTabs.map((tab) => (
        <button
          type="button"
          key={tab}
          class={'tab' + (tab === current ? ' current' : '')}
          aria-current={tab === current ? 'page' : undefined}
          onClick={() => onChoose(tab)}
        >
          <Icon name={tab} size={22} />
          <span class="tab-text">{t('nav.' + tab)}</span>
          {tab === 'settings' && dot ? (
            <span
              class="update-dot"
              role="img"
              aria-label={t('update.available', { version: isolate(update.version) })}
            />
          ) : null}
        </button>
      ))}
    </nav>
  );
}
