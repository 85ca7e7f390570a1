import { useEffect, useState } from 'preact/hooks';
import { hasKey } from '../i18n/catalogue.js';
import { isolate } from '../i18n/translator.js';
import { Icon } from '../app/Icon.jsx';
import { Flag } from './Flag.jsx';
import { connectedTime, kKindLook, kTransportNames, relayLabel } from './home_kind.js';

function reasonText(t, reason) {
  return hasKey('reason.' + reason) ? t('reason.' + reason) : t('error.generic');
}

// Re-renders every second while the connection time is shown.
function useSecondTicks(on) {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!on) return undefined;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [on]);
}

export function HomeScreen({ app, languageEntry }) {
  const { t, locale, kind, status, active, reachable, relays, ks, allowLan } = app;
  const look = kKindLook[kind];
  const isProtected = kind === 'protected';
  useSecondTicks(isProtected);

  let body;
  if (isProtected) {
    body =
      app.connectedSince != null
        ? t('home.protected.timed', { time: isolate(connectedTime(app.connectedSince, Date.now())) })
        : t('home.protected.body');
  } else if (kind === 'failed' && status && typeof status.reason === 'string' && status.reason) {
    body = reasonText(t, status.reason);
  } else {
    body = t('home.' + kind + '.body');
  }

  // The relay the card shows: the connected one while active, else the selected one.
  const relayId = active && status && status.relay_id ? status.relay_id : app.selectedRelay;
  const relay = relays.find((r) => r.id === relayId) ?? null;
  const label = relay ? relayLabel(t, locale, relays, relay) : t('relay.none');
  const caption = isProtected
    ? t('home.location.current')
    : active
      ? t('home.location.connecting')
      : t('home.location.next');
  const transport = isProtected && status ? kTransportNames[status.transport] : undefined;

  const buttonName = isProtected
    ? t('action.disconnect')
    : kind === 'connecting'
      ? t('action.cancel')
      : t('action.connect');
  const showConnectLabel = ['unprotected', 'failed', 'blocked', 'down', 'remote'].includes(kind);

  return (
    <section class={'screen home k-' + kind}>
      <div class="home-top">
        <span class="pill">
          <Icon name={look.icon} size={14} />
          <span>{t(look.pill)}</span>
        </span>
        {languageEntry}
      </div>

      <div class="ring">
        <div class="ring-outer">
          <div class="ring-spin" />
        </div>
        <div class="ring-inner">
          {kind === 'blocking' ? (
            <div class="ring-disc">
              <Icon name="retry" size={52} />
            </div>
          ) : (
            <button
              type="button"
              class="power"
              aria-label={buttonName}
              disabled={!reachable}
              onClick={() => app.toggle()}
            >
              <Icon name="power" size={isProtected ? 56 : 44} />
              {showConnectLabel ? <span class="power-label">{t('action.connect')}</span> : null}
            </button>
          )}
        </div>
      </div>

      <div class="headline" aria-live="polite" aria-atomic="true">
        <h2>{t('home.' + kind)}</h2>
        <p class={kind === 'failed' ? 'danger-text' : undefined}>{body}</p>
      </div>

      {kind === 'blocking' ? (
        <button type="button" class="secondary wide" onClick={() => app.toggle()}>
          {t('action.stop')}
        </button>
      ) : null}
      {kind === 'blocked' ? (
        <button type="button" class="secondary wide" onClick={() => app.setScreen('settings')}>
          {t('home.blocked.action')}
        </button>
      ) : null}

      <button
        type="button"
        class="card location-card"
        disabled={!reachable}
        onClick={() => app.setScreen('locations')}
      >
        <Flag code={relay ? relay.country : null} />
        <span class="location-text">
          <span class="caption">
            {caption}
            <span class="name-sep">:</span>
          </span>
          <span class="location-label">{label}</span>
        </span>
        {transport ? (
          <span class="tag" aria-hidden="true">
            {isolate(transport)}
          </span>
        ) : null}
        {!active ? (
          <span class="change" aria-hidden="true">
            {t('home.location.change')}
          </span>
        ) : null}
        <Icon name="chevron" size={18} />
      </button>

      {isProtected ? (
        <div class="tiles">
          <div class="tile">
            <span class="caption">{t('set.ks.title')}</span>
            <span class="tile-value">{t('ks.' + ks.choice + '.title')}</span>
          </div>
          <div class="tile">
            <span class="caption">{t('set.lan.title')}</span>
            <span class="tile-value">{t(allowLan ? 'details.on' : 'details.off')}</span>
          </div>
        </div>
      ) : !active && !['blocked', 'down', 'remote'].includes(kind) ? (
        <p class="card note">
          <Icon name="info" size={18} />
          <span>{t('home.ks_note.' + ks.choice)}</span>
        </p>
      ) : null}
    </section>
  );
}
