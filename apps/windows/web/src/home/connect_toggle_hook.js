import { useEffect, useMemo } from 'preact/hooks';
import { inShell, invoke, subscribe } from '../bridge.js';
import { keyText } from '../i18n/translator.js';
import { askAboutChoice, connectNeedsQuestion, kRelayIdPattern } from '../app/kill_switch.js';
import { statusAction } from '../app/connection_hook.js';
import { serviceModeOf } from '../app/service_view.js';
import { isActive, stateOf } from './home_kind.js';

// The connect toggle, run by the round button, "Stop and disconnect" and the tray's toggle item. Every check
// reads the state as the last event left it, including the status the toggle itself had to ask for.
export function useConnectToggle({ connection, account, relays, navigation, errorLine }) {
  const toggle = useMemo(
    () => async () => {
      const service = connection.store;
      const before = service.get().status;
      if (isActive(stateOf(before))) {
        await connection.call('disconnect');
        return;
      }
      if (serviceModeOf(before) == null && inShell()) {
        try {
          service.dispatch(statusAction(await invoke('status')));
        } catch {
          service.dispatch({ type: 'unreachable' });
          return;
        }
      }
      const view = service.get();
      const gate = account.store.get();
      const relayId = relays.store.get().selectedRelay;
      if (gate.reveal != null) {
        errorLine.show(keyText('account.finish_first'));
        return;
      }
      if (connectNeedsQuestion(view.ks, serviceModeOf(view.status))) {
        navigation.show('settings');
        service.dispatch({ type: 'choice', ks: askAboutChoice(view.ks) });
        return;
      }
      if (!kRelayIdPattern.test(relayId)) {
        errorLine.show(keyText('error.invalid_relay'));
        return;
      }
      if (gate.account != null && gate.account.logged_in === false) {
        errorLine.show(keyText('code.not_logged_in'));
        return;
      }
      if (before && before.tokens_available === 0) {
        errorLine.show(keyText('sync.tokens_low'));
        return;
      }
      await connection.call('connect', { relayId, killSwitch: view.ks.choice, allowLan: view.allowLan });
    },
    [],
  );

  useEffect(() => (inShell() ? subscribe('teskal://tray-toggle', () => toggle()) : undefined), []);
  return toggle;
}
