import { useEffect, useRef } from 'preact/hooks';

export function QuitDialog({ t, busy, error, onDisconnect, onKeep, onCancel }) {
  const first = useRef(null);
  useEffect(() => {
    first.current?.focus();
  }, []);
  function onKeyDown(e) {
    if (e.key === 'Escape' && !busy) onCancel();
  }
  return (
    <div class="scrim" onKeyDown={onKeyDown}>
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="quit-title"
        aria-describedby="quit-body"
      >
        <h2 id="quit-title">{t('quit.title')}</h2>
        <p id="quit-body">{t('quit.body')}</p>
        {error ? (
          <p class="error-line" role="alert">
            {error(t)}
          </p>
        ) : null}
        <div class="dialog-actions">
          <button type="button" class="primary wide" ref={first} disabled={busy} onClick={onDisconnect}>
            {t('quit.disconnect')}
          </button>
          <button type="button" class="secondary wide" disabled={busy} onClick={onKeep}>
            {t('quit.keep')}
          </button>
          <button type="button" class="ghost wide" disabled={busy} onClick={onCancel}>
            {t('quit.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}
