import { useEffect, useRef } from 'preact/hooks';

export function QuitDialog({ t, busy, error, onDisconnect, onKeep, onCancel }) {
  const first = useRef(null);
  const cancel = useRef(null);
  useEffect(() => {
    first.current?.focus();
  }, []);
  // While the disconnect is pending the other two actions are disabled: the focus waits on Cancel, which stays
  // usable (it closes the dialog and the program stays open), as does Escape.
  useEffect(() => {
    if (busy) cancel.current?.focus();
  }, [busy]);
  useEffect(() => {
    const onKeyDown = (e) => {
      if (e.key === 'Escape') onCancel();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [onCancel]);
  return (
    <div class="scrim">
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
          <button type="button" class="ghost wide" ref={cancel} onClick={onCancel}>
            {t('quit.cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}
