import { useEffect, useMemo } from 'preact/hooks';
import { inShell, invoke, subscribe } from '../bridge.js';
import { codeText } from '../i18n/translator.js';
import { mergeFields, useLiveStore } from '../app/live_store.js';

const kClosed = { open: false, busy: false, error: null, round: 0 };

// The quit dialog, opened by the tray's quit item. "Disconnect and quit" leaves only once the disconnect went
// through, so a rejected one never leaves the tunnel or the block in force with the window gone; "Cancel" stays
// usable meanwhile, and a disconnect that answers after it no longer quits.
export function useQuitDialog() {
  const [quit, store] = useLiveStore(mergeFields, kClosed);
  const actions = useMemo(() => {
    const quitApp = () => {
      if (inShell()) invoke('quit_app').catch(() => {});
    };
    // Every opening and closing starts a new round; an answer of an earlier round changes nothing.
    const close = () => store.dispatch((q) => ({ ...kClosed, round: q.round + 1 }));
    return {
      show: () => store.dispatch((q) => (q.open ? q : { ...kClosed, open: true, round: q.round + 1 })),
      close,
      async disconnect() {
        const { round } = store.get();
        store.dispatch({ busy: true, error: null });
        try {
          await invoke('disconnect');
        } catch (code) {
          if (store.get().round === round) store.dispatch({ busy: false, error: codeText(code) });
          return;
        }
        if (store.get().round !== round) return;
        close();
        quitApp();
      },
      keep() {
        close();
        quitApp();
      },
    };
  }, []);
  useEffect(() => (inShell() ? subscribe('teskal://tray-quit', actions.show) : undefined), []);
  return { ...quit, ...actions };
}
