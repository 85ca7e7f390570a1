import { createPortal } from 'preact/compat';
import { useEffect } from 'preact/hooks';
import { BrandMark } from '../app/Icon.jsx';
import { QrCode } from './QrCode.jsx';
import { recoverySheetContent } from './number_tools.js';

// While printing, the sheet is a direct child of the body (the print style sheet hides everything else); it goes
// once the print dialog closes.
export function RecoverySheet({ t, number, onDone }) {
  let content = null;
  try {
    content = recoverySheetContent(t, number);
  } catch {
    content = null;
  }
  useEffect(() => {
    if (!content) {
      onDone();
      return undefined;
    }
    const after = () => onDone();
    window.addEventListener('afterprint', after, { once: true });
    window.print();
    return () => window.removeEventListener('afterprint', after);
  }, []);
  if (!content) return null;
  return createPortal(
    <section class="recovery-sheet">
      <p class="sheet-brand">
        <BrandMark size={28} />
        <span>{content.brand}</span>
      </p>
      <h1 class="sheet-title">{content.title}</h1>
      <p class="sheet-number" dir="ltr">
        {content.number}
      </p>
      <QrCode t={t} number={number} />
      <ul>
        {content.lines.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
    </section>,
    document.body,
  );
}
