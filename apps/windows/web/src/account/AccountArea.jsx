import { SettingsScreen } from '../settings/SettingsScreen.jsx';

// The logged-out part of the window.
export function AccountGate({ app }) {
  if (app.screen === 'settings') return <SettingsScreen app={app} onBack={() => app.setScreen('home')} />;
  return (
    <section class="screen account">
      <h2>{app.t('nav.account')}</h2>
    </section>
  );
}

// The account tab.
export function AccountTab({ app }) {
  return (
    <section class="screen account">
      <h2>{app.t('nav.account')}</h2>
    </section>
  );
}
