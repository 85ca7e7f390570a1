import { isolate } from '../i18n/translator.js';
import { regionName } from '../i18n/language.js';

export const kActiveStates = ['connected', 'connecting', 'reconnecting', 'blocking'];

export function stateOf(status) {
  return status && typeof status.state === 'string' ? status.state : 'idle';
}

export function isActive(state) {
  return kActiveStates.includes(state);
}

// The display kind of the home screen; the first rule that holds wins.
export function homeKind(reachable, status, remote) {
  if (!reachable) return remote ? 'remote' : 'down';
  const state = stateOf(status);
  if (state === 'connected') return 'protected';
  if (state === 'connecting' || state === 'reconnecting') return 'connecting';
  if (state === 'blocking') return 'blocking';
  if (status && status.firewall_active === true) return 'blocked';
  if (state === 'failed') return 'failed';
  return 'unprotected';
}

export const kKindLook = {
  remote: { pill: 'pill.unprotected', icon: 'shieldX' },
  down: { pill: 'pill.unprotected', icon: 'shieldX' },
  protected: { pill: 'pill.protected', icon: 'shieldCheck' },
  connecting: { pill: 'pill.connecting', icon: 'shieldX' },
  blocking: { pill: 'pill.blocking', icon: 'lock' },
  blocked: { pill: 'pill.blocked', icon: 'lock' },
  failed: { pill: 'pill.unprotected', icon: 'shieldX' },
  unprotected: { pill: 'pill.unprotected', icon: 'shieldX' },
};

export const kTransportNames = { wg: 'WireGuard', wg_obfs: 'WireGuard', masque_h3: 'QUIC', masque_h2: 'HTTP/2' };

// hh:mm:ss of the time since the page first saw the connection; hours grow past two digits.
export function connectedTime(sinceMs, nowMs) {
  const total = Math.max(0, Math.floor((nowMs - sinceMs) / 1000));
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor(total / 60) % 60)}:${pad(total % 60)}`;
}

// City labels of a relay list, by relay index: the city in upper case, numbered in list order when the country
// holds the city more than once.
export function cityLabels(relays) {
  const counts = new Map();
  for (const r of relays) {
    const k = r.country + '\u0000' + r.city;
    counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  const seen = new Map();
  return relays.map((r) => {
    const k = r.country + '\u0000' + r.city;
    const upper = String(r.city).toUpperCase();
    if (counts.get(k) < 2) return isolate(upper);
    const n = (seen.get(k) ?? 0) + 1;
    seen.set(k, n);
    return isolate(upper + ' ' + n);
  });
}

export function cityLabel(relays, relay) {
  const i = relays.indexOf(relay);
  return i < 0 ? isolate(String(relay.city).toUpperCase()) : cityLabels(relays)[i];
}

export function relayLabel(t, locale, relays, relay, city = cityLabel(relays, relay)) {
  return t('relay.option', { country: regionName(locale, relay.country), city });
}
