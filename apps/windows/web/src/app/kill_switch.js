// Kill-switch modes in rising order of protection.
export const kModes = ['off', 'while_connecting', 'persistent'];

export function rank(mode) {
  const i = kModes.indexOf(mode);
  return i < 0 ? 0 : i;
}

export function knownMode(mode) {
  return kModes.includes(mode) ? mode : null;
}

// Lowering below what the user chose or what the service runs asks first.
export function needsConfirmation(mode, choice, serviceMode) {
  return rank(mode) < Math.max(rank(choice), serviceMode == null ? 0 : rank(serviceMode));
}

export const kInitialKillSwitch = { choice: 'while_connecting', localPending: false, confirmed: null, pending: null };

// The choice follows the service's mode unless the user's newer choice has not reached the service yet.
export function adoptServiceMode(ks, serviceMode) {
  if (serviceMode == null) return ks;
  if (ks.localPending && serviceMode !== ks.choice) return ks;
  if (!ks.localPending && ks.choice === serviceMode) return ks;
  return { ...ks, localPending: false, choice: serviceMode };
}

// The user's choice, not yet reported back by the service.
export function applyMode(ks, mode) {
  return { ...ks, localPending: true, choice: mode };
}

// The settings screen's pick: the choice after it, and the mode applied (null when nothing is applied).
export function chooseMode(ks, mode, serviceMode) {
  if (mode === ks.choice && ks.pending == null) return { ks, apply: null };
  if (needsConfirmation(mode, ks.choice, serviceMode)) return { ks: { ...ks, pending: mode }, apply: null };
  return { ks: applyMode({ ...ks, pending: null, confirmed: null }, mode), apply: mode };
}

export function acceptPending(ks) {
  if (ks.pending == null) return { ks, apply: null };
  return { ks: applyMode({ ...ks, confirmed: ks.pending, pending: null }, ks.pending), apply: ks.pending };
}

export function cancelPending(ks) {
  return { ...ks, pending: null };
}

// Connecting with a choice below the service's mode that the user never confirmed asks first.
export function connectNeedsQuestion(ks, serviceMode) {
  return serviceMode != null && rank(ks.choice) < rank(serviceMode) && ks.choice !== ks.confirmed;
}

export function askAboutChoice(ks) {
  return { ...ks, pending: ks.choice };
}

// Sync interval and the token count below which a sync is asked for.
export const kSyncIntervalMs = 600000;
export const kTokenThreshold = 8;

// The relay kept after a new directory: the same one while listed, else the first, else none.
export function keptRelay(selected, relays) {
  if (!Array.isArray(relays) || relays.length === 0) return '';
  return relays.some((r) => r.id === selected) ? selected : String(relays[0].id);
}

export const kRelayIdPattern = /^[a-z0-9-]{1,64}$/;
