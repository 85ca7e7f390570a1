import { useEffect, useRef, useState } from 'preact/hooks';
import { inShell, invoke } from '../bridge.js';
import { codeText } from '../i18n/translator.js';
import { latestAnswerGate } from '../app/latest_answer.js';
import { platformLocale, safeStorage } from '../i18n/language.js';
import {
  bannerActions,
  checkoutActivated,
  entitlementKind,
  formatDate,
  formatPrice,
  kPlans,
  kPollMs,
  kSnoozeS,
  kWaitLimitMs,
  readSnooze,
  renewState,
  retentionKind,
  showCancelLink,
  trialDays,
  writeSnooze,
  yearlyComparison,
} from './subscription_rules.js';

const nowSeconds = () => Date.now() / 1000;

export function SubscriptionPanel({ t, locale: uiLocale, maySync, onError, onActivation }) {
  const locale = platformLocale(uiLocale);
  const [result, setResult] = useState(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [wait, setWait] = useState(null);
  const [thanks, setThanks] = useState(false);
  const [snoozedUntil, setSnoozedUntil] = useState(() => readSnooze(safeStorage()));
  const [plansShown, setPlansShown] = useState(false);
  // Overlapping loads: an answer older than the one already shown is dropped.
  const [loads] = useState(latestAnswerGate);
  const activation = useRef(onActivation);
  activation.current = onActivation;

  function load() {
    if (!inShell()) return;
    const ticket = loads.ticket();
    invoke('subscription').then(
      (r) => {
        if (!loads.accept(ticket)) return;
        setResult(r ?? null);
        setLoadFailed(false);
      },
      () => {
        if (loads.accept(ticket)) setLoadFailed(true);
      },
    );
  }
  const loadRef = useRef(load);
  loadRef.current = load;

  // Load while syncing is possible, and again whenever the window gets the focus.
  useEffect(() => {
    if (!maySync || !inShell()) return undefined;
    loadRef.current();
    const onFocus = () => loadRef.current();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [maySync]);

  // The checkout wait polls every 5 s until the entitlement grows or 15 minutes have passed.
  useEffect(() => {
    if (!wait || !maySync) return undefined;
    const timer = setInterval(() => {
      if (Date.now() - wait.since < kWaitLimitMs) loadRef.current();
      else setWait(null);
    }, kPollMs);
    return () => clearInterval(timer);
  }, [wait, maySync]);

  useEffect(() => {
    if (wait && result && checkoutActivated(wait.before, result.entitlement_expiry, nowSeconds())) {
      setWait(null);
      setThanks(true);
      activation.current();
    }
  }, [result, wait]);

  function checkout(plan) {
    setBusy(true);
    onError(null);
    invoke('open_checkout', { plan, locale })
      .then(
        () => {
          setThanks(false);
          const e = result ? result.entitlement_expiry : null;
          setWait({ since: Date.now(), before: typeof e === 'number' ? e : null });
        },
        (code) => onError(codeText(code)),
      )
      .finally(() => setBusy(false));
  }
  function portal(flow) {
    setBusy(true);
    onError(null);
    invoke('open_portal', { locale, flow: flow ?? null })
      .catch((code) => onError(codeText(code)))
      .finally(() => setBusy(false));
  }
  function legal(page) {
    onError(null);
    invoke('open_legal', { page, locale }).catch((code) => onError(codeText(code)));
  }
  function snooze() {
    const until = Math.floor(nowSeconds()) + kSnoozeS;
    writeSnooze(safeStorage(), until);
    setSnoozedUntil(until);
  }

  const now = nowSeconds();
  const expiry = result ? result.entitlement_expiry : undefined;
  const kind = entitlementKind(expiry, now);
  const renew = renewState(result ? result.auto_renew : undefined);
  const banner = retentionKind(result, now, snoozedUntil);
  const plansWanted = result != null && kind !== 'active' && (!banner || banner.kind !== 'paused' || plansShown);
  const trial = trialDays(result);
  const date = (s) => formatDate(locale, s);
  const price = (minor) => formatPrice(locale, minor);

  let statusLine;
  if (result) {
    if (kind === 'active') {
      const key = thanks ? 'sub.thanks' : renew === 'renews' ? 'sub.renews' : renew === 'cancelled' ? 'sub.cancelled' : 'sub.active';
      statusLine = t(key, { date: date(expiry) });
    } else if (kind === 'expired') {
      statusLine = t(banner && banner.kind === 'win_back' ? 'sub.winback' : 'sub.expired', { date: date(expiry) });
    } else {
      statusLine = t('sub.none');
    }
  } else {
    statusLine = loadFailed ? t('code.network_error') : t('sub.loading');
  }

  let badge = null;
  if (result && kind !== 'none') {
    const key = kind === 'expired' ? 'sub.badge.expired' : renew === 'cancelled' ? 'sub.badge.cancelled' : 'sub.badge.active';
    const muted = !(kind === 'active' && renew !== 'cancelled');
    badge = <span class={'badge' + (muted ? ' muted' : '')}>{t(key)}</span>;
  }

  const provider = result ? result.provider : null;
  const slots = result ? result.device_slots : undefined;
  const used = result ? result.devices_used : undefined;
  const usedKnown = typeof used === 'number' && Number.isFinite(used);

  return (
    <fieldset class="card subscription" disabled={busy || !maySync}>
      <legend class="sub-head">
        <span class="card-title">{t('sub.title')}</span>
        {badge}
      </legend>
      {banner && ['payment_issue', 'paused', 'ending'].includes(banner.kind) ? (
        <RetentionBanner
          t={t}
          banner={banner}
          date={date}
          plansShown={plansShown}
          onPortal={portal}
          onSnooze={snooze}
          onNewPlan={() => setPlansShown(true)}
        />
      ) : null}
      <p class={'status-line' + (result && kind === 'active' ? ' good' : '')} aria-live="polite">
        {statusLine}
      </p>
      {result && kind === 'active' ? (
        <div class="slots">
          <span class="caption">{t('sub.slots')}</span>
          <span>{usedKnown ? t('sub.slots.used', { used, total: slots }) : t('sub.slots.total', { total: slots })}</span>
          {usedKnown ? (
            <div
              class="meter"
              role="meter"
              aria-valuemin={0}
              aria-valuemax={slots}
              aria-valuenow={used}
              aria-label={t('sub.slots')}
            >
              <div class="meter-fill" style={{ inlineSize: Math.min(100, (100 * used) / Math.max(1, slots)) + '%' }} />
            </div>
          ) : null}
        </div>
      ) : null}
      {provider === 'stripe' ? (
        <button type="button" class="secondary wide" onClick={() => portal(null)}>
          {t('sub.manage')}
        </button>
      ) : null}
      {showCancelLink(result, now) ? (
        <button type="button" class="link" onClick={() => portal('cancel')}>
          {t('sub.cancel_sub')}
        </button>
      ) : null}
      {provider != null && provider !== 'stripe' && kind === 'active' ? (
        <p class="note-line">{t('sub.manage_store', { store: provider })}</p>
      ) : null}
      {plansWanted && result.purchase_available === false ? <p class="note-line">{t('sub.region')}</p> : null}
      {plansWanted && result.purchase_available === true ? (
        <PlanBlock t={t} kind={kind} trial={trial} price={price} onCheckout={checkout} onLegal={legal} />
      ) : null}
      {wait ? (
        <p class="warning" aria-live="polite">
          {t('sub.waiting')}
        </p>
      ) : null}
      <button type="button" class="link" onClick={() => load()}>
        {t('sub.check')}
      </button>
    </fieldset>
  );
}

function PlanBlock({ t, kind, trial, price, onCheckout, onLegal }) {
  const [yearly, monthly] = kPlans;
  const cmp = yearlyComparison(yearly.price, monthly.price);
  return (
    <div class="plans" role="group" aria-labelledby="plans-title">
      <h3 id="plans-title">{t(kind === 'expired' ? 'sub.renew' : 'sub.plans')}</h3>
      <p class="caption">{t('sub.includes')}</p>
      <ul class="benefits">
        {['anonymous', 'no_logs', 'devices'].map((b) => (
          <li key={b}>
            <strong>{t('sub.benefit.' + b)}</strong>
            <span class="caption">{t('sub.benefit.' + b + '_body')}</span>
          </li>
        ))}
      </ul>
      {trial ? (
        <p>
          <strong>{t('sub.trial_offer', { n: trial })}</strong> {t('sub.trial_terms')}
        </p>
      ) : null}
      <div class="plan-card highlighted">
        <p>
          <strong>{t('sub.plan.yearly', { price: price(yearly.price) })}</strong>
          <span class="badge">{t('sub.recommended')}</span>
        </p>
        <p class="caption">{t('sub.per_month_yearly', { price: price(cmp.perMonth) })}</p>
        {cmp.saving > 0 ? (
          <p>
            <strong>{t('sub.save', { amount: price(cmp.saving) })}</strong>{' '}
            <span class="caption inline">{t('sub.vs_monthly', { price: price(cmp.twelve) })}</span>
          </p>
        ) : null}
        <button type="button" class="primary wide" onClick={() => onCheckout('yearly')}>
          {trial ? t('sub.try_free', { n: trial }) : t('sub.subscribe.yearly')}
        </button>
      </div>
      <div class="plan-card">
        <p>
          <strong>{t('sub.plan.monthly', { price: price(monthly.price) })}</strong>
        </p>
        <p class="caption">{t('sub.billed_monthly')}</p>
        <button type="button" class="secondary wide" onClick={() => onCheckout('monthly')}>
          {trial ? t('sub.try_free', { n: trial }) : t('sub.subscribe.monthly')}
        </button>
      </div>
      <p class="caption">{t('sub.renew_note', { yearly: price(yearly.price), monthly: price(monthly.price) })}</p>
      <p class="caption">{t('sub.cancel_note')}</p>
      <p class="caption">{t('sub.stripe_note')}</p>
      <p class="caption">{t('sub.agree')}</p>
      <div class="button-row">
        <button type="button" class="link" onClick={() => onLegal('terms')}>
          {t('sub.terms')}
        </button>
        <button type="button" class="link" onClick={() => onLegal('privacy')}>
          {t('sub.privacy')}
        </button>
      </div>
    </div>
  );
}

function RetentionBanner({ t, banner, date, plansShown, onPortal, onSnooze, onNewPlan }) {
  const actions = bannerActions(banner, plansShown);
  let title;
  let body;
  if (banner.kind === 'payment_issue') {
    title = t('ret.payment.title');
    body = t('ret.payment.body', { date: date(banner.until) });
  } else if (banner.kind === 'paused') {
    title = t('ret.paused.title');
    body = t('ret.paused.body');
  } else {
    title = t('ret.ending.title', { date: date(banner.endsAt) });
    body = t('ret.ending.body');
  }
  return (
    <div class="warning banner" role={banner.kind === 'ending' ? undefined : 'alert'}>
      <p>
        <strong>{title}</strong>
      </p>
      <p>{body}</p>
      {actions.storeHint ? <p>{t('sub.manage_store', { store: actions.storeHint })}</p> : null}
      {actions.portal || actions.newPlan ? (
        <div class="button-row">
          {actions.portal === 'home' ? (
            <button type="button" class="primary" onClick={() => onPortal(null)}>
              {t('ret.keep_plan')}
            </button>
          ) : null}
          {actions.portal === 'update_payment' ? (
            <button type="button" class="primary" onClick={() => onPortal('update_payment')}>
              {t('ret.update_payment')}
            </button>
          ) : null}
          {actions.newPlan ? (
            <button type="button" class="link" onClick={onNewPlan}>
              {t('ret.new_plan_instead')}
            </button>
          ) : null}
        </div>
      ) : null}
      {actions.snooze ? (
        <button type="button" class="link" onClick={onSnooze}>
          {t('ret.not_now')}
        </button>
      ) : null}
    </div>
  );
}
