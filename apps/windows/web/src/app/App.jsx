import { useLanguage } from '../i18n/language_hook.js';
import { useAccountGate } from '../account/account_gate_hook.js';
import { useConnectToggle } from '../home/connect_toggle_hook.js';
import { useQuitDialog } from '../home/quit_dialog_hook.js';
import { useUpdates } from '../settings/updates_hook.js';
import { useConnection } from './connection_hook.js';
import { useErrorLine } from './error_line_hook.js';
import { useKillSwitch } from './kill_switch_hook.js';
import { useNavigation } from './navigation_hook.js';
import { useSyncSchedule } from './sync_hook.js';
import { TitleBar } from './TitleBar.jsx';
import { TabBar } from './TabBar.jsx';
import { HomeScreen } from '../home/HomeScreen.jsx';
import { QuitDialog } from '../home/QuitDialog.jsx';
import { LocationsScreen } from '../locations/LocationsScreen.jsx';
import { SettingsScreen } from '../settings/SettingsScreen.jsx';
import { LanguageScreen } from '../settings/LanguageScreen.jsx';
import { LanguageEntry } from '../settings/LanguageEntry.jsx';
import { AccountGate, AccountTab } from '../account/AccountArea.jsx';

// Wires the screens to the page's concerns; the order of the hooks is the order of the start-up work (the
// language first, then the service's events and status, then the account state, then the first sync).
export function App() {
  const language = useLanguage();
  const [error, errorLine] = useErrorLine();
  const navigation = useNavigation(errorLine);
  const connection = useConnection(errorLine);
  const account = useAccountGate({ errorLine, onLoggedIn: () => navigation.show('home') });
  const relays = useSyncSchedule({ connection, account, errorLine });
  const killSwitch = useKillSwitch({ connection, runSync: relays.runSync });
  const updates = useUpdates(errorLine);
  const quit = useQuitDialog();
  const toggle = useConnectToggle({ connection, account, relays, navigation, errorLine });

  const { t, locale } = language;
  const app = {
    t,
    locale,
    setting: language.setting,
    setSetting: language.setSetting,
    status: connection.status,
    state: connection.state,
    active: connection.active,
    reachable: connection.reachable,
    remote: connection.remote,
    kind: connection.kind,
    maySync: connection.maySync,
    settingsLocked: connection.settingsLocked,
    connectedSince: connection.connectedSince,
    ks: connection.ks,
    allowLan: connection.allowLan,
    setAllowLan: killSwitch.setAllowLan,
    choose: killSwitch.choose,
    accept: killSwitch.accept,
    cancel: killSwitch.cancel,
    relays: relays.relays,
    selectedRelay: relays.selectedRelay,
    runSync: relays.runSync,
    pickRelay(id) {
      relays.select(id);
      navigation.show('home');
    },
    account: account.account,
    accountTicket: account.accountTicket,
    onAccountChange: account.onAccountChange,
    startRecover: account.startRecover,
    reveal: account.reveal,
    setReveal: account.setReveal,
    recoverFlow: account.recoverFlow,
    setRecoverFlow: account.setRecoverFlow,
    loginShown: account.loginShown,
    setLoginShown: account.setLoginShown,
    creating: account.creating,
    setCreating: account.setCreating,
    version: updates.version,
    update: updates.update,
    checkUpdate: updates.checkUpdate,
    installUpdate: updates.installUpdate,
    screen: navigation.screen,
    setScreen: navigation.show,
    openLanguage: navigation.openLanguage,
    setError: errorLine.show,
    toggle,
  };

  const languageEntry = <LanguageEntry t={t} locale={locale} onOpen={navigation.openLanguage} />;
  const { screen } = navigation;

  let content;
  if (screen === 'language') {
    content = (
      <LanguageScreen t={t} setting={language.setting} onSet={language.setSetting} onBack={navigation.closeLanguage} />
    );
  } else if (account.gated) {
    content = <AccountGate app={app} languageEntry={languageEntry} />;
  } else if (screen === 'locations') {
    content = <LocationsScreen app={app} />;
  } else if (screen === 'settings') {
    content = <SettingsScreen app={app} />;
  } else if (screen === 'account') {
    content = <AccountTab app={app} />;
  } else {
    content = <HomeScreen app={app} languageEntry={languageEntry} />;
  }

  const showBrand = !(
    account.gated &&
    screen === 'home' &&
    !account.revealing &&
    account.recoverFlow == null &&
    !account.loginShown
  );

  return (
    <div class={'app p-' + connection.kind}>
      <TitleBar t={t} showBrand={showBrand} />
      <main class="content" inert={quit.open}>
        <h1 class="visually-hidden">TESKAL</h1>
        {error ? (
          <p class="error-line" role="alert">
            {error(t)}
          </p>
        ) : null}
        {content}
      </main>
      {account.gated ? null : (
        <TabBar t={t} current={navigation.highlighted} onChoose={navigation.chooseTab} inert={quit.open} update={updates.update} />
      )}
      {quit.open ? (
        <QuitDialog
          t={t}
          busy={quit.busy}
          error={quit.error}
          onDisconnect={quit.disconnect}
          onKeep={quit.keep}
          onCancel={quit.close}
        />
      ) : null}
    </div>
  );
}
