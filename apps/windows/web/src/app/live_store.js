import { useMemo, useReducer, useRef } from 'preact/hooks';

// State whose handlers always read what the last event made of it: dispatch applies the transition at once and
// only then asks for a render, so code that runs after an await, or before the next render, never works on a
// value an earlier render captured.
export function useLiveStore(reduce, initial) {
  const box = useRef(null);
  const [, render] = useReducer((n) => n + 1, 0);
  if (box.current === null) box.current = { state: typeof initial === 'function' ? initial() : initial };
  const store = useMemo(
    () => ({
      get: () => box.current.state,
      dispatch(action) {
        const next = reduce(box.current.state, action);
        if (next !== box.current.state) {
          box.current.state = next;
          render();
        }
        return next;
      },
    }),
    [],
  );
  return [box.current.state, store];
}

// The transition of a store of plain fields: a patch of fields, or a function of the state.
export function mergeFields(state, patch) {
  return typeof patch === 'function' ? patch(state) : { ...state, ...patch };
}
