import { isolate } from '../i18n/translator.js';

export function UpdatesCard({ app }) {
  const { t, update, version } = app;
  const offered = update.kind === 'available' || update.kind === 'installing';
  return (
    <div class="card updates" aria-live="polite">
      <span class="card-title">{t('update.title')}</span>
      <span class="caption">{version ? t('update.current', { version: isolate(version) }) : t('update.title')}</span>
      {offered ? (
        <>
          <p>{t('update.available', { version: isolate(update.version) })}</p>
          {app.active ? <p class="caption">{t('update.note')}</p> : null}
          <button
            type="button"
            class="primary"
            disabled={update.kind === 'installing'}
            onClick={() => app.installUpdate()}
          >
            {t(update.kind === 'installing' ? 'update.installing' : 'update.install')}
          </button>
        </>
      ) : (
        <div class="update-line">
          <span>{update.kind === 'latest' ? t('update.latest') : ''}</span>
          <button
            type="button"
            class="link"
            disabled={update.kind === 'checking'}
            onClick={() => app.checkUpdate()}
          >
            {t(update.kind === 'checking' ? 'update.checking' : 'update.check')}
          </button>
        </div>
      )}
    </div>
  );
}
