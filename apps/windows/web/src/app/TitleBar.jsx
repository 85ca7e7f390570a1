import { inShell, invoke } from '../bridge.js';
import { BrandMark } from './Icon.jsx';

function windowCommand(command) {
  if (inShell()) invoke(command).catch(() => {});
}

// The page's own title bar: the window has no system frame.
export function TitleBar({ t, showBrand }) {
  function onMouseDown(e) {
    if (e.button !== 0 || e.target.closest('button')) return;
    windowCommand('window_drag');
  }
  return (
    <header class="title-bar" onMouseDown={onMouseDown}>
      {showBrand ? (
        <span class="brand">
          <BrandMark size={16} />
          <span class="brand-word">TESKAL</span>
        </span>
      ) : null}
      <span class="title-spacer" />
      <button
        type="button"
        class="win-button"
        aria-label={t('win.minimize')}
        title={t('win.minimize')}
        onClick={() => windowCommand('window_minimize')}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" focusable="false">
          <path d="M0 5.5h10" stroke="currentColor" stroke-width="1" />
        </svg>
      </button>
      <button
        type="button"
        class="win-button close"
        aria-label={t('win.close')}
        title={t('win.close')}
        onClick={() => windowCommand('window_hide')}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" focusable="false">
          <path d="M0.5 0.5l9 9M9.5 0.5l-9 9" stroke="currentColor" stroke-width="1" />
        </svg>
      </button>
    </header>
  );
}
