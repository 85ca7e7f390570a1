import { useMemo } from 'preact/hooks';
import { useLiveStore } from './live_store.js';

// The error line above the screen: a producer of its text (a function of the translator), so a change of
// language re-renders it, or none.
export function useErrorLine() {
  const [producer, store] = useLiveStore((_, next) => next, null);
  const line = useMemo(
    () => ({
      show: (p) => store.dispatch(p ?? null),
      clear: () => store.dispatch(null),
    }),
    [],
  );
  return [producer, line];
}
