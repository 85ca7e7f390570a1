import { encode } from 'uqr';
import { isolate } from '../i18n/translator.js';

export const kClearDelayMs = 120000;
export const kClearRetries = 5;
export const kQrPrefix = 'teskal-account:';
export const kQrBorder = 4;
// The maker's account page as the recovery sheet writes it: host and path, no scheme.
export const kAccountPage = 'teskal.com/account';

// Four groups of four digits for reading.
export function groupDigits(text) {
  return String(text).replace(/(\d{4})(?=\d)/g, '$1 ');
}

export function maskedAccountNumber(hint) {
  const digits = typeof hint === 'string' ? hint.replace(/\D/g, '') : '';
  return '•••• •••• •••• ' + (digits.length ? digits.slice(-4) : '••••');
}

// Clipboard with clearing: one module-wide timer; focus retries an earlier copy left behind stay armed.
let clearTimer = null;

export async function copyWithClearing(text, clipboard = navigator.clipboard) {
  await clipboard.writeText(text);
  if (clearTimer !== null) clearTimeout(clearTimer);
  clearTimer = setTimeout(() => {
    clearTimer = null;
    clearIfUnchanged(text, 0, clipboard);
  }, kClearDelayMs);
}

// Empties the clipboard when it still holds the copied text; a failed read or write tries again at the next
// focus of the window, at most five times.
export async function clearIfUnchanged(text, attempt, clipboard = navigator.clipboard) {
  try {
    const now = await clipboard.readText();
    if (now === text) await clipboard.writeText('');
  } catch {
    if (attempt < kClearRetries) {
      window.addEventListener('focus', () => clearIfUnchanged(text, attempt + 1, clipboard), { once: true });
    }
  }
}

export function accountQrPayload(number) {
  if (typeof number !== 'string' || !/^[0-9]{16}$/.test(number)) throw new Error('invalid_account_number');
  return kQrPrefix + number;
}

// The symbol's size with its quiet zone, and one path of one-module-high bars over each run of dark modules.
export function qrSvgPath(payload) {
  const bytes = Array.from(new TextEncoder().encode(payload));
  const qr = encode(bytes, { ecc: 'M', boostEcc: false, border: kQrBorder });
  let d = '';
  qr.data.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      if (!row[x]) {
        x++;
        continue;
      }
      const a = x;
      while (x < row.length && row[x]) x++;
      d += `M${a} ${y}h${x - a}v1h${-(x - a)}z`;
    }
  });
  return { size: qr.size, path: d, version: qr.version };
}

export function recoverySheetContent(t, number) {
  accountQrPayload(number);
  return {
    brand: 'TESKAL',
    title: t('sheet.title'),
    number: groupDigits(number),
    lines: [t('sheet.private'), t('sheet.anyone'), t('sheet.sign_in', { url: isolate(kAccountPage) })],
  };
}
