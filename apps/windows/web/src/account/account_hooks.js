import { useEffect, useRef, useState } from 'preact/hooks';
import { codeText } from '../i18n/translator.js';

// A busy flag and run(action, onOk): clears the error line, awaits the action, hands the result on or shows the
// rejection's code text; busy ends in every case.
export function useBusyAction(onError) {
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  async function run(action, onOk) {
    setBusy(true);
    onError(null);
    try {
      const result = await action();
      if (onOk) onOk(result);
    } catch (code) {
      onError(codeText(code));
    } finally {
      if (alive.current) setBusy(false);
    }
  }
  return [busy, run];
}

// Calls back whenever the document becomes hidden (window hidden to the tray or minimized).
export function useWhenHidden(callback) {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    const onChange = () => {
      if (document.visibilityState === 'hidden') latest.current();
    };
    document.addEventListener('visibilitychange', onChange);
    return () => document.removeEventListener('visibilitychange', onChange);
  }, []);
}

// Copied for 3000 ms after a successful copy.
export function useCopiedFlag() {
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  function mark() {
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 3000);
  }
  return [copied, mark];
}
