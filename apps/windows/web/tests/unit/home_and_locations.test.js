import { describe, expect, it } from 'vitest';
import { cityLabels, connectedTime, homeKind } from '../../src/home/home_kind.js';
import { countryGroups, searchGroups } from '../../src/locations/location_groups.js';
import { adoptServiceMode, applyMode, keptRelay, needsConfirmation } from '../../src/app/kill_switch.js';
import { kInitialServiceView, withStatus } from '../../src/app/service_view.js';

const relays = [
  { id: 'a', country: 'de', city: 'frankfurt' },
  { id: 'b', country: 'nl', city: 'amsterdam' },
  { id: 'c', country: 'de', city: 'berlin' },
  { id: 'd', country: 'nl', city: 'amsterdam' },
];

// Groups as [name, [cities]] for reading.
function view(groups) {
  return groups.map((g) => [g.name, g.items.map((i) => relays[i].city)]);
}

describe('location groups', () => {
  it('groups by country, keeps directory order inside, sorts by the localized name', () => {
    expect(view(countryGroups(relays, 'en'))).toEqual([
      ['Germany', ['frankfurt', 'berlin']],
      ['Netherlands', ['amsterdam', 'amsterdam']],
    ]);
    const ja = countryGroups(relays, 'ja').map((g) => g.name);
    expect(ja).toEqual([...ja].sort(new Intl.Collator('ja').compare));
    expect(countryGroups(relays, 'en-XA').map((g) => g.name)).toEqual(['Germany', 'Netherlands']);
  });

  it.each([
    ['', [['Germany', ['frankfurt', 'berlin']], ['Netherlands', ['amsterdam', 'amsterdam']]]],
    ['ber', [['Germany', ['berlin']]]],
    ['a', [['Germany', ['frankfurt', 'berlin']], ['Netherlands', ['amsterdam', 'amsterdam']]]],
    ['Berlin', [['Germany', ['berlin']]]],
    ['  GERMANY ', [['Germany', ['frankfurt', 'berlin']]]],
    ['de', [['Germany', ['frankfurt', 'berlin']]]],
    ['xyz', []],
  ])('query %j', (q, want) => {
    expect(view(searchGroups(countryGroups(relays, 'en'), relays, q))).toEqual(want);
  });

  it('finds German names from an English query and cities only in the case they are stored', () => {
    const stored = [{ id: 'x', country: 'fr', city: 'Paris' }];
    const fr = countryGroups(stored, 'fr');
    expect(searchGroups(fr, stored, 'france')).toHaveLength(1);
    expect(searchGroups(fr, stored, 'paris')).toHaveLength(0);
    expect(searchGroups(fr, stored, 'Paris')).toHaveLength(0);
  });

  it('numbers a city that a country holds more than once', () => {
    expect(cityLabels(relays)).toEqual(['FRANKFURT', 'AMSTERDAM 1', 'BERLIN', 'AMSTERDAM 2'].map((c) => '\u2066' + c + '\u2069'));
  });
});

describe('home kind', () => {
  const st = (state, over = {}) => ({ state, firewall_active: false, kill_switch: 'off', ...over });
  it.each([
    [false, null, true, 'remote'],
    [false, st('connected'), false, 'down'],
    [true, null, false, 'unprotected'],
    [true, st('connected'), true, 'protected'],
    [true, st('reconnecting'), false, 'connecting'],
    [true, st('blocking', { firewall_active: true }), false, 'blocking'],
    [true, st('idle', { firewall_active: true }), false, 'blocked'],
    [true, st('failed', { firewall_active: true }), false, 'blocked'],
    [true, st('failed'), false, 'failed'],
    [true, st('something new'), false, 'unprotected'],
  ])('reachable %s, status %j, remote %s: %s', (reachable, status, remote, want) => {
    expect(homeKind(reachable, status, remote)).toBe(want);
  });

  it.each([
    [0, 0, '00:00:00'],
    [5000, 0, '00:00:00'],
    [0, 3723999, '01:02:03'],
    [0, (100 * 3600 + 5) * 1000, '100:00:05'],
  ])('connected since %d, now %d: %s', (since, now, want) => {
    expect(connectedTime(since, now)).toBe(want);
  });
});

describe('kill switch', () => {
  it.each([
    ['off', 'while_connecting', null, true],
    ['while_connecting', 'while_connecting', 'persistent', true],
    ['while_connecting', 'persistent', 'while_connecting', true],
    ['persistent', 'while_connecting', 'while_connecting', false],
    ['while_connecting', 'while_connecting', null, false],
    ['off', 'off', 'off', false],
  ])('%s from choice %s with service %s needs confirmation: %s', (mode, choice, service, want) => {
    expect(needsConfirmation(mode, choice, service)).toBe(want);
  });

  it('adopts the service mode unless a newer local choice waits for the next connect', () => {
    const base = { choice: 'while_connecting', localPending: false, confirmed: null, pending: null };
    expect(adoptServiceMode(base, 'persistent').choice).toBe('persistent');
    const local = { ...base, choice: 'persistent', localPending: true };
    expect(adoptServiceMode(local, 'while_connecting')).toBe(local);
    expect(adoptServiceMode(local, 'persistent')).toEqual({ ...local, localPending: false });
  });

  it('a status takes over a changed service mode and the moment of connecting in the same step', () => {
    const st = (state, over = {}) => ({ state, firewall_active: false, ...over });
    let v = withStatus(kInitialServiceView, st('idle', { kill_switch: 'while_connecting' }), 1000);
    expect([v.ks.choice, v.connectedSince]).toEqual(['while_connecting', null]);
    // The user's own pick waits for the next connect: a status with the same mode leaves it pending, so a later
    // change of the service's mode does not override it.
    v = { ...v, ks: applyMode(v.ks, 'while_connecting') };
    v = withStatus(v, st('idle', { kill_switch: 'while_connecting', tokens_available: 3 }), 2000);
    expect(v.ks.localPending).toBe(true);
    v = withStatus(v, st('idle', { kill_switch: 'persistent' }), 3000);
    expect(v.ks.choice).toBe('while_connecting');
    v = withStatus(v, st('connected', { kill_switch: 'while_connecting' }), 5000);
    expect([v.ks, v.connectedSince]).toEqual([{ ...v.ks, choice: 'while_connecting', localPending: false }, 5000]);
    v = withStatus(v, st('connected', { kill_switch: 'while_connecting', tokens_available: 2 }), 9000);
    expect(v.connectedSince).toBe(5000);
    v = withStatus(v, st('reconnecting', { kill_switch: 'while_connecting' }), 9500);
    expect(v.connectedSince).toBe(null);
  });

  it('keeps the relay while listed, else the first, else none', () => {
    expect(keptRelay('c', relays)).toBe('c');
    expect(keptRelay('gone', relays)).toBe('a');
    expect(keptRelay('a', [])).toBe('');
    expect(keptRelay('a', undefined)).toBe('');
  });
});
