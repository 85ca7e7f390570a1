// The service as the page knows it, and the choices that travel with the next connect. Every transition that
// brings a status also takes over, in the same step, what the status carries: the kill-switch choice follows
// the service's mode, and the moment the page first saw the connection is kept.
import { stateOf } from '../home/home_kind.js';
import { adoptServiceMode, kInitialKillSwitch, knownMode } from './kill_switch.js';

export const kInitialServiceView = {
  status: null,
  reachable: true,
  remote: false,
  connectedSince: null,
  ks: kInitialKillSwitch,
  allowLan: false,
};

export function serviceModeOf(status) {
  return status ? knownMode(status.kill_switch) : null;
}

export function withStatus(view, status, nowMs) {
  const before = stateOf(view.status);
  const after = stateOf(status);
  let since = view.connectedSince;
  if (after !== before) since = after === 'connected' ? (since ?? nowMs) : null;
  const mode = serviceModeOf(status);
  const ks = mode !== serviceModeOf(view.status) ? adoptServiceMode(view.ks, mode) : view.ks;
  return { ...view, status, connectedSince: since, ks };
}

// Actions:
//   status {status, now}      a status from an event, the start-up call or the toggle's own call
//   answer {status, now}      a command answered with a status: also proves the service reachable
//   service {up}              "teskal://service"; reachable again also ends the remote refusal
//   rejected {code}           "teskal://rejected"
//   unreachable {remote}      a call failed; remote when it was refused as a remote session
//   choice {ks}               the kill-switch choice after one of the transitions of kill_switch.js
//   allowLan {on}
export function serviceViewReducer(view, action) {
  switch (action.type) {
    case 'status':
      return withStatus(view, action.status, action.now);
    case 'answer':
      return { ...withStatus(view, action.status, action.now), reachable: true };
    case 'service':
      return action.up === true ? { ...view, reachable: true, remote: false } : { ...view, reachable: false };
    case 'rejected':
      return { ...view, remote: action.code === 'not_console_session' };
    case 'unreachable':
      return { ...view, reachable: false, remote: action.remote === true ? true : view.remote };
    case 'choice':
      return { ...view, ks: action.ks };
    case 'allowLan':
      return { ...view, allowLan: action.on === true };
    default:
      return view;
  }
}
