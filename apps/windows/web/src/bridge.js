// The page's one door to the desktop program. The shell installs window.__TESKAL_BRIDGE__ before any page
// script runs; without it the page runs in a plain browser and never calls a command.

// The rejection code used when there is no shell; it has no catalogue text, so it reads as the generic error.
export const kNoShell = 'no_shell';

function bridge() {
  return typeof window === 'undefined' ? undefined : window.__TESKAL_BRIDGE__;
}

export function inShell() {
  return bridge() != null;
}

// A rejection becomes its code by taking its text as it is.
export function rejectionCode(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

// Resolves with the command's JSON result; rejects with the code text (always a string).
export function invoke(command, args) {
  const b = bridge();
  if (!b) return Promise.reject(kNoShell);
  let call;
  try {
    call = args === undefined ? b.invoke(command) : b.invoke(command, args);
  } catch (e) {
    return Promise.reject(rejectionCode(e));
  }
  return Promise.resolve(call).catch((e) => {
    throw rejectionCode(e);
  });
}

// Subscribes handler to the event's payloads; resolves with the unsubscribe function (a no-op outside the shell).
export function listen(event, handler) {
  const b = bridge();
  if (!b) return Promise.resolve(() => {});
  return Promise.resolve(b.listen(event, handler));
}

// Subscribes for the life of an effect: the returned function ends the subscription, also when it is called
// before listen has answered.
export function subscribe(event, handler) {
  let ended = false;
  let unlisten = null;
  listen(event, handler).then(
    (u) => {
      if (ended) callQuietly(u);
      else unlisten = u;
    },
    () => {},
  );
  return () => {
    ended = true;
    if (unlisten) callQuietly(unlisten);
    unlisten = null;
  };
}

function callQuietly(f) {
  try {
    const r = typeof f === 'function' ? f() : undefined;
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch {
    // the subscription is gone either way
  }
}

export function programVersion() {
  const b = bridge();
  if (!b) return Promise.reject(kNoShell);
  return Promise.resolve().then(() => b.version());
}
