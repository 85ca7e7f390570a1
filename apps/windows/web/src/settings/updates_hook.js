import { useEffect, useMemo, useState } from 'preact/hooks';
import { inShell, invoke, programVersion, subscribe } from '../bridge.js';
import { codeText } from '../i18n/translator.js';
import { useLiveStore } from '../app/live_store.js';
import { kUpdateIdle, onUpdateEvent } from '../app/update_state.js';

// The program's version, update offers from the desktop program, and the check and install commands.
export function useUpdates(errorLine) {
  const [version, setVersion] = useState('');
  const [update, store] = useLiveStore((u, next) => (typeof next === 'function' ? next(u) : next), kUpdateIdle);
  useEffect(() => {
    if (!inShell()) return undefined;
    programVersion().then(
      (v) => setVersion(typeof v === 'string' ? v : String(v ?? '')),
      () => {},
    );
    return subscribe('teskal://update', (p) => store.dispatch((u) => onUpdateEvent(u, p)));
  }, []);
  const actions = useMemo(
    () => ({
      checkUpdate() {
        if (!inShell()) {
          store.dispatch({ kind: 'latest' });
          return;
        }
        store.dispatch({ kind: 'checking' });
        invoke('update_check').then(
          (r) => store.dispatch(r && typeof r.version === 'string' ? { kind: 'available', version: r.version } : { kind: 'latest' }),
          (code) => {
            store.dispatch(kUpdateIdle);
            errorLine.show(codeText(code));
          },
        );
      },
      installUpdate() {
        const u = store.get();
        if (u.kind !== 'available') return;
        errorLine.clear();
        store.dispatch({ kind: 'installing', version: u.version });
        invoke('update_install').catch((code) => {
          store.dispatch({ kind: 'available', version: u.version });
          errorLine.show(codeText(code));
        });
      },
    }),
    [],
  );
  return { version, update, ...actions };
}
