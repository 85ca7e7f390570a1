// What the subscription panel reads out of a `subscription` result.

export const kPlans = [
  { id: 'yearly', price: 5999, currency: 'USD' },
  { id: 'monthly', price: 999, currency: 'USD' },
];
export const kPollMs = 5000;
export const kWaitLimitMs = 900000;
export const kEndingWindowS = 259200;
export const kSnoozeS = 86400;
export const kSnoozeKey = 'teskal.retention.snoozed_until';

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const positiveSafe = (v) => Number.isSafeInteger(v) && v > 0;

export function entitlementKind(expiry, now) {
  if (!isNumber(expiry) || expiry <= 0) return 'none';
  return expiry > now ? 'active' : 'expired';
}

export function renewState(autoRenew) {
  if (autoRenew === true) return 'renews';
  if (autoRenew === false) return 'cancelled';
  return 'unknown';
}

export function formatPrice(locale, minor, currency = 'USD') {
  return new Intl.NumberFormat(locale, { style: 'currency', currency }).format(minor / 100);
}

// The furthest a date reaches either way (ECMAScript's time range), in seconds.
export const kLastDateS = 8.64e12;

// A time beyond the range a date can hold shows the range's last (or first) day.
export function formatDate(locale, seconds) {
  const s = Math.min(kLastDateS, Math.max(-kLastDateS, Number.isNaN(seconds) ? 0 : seconds));
  return new Intl.DateTimeFormat(locale, { dateStyle: 'long' }).format(new Date(s * 1000));
}

export function yearlyComparison(yearly, monthly) {
  const perMonth = Math.floor(yearly / 12 + 0.5);
  const twelve = 12 * monthly;
  return { perMonth, twelve, saving: Math.max(0, twelve - yearly) };
}

export function checkoutActivated(before, expiry, nowS) {
  if (!isNumber(expiry) || !(expiry > nowS)) return false;
  return !isNumber(before) || expiry > before;
}

export function trialDays(result) {
  const d = result ? result.stripe_trial_days : undefined;
  return Number.isInteger(d) && d >= 1 && d <= 90 ? d : null;
}

// The subscription counts for the retention rules only when it ends with the entitlement.
function matches(result, e) {
  return result.provider != null && positiveSafe(result.sub_expires_at) && result.sub_expires_at === e;
}

export function retentionKind(result, now, snoozedUntil) {
  if (!result || !positiveSafe(result.entitlement_expiry)) return null;
  const e = result.entitlement_expiry;
  const m = matches(result, e);
  if (m && result.billing_issue === true) {
    return e > now ? { kind: 'payment_issue', provider: result.provider, until: e } : { kind: 'paused', provider: result.provider };
  }
  if (!(e > now)) return { kind: 'win_back', endedAt: e };
  if (m && result.auto_renew === false && e - now <= kEndingWindowS && !(now < snoozedUntil)) {
    return { kind: 'ending', provider: result.provider, endsAt: e };
  }
  return null;
}

export function bannerActions(banner, plansShown) {
  const stripe = banner.provider === 'stripe';
  return {
    portal: stripe ? (banner.kind === 'ending' ? 'home' : 'update_payment') : null,
    storeHint: stripe ? null : banner.provider,
    newPlan: banner.kind === 'paused' && !plansShown,
    snooze: banner.kind === 'ending',
  };
}

export function showCancelLink(result, now) {
  if (!result || result.provider !== 'stripe') return false;
  const e = result.entitlement_expiry;
  return positiveSafe(e) && e > now && matches(result, e) && result.auto_renew === true && result.billing_issue !== true;
}

export function readSnooze(storage) {
  try {
    const raw = storage ? storage.getItem(kSnoozeKey) : null;
    if (raw == null || !/^[0-9]+$/.test(raw)) return 0;
    const v = Number(raw);
    return positiveSafe(v) ? v : 0;
  } catch {
    return 0;
  }
}

export function writeSnooze(storage, until) {
  try {
    storage?.setItem(kSnoozeKey, String(until));
  } catch {
    // the snooze then lasts as long as the panel
  }
}
