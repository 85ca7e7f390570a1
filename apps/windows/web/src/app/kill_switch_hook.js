import { useMemo } from 'preact/hooks';
import { stateOf } from '../home/home_kind.js';
import { acceptPending, cancelPending, chooseMode, rank } from './kill_switch.js';
import { serviceModeOf } from './service_view.js';

// The settings screen's operations on the kill-switch choice and the local-network flag (runSync is stable).
export function useKillSwitch({ connection, runSync }) {
  const { store, call } = connection;
  return useMemo(() => {
    // A lowered mode goes to the service at once only where it frees a computer the service blocks; otherwise
    // it travels with the next connect.
    function sendIfLowered(mode) {
      const v = store.get();
      const serviceMode = serviceModeOf(v.status);
      const state = stateOf(v.status);
      if (v.reachable && (state === 'idle' || state === 'failed') && serviceMode != null && rank(mode) < rank(serviceMode)) {
        call('set_kill_switch', { killSwitch: mode }).then(() => runSync());
      }
    }
    function take(step) {
      store.dispatch({ type: 'choice', ks: step.ks });
      if (step.apply != null) sendIfLowered(step.apply);
    }
    return {
      choose: (mode) => take(chooseMode(store.get().ks, mode, serviceModeOf(store.get().status))),
      accept: () => take(acceptPending(store.get().ks)),
      cancel: () => store.dispatch({ type: 'choice', ks: cancelPending(store.get().ks) }),
      setAllowLan: (on) => store.dispatch({ type: 'allowLan', on }),
    };
  }, []);
}
