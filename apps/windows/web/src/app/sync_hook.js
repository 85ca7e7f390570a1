import { useEffect, useMemo, useRef } from 'preact/hooks';
import { inShell, invoke } from '../bridge.js';
import { codeText } from '../i18n/translator.js';
import { gateOf } from '../account/account_gate_hook.js';
import { maySyncIn } from './connection_hook.js';
import { kSyncIntervalMs, kTokenThreshold, keptRelay } from './kill_switch.js';
import { mergeFields, useLiveStore } from './live_store.js';

// The relay directory and the selected relay, kept fresh by the sync schedule.
export function useSyncSchedule({ connection, account, errorLine }) {
  const [relaysState, store] = useLiveStore(mergeFields, { directory: null, selectedRelay: '' });
  const running = useRef(false);

  const actions = useMemo(
    () => ({
      // One sync at a time; a request while one runs is dropped.
      runSync() {
        if (running.current || !inShell()) return;
        running.current = true;
        invoke('sync')
          .then(
            (result) => {
              const directory = result ? (result.directory ?? null) : null;
              const list = directory && Array.isArray(directory.relays) ? directory.relays : [];
              store.dispatch((s) => ({ directory, selectedRelay: keptRelay(s.selectedRelay, list) }));
              if (result && typeof result.token_error === 'string' && result.token_error !== '') {
                errorLine.show(codeText(result.token_error));
              }
            },
            (code) => errorLine.show(codeText(code)),
          )
          .finally(() => {
            running.current = false;
          });
      },
      select: (id) => store.dispatch({ selectedRelay: id }),
    }),
    [],
  );

  // At once and every ten minutes while syncing is possible, restarted by every change of that or of the login.
  const maySync = connection.maySync;
  const loggedIn = account.loggedIn;
  useEffect(() => {
    if (!maySync || !inShell()) return undefined;
    actions.runSync();
    const timer = setInterval(actions.runSync, kSyncIntervalMs);
    return () => clearInterval(timer);
  }, [maySync, loggedIn]);

  // Tokens running low.
  const status = connection.status;
  const tokens = status ? status.tokens_available : undefined;
  useEffect(() => {
    const view = connection.store.get();
    if (
      maySyncIn(view) &&
      gateOf(account.store.get()).loggedIn === true &&
      view.status &&
      typeof tokens === 'number' &&
      tokens < kTokenThreshold
    ) {
      actions.runSync();
    }
  }, [tokens]);

  const relays = relaysState.directory && Array.isArray(relaysState.directory.relays) ? relaysState.directory.relays : [];
  return { ...relaysState, relays, store, ...actions };
}
