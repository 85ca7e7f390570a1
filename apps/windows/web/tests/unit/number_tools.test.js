import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import jsQR from 'jsqr';
import {
  accountQrPayload,
  clearIfUnchanged,
  copyWithClearing,
  groupDigits,
  maskedAccountNumber,
  qrSvgPath,
  recoverySheetContent,
} from '../../src/number/number_tools.js';
import { makeTranslator } from '../../src/i18n/translator.js';

describe('display forms', () => {
  it.each([
    ['1234567812345678', '1234 5678 1234 5678'],
    ['123456781234567', '1234 5678 1234 567'],
    ['1234', '1234'],
    ['12345', '1234 5'],
  ])('groupDigits(%s)', (n, want) => {
    expect(groupDigits(n)).toBe(want);
  });

  it.each([
    ['•••• 4321', '•••• •••• •••• 4321'],
    [null, '•••• •••• •••• ••••'],
    ['••••', '•••• •••• •••• ••••'],
    ['12-34 56', '•••• •••• •••• 3456'],
  ])('maskedAccountNumber(%j)', (hint, want) => {
    expect(maskedAccountNumber(hint)).toBe(want);
  });
});

describe('QR code', () => {
  it('is a version-3 symbol at level M on a 37-module grid that decodes back to the payload', () => {
    const payload = accountQrPayload('1234567812345678');
    expect(payload).toBe('teskal-account:1234567812345678');
    const { size, path, version } = qrSvgPath(payload);
    expect([size, version]).toEqual([37, 3]);
    // Raster the path at 4 pixels a module and read it back.
    const scale = 4;
    const w = size * scale;
    const dark = new Uint8Array(size * size);
    for (const m of path.matchAll(/M(\d+) (\d+)h(\d+)v1h-(\d+)z/g)) {
      const [a, y, len] = [Number(m[1]), Number(m[2]), Number(m[3])];
      for (let x = a; x < a + len; x++) dark[y * size + x] = 1;
    }
    const rgba = new Uint8ClampedArray(w * w * 4);
    for (let py = 0; py < w; py++)
      for (let px = 0; px < w; px++) {
        const v = dark[Math.floor(py / scale) * size + Math.floor(px / scale)] ? 0 : 255;
        rgba.set([v, v, v, 255], (py * w + px) * 4);
      }
    expect(jsQR(rgba, w, w)?.data).toBe(payload);
    // The quiet zone stays light.
    for (let i = 0; i < size; i++) expect(dark[i] + dark[i * size] + dark[(size - 1) * size + i]).toBe(0);
  });

  it.each(['123456781234567', '12345678123456789', '１２３４５６７８１２３４５６７８', 'abcd567812345678', null])('refuses %j', (n) => {
    expect(() => accountQrPayload(n)).toThrow('invalid_account_number');
    expect(() => recoverySheetContent(makeTranslator('en'), n)).toThrow('invalid_account_number');
  });

  it('the sheet names the account page without scheme, isolated', () => {
    const c = recoverySheetContent(makeTranslator('en'), '1234567812345678');
    expect(c.number).toBe('1234 5678 1234 5678');
    expect(c.lines[2]).toBe('Sign in at \u2066teskal.com/account\u2069 or in any TESKAL app.');
  });
});

describe('clipboard clearing', () => {
  let board;
  let focusHandlers;
  function fakeClipboard() {
    board = { text: '', readFails: 0, writeFails: 0 };
    return {
      readText: async () => {
        if (board.readFails > 0) {
          board.readFails--;
          throw new Error('denied');
        }
        return board.text;
      },
      writeText: async (t) => {
        if (board.writeFails > 0) {
          board.writeFails--;
          throw new Error('denied');
        }
        board.text = t;
      },
    };
  }
  beforeEach(() => {
    vi.useFakeTimers();
    focusHandlers = [];
    vi.stubGlobal('window', {
      addEventListener: (type, h) => type === 'focus' && focusHandlers.push(h),
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const focus = async () => {
    const hs = focusHandlers.splice(0);
    for (const h of hs) await h();
  };

  it('clears 120 s after the last copy, unless the user changed the clipboard', async () => {
    const clip = fakeClipboard();
    await copyWithClearing('1111222233334444', clip);
    await vi.advanceTimersByTimeAsync(60000);
    await copyWithClearing('1111222233334444', clip);
    await vi.advanceTimersByTimeAsync(119000);
    expect(board.text).toBe('1111222233334444');
    await vi.advanceTimersByTimeAsync(1000);
    expect(board.text).toBe('');

    await copyWithClearing('5555666677778888', clip);
    board.text = 'something else';
    await vi.advanceTimersByTimeAsync(120000);
    expect(board.text).toBe('something else');
  });

  it('retries at the next focus after a failed read, at most five times', async () => {
    const clip = fakeClipboard();
    await copyWithClearing('1111222233334444', clip);
    board.readFails = 5;
    await vi.advanceTimersByTimeAsync(120000);
    for (let i = 0; i < 5; i++) {
      expect(board.text).toBe('1111222233334444');
      await focus();
    }
    expect(board.text).toBe('');
    board.text = '1111222233334444';
    board.readFails = 6;
    await clearIfUnchanged('1111222233334444', 0, clip);
    for (let i = 0; i < 5; i++) await focus();
    expect(focusHandlers).toHaveLength(0);
    expect(board.text).toBe('1111222233334444');
  });

  it('a failed write arms no clearing', async () => {
    const clip = fakeClipboard();
    board.writeFails = 1;
    await expect(copyWithClearing('1111222233334444', clip)).rejects.toThrow();
    board.text = '1111222233334444';
    await vi.advanceTimersByTimeAsync(130000);
    expect(board.text).toBe('1111222233334444');
  });
});
