import { useEffect, useMemo, useRef } from 'preact/hooks';
import { inShell, invoke } from '../bridge.js';
import { latestAnswerGate } from '../app/latest_answer.js';
import { mergeFields, useLiveStore } from '../app/live_store.js';

const kInitialGate = { account: null, reveal: null, recoverFlow: null, loginShown: false, creating: false };

// The account as the page knows it and what the logged-out screens show: a number being revealed, the
// recover flow, the login form.
export function useAccountGate({ errorLine, onLoggedIn }) {
  const [gate, store] = useLiveStore(mergeFields, kInitialGate);
  // Answers about the account can overlap (start-up, login, logout): one older than what is shown is dropped.
  const answers = useRef(null);
  if (answers.current === null) answers.current = latestAnswerGate();
  const loggedInRef = useRef(onLoggedIn);
  loggedInRef.current = onLoggedIn;

  const actions = useMemo(() => {
    function apply(ticket, account) {
      if (!answers.current.accept(ticket)) return false;
      store.dispatch({ account: account ?? null });
      return true;
    }
    return {
      accountTicket: () => answers.current.ticket(),
      applyAccount: apply,
      // A new account state from login, logout or a finished reveal.
      onAccountChange(ticket, account) {
        if (!apply(ticket, account)) return;
        if (account && account.logged_in === true) {
          store.dispatch({ loginShown: false });
          loggedInRef.current();
        }
      },
      startRecover() {
        errorLine.clear();
        store.dispatch({ recoverFlow: { step: 'email', email: '' } });
      },
      setReveal: (reveal) => store.dispatch({ reveal }),
      setRecoverFlow: (recoverFlow) => store.dispatch({ recoverFlow }),
      setLoginShown: (loginShown) => store.dispatch({ loginShown }),
      setCreating: (creating) => store.dispatch({ creating }),
    };
  }, []);

  useEffect(() => {
    if (!inShell()) return;
    const ticket = actions.accountTicket();
    invoke('account_state').then(
      (a) => actions.applyAccount(ticket, a),
      () => actions.applyAccount(ticket, null),
    );
  }, []);

  return { ...gate, ...actions, store, ...gateOf(gate) };
}

// Logged out (known) or a number being revealed: the tabs give way to the account screens.
export function gateOf(gate) {
  const revealing = gate.reveal != null;
  return {
    revealing,
    gated: (gate.account != null && gate.account.logged_in === false) || revealing,
    loggedIn: gate.account == null ? undefined : gate.account.logged_in === true,
  };
}
