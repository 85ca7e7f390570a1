// The App's update state: idle, checking, latest, available (version), installing (version).
export const kUpdateIdle = { kind: 'idle' };

export function onUpdateEvent(state, payload) {
  if (state.kind === 'installing') return state;
  const version = payload && typeof payload.version === 'string' ? payload.version : '';
  return { kind: 'available', version };
}
