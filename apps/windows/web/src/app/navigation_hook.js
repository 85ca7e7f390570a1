import { useMemo } from 'preact/hooks';
import { mergeFields, useLiveStore } from './live_store.js';

// The screen shown, and the one the language screen returns to.
export function useNavigation(errorLine) {
  const [nav, store] = useLiveStore(mergeFields, { screen: 'home', languageReturn: 'settings' });
  const actions = useMemo(
    () => ({
      show: (screen) => store.dispatch({ screen }),
      chooseTab(tab) {
        errorLine.clear();
        store.dispatch({ screen: tab });
      },
      openLanguage() {
        store.dispatch((n) => ({ screen: 'language', languageReturn: n.screen === 'language' ? n.languageReturn : n.screen }));
      },
      closeLanguage: () => store.dispatch((n) => ({ ...n, screen: n.languageReturn })),
    }),
    [],
  );
  // While the language screen is shown, the tab it returns to is marked (settings when that is itself).
  const highlighted =
    nav.screen === 'language' ? (nav.languageReturn === 'language' ? 'settings' : nav.languageReturn) : nav.screen;
  return { ...nav, ...actions, highlighted };
}
