import { useEffect, useMemo } from 'preact/hooks';
import { inShell, invoke, subscribe } from '../bridge.js';
import { codeText } from '../i18n/translator.js';
import { homeKind, isActive, stateOf } from '../home/home_kind.js';
import { useLiveStore } from './live_store.js';
import { kInitialServiceView, serviceModeOf, serviceViewReducer } from './service_view.js';

export const statusAction = (status, type = 'status') => ({ type, status, now: Date.now() });

// The service as the page knows it: the start-up call, the three service events and the call wrapper of the
// commands that answer with a status.
export function useConnection(errorLine) {
  const [view, store] = useLiveStore(serviceViewReducer, kInitialServiceView);

  useEffect(() => {
    if (!inShell()) {
      store.dispatch({ type: 'unreachable' });
      return undefined;
    }
    const ends = [
      subscribe('teskal://status', (s) => store.dispatch(statusAction(s))),
      subscribe('teskal://service', (up) => store.dispatch({ type: 'service', up })),
      subscribe('teskal://rejected', (code) => store.dispatch({ type: 'rejected', code })),
    ];
    invoke('status').then(
      (s) => store.dispatch(statusAction(s)),
      (code) => store.dispatch({ type: 'unreachable', remote: code === 'not_console_session' }),
    );
    return () => ends.forEach((end) => end());
  }, []);

  // Never rejects: a caller that chains work after it runs that work after a failure too.
  const call = useMemo(
    () => async (command, args) => {
      errorLine.clear();
      try {
        store.dispatch(statusAction(await invoke(command, args), 'answer'));
      } catch (code) {
        if (code === 'service_unavailable') store.dispatch({ type: 'unreachable' });
        else if (code === 'not_console_session') store.dispatch({ type: 'unreachable', remote: true });
        else errorLine.show(codeText(code));
      }
    },
    [],
  );

  const state = stateOf(view.status);
  const active = isActive(state);
  return {
    ...view,
    store,
    call,
    state,
    active,
    serviceMode: serviceModeOf(view.status),
    kind: homeKind(view.reachable, view.status, view.remote),
    maySync: maySyncIn(view),
    settingsLocked: active || !view.reachable,
  };
}

export function maySyncIn(view) {
  const state = stateOf(view.status);
  return view.reachable && (state === 'idle' || state === 'failed' || state === 'connected');
}
