import { describe, expect, it } from 'vitest';
import {
  bannerActions,
  checkoutActivated,
  entitlementKind,
  formatDate,
  formatPrice,
  readSnooze,
  retentionKind,
  showCancelLink,
  trialDays,
  yearlyComparison,
} from '../../src/subscription/subscription_rules.js';

const now = 1_800_000_000;

describe('entitlement and checkout', () => {
  it.each([
    [undefined, 'none'],
    [0, 'none'],
    [-5, 'none'],
    [Number.NaN, 'none'],
    ['1900000000', 'none'],
    [now + 0.5, 'active'],
    [now, 'expired'],
    [now - 1, 'expired'],
  ])('expiry %j is %s', (e, want) => {
    expect(entitlementKind(e, now)).toBe(want);
  });

  it('compares the plans: 500 a month, 11988 for twelve months, 5989 saved', () => {
    expect(yearlyComparison(5999, 999)).toEqual({ perMonth: 500, twelve: 11988, saving: 5989 });
    expect(yearlyComparison(12000, 999).saving).toBe(0);
    expect(formatPrice('en', 5999)).toBe('$59.99');
  });

  it.each([
    [now, 'January 15, 2027'],
    [1e13, 'September 13, 275760'],
    [2 ** 64 - 1, 'September 13, 275760'],
  ])('a date of %j s reads %s, never a range error', (s, want) => {
    expect(formatDate('en', s).replace(/\u202f/g, ' ')).toBe(want);
  });

  it.each([
    [null, now + 100, true],
    [now + 50, now + 100, true],
    [now + 100, now + 100, false],
    [null, now - 1, false],
    [null, undefined, false],
  ])('before %j, expiry %j: activated %s', (before, expiry, want) => {
    expect(checkoutActivated(before, expiry, now)).toBe(want);
  });

  it.each([[14, 14], [1, 1], [90, 90], [0, null], [91, null], [2.5, null], [undefined, null], ['14', null]])(
    'trial days %j give %j',
    (d, want) => {
      expect(trialDays({ stripe_trial_days: d })).toBe(want);
    },
  );
});

describe('retention', () => {
  const sub = (over) => ({ provider: 'stripe', entitlement_expiry: now + 1000, sub_expires_at: now + 1000, auto_renew: true, billing_issue: false, ...over });
  it.each([
    ['no result', null, 0, null],
    ['no entitlement', sub({ entitlement_expiry: 0 }), 0, null],
    ['a payment issue', sub({ billing_issue: true }), 0, 'payment_issue'],
    ['paused', sub({ billing_issue: true, entitlement_expiry: now - 5, sub_expires_at: now - 5 }), 0, 'paused'],
    ['ended', sub({ entitlement_expiry: now - 5, sub_expires_at: now - 5 }), 0, 'win_back'],
    ['ending soon', sub({ auto_renew: false }), 0, 'ending'],
    ['ending soon, snoozed', sub({ auto_renew: false }), now + 10, null],
    ['ending soon, snooze over', sub({ auto_renew: false }), now, 'ending'],
    ['ending later', sub({ auto_renew: false, entitlement_expiry: now + 259201, sub_expires_at: now + 259201 }), 0, null],
    ['not matching: billing issue ignored', sub({ billing_issue: true, sub_expires_at: now + 5 }), 0, null],
    ['not matching, ended', sub({ sub_expires_at: 7, entitlement_expiry: now - 1 }), 0, 'win_back'],
    ['not a safe integer', sub({ entitlement_expiry: now + 0.5, sub_expires_at: now + 0.5 }), 0, null],
  ])('%s', (_, result, snoozed, want) => {
    expect(retentionKind(result, now, snoozed)?.kind ?? null).toBe(want);
  });

  it('banner actions by provider', () => {
    expect(bannerActions({ kind: 'ending', provider: 'stripe' }, false)).toEqual({ portal: 'home', storeHint: null, newPlan: false, snooze: true });
    expect(bannerActions({ kind: 'payment_issue', provider: 'stripe' }, false).portal).toBe('update_payment');
    expect(bannerActions({ kind: 'paused', provider: 'telegram' }, false)).toEqual({ portal: null, storeHint: 'telegram', newPlan: true, snooze: false });
    expect(bannerActions({ kind: 'paused', provider: 'stripe' }, true).newPlan).toBe(false);
  });

  it('the cancel link needs a renewing, matching, healthy Stripe subscription', () => {
    expect(showCancelLink(sub({}), now)).toBe(true);
    expect(showCancelLink(sub({ auto_renew: 'yes' }), now)).toBe(false);
    expect(showCancelLink(sub({ billing_issue: true }), now)).toBe(false);
    expect(showCancelLink(sub({ sub_expires_at: now + 2 }), now)).toBe(false);
    expect(showCancelLink(sub({ provider: 'apple' }), now)).toBe(false);
  });

  it.each([['1900000000', 1900000000], ['0', 0], ['-5', 0], ['1e12', 0], ['12.5', 0], ['99999999999999999999', 0], [null, 0]])(
    'stored snooze %j reads %j',
    (raw, want) => {
      expect(readSnooze({ getItem: () => raw })).toBe(want);
    },
  );
});
