import { useEffect, useMemo, useState } from 'preact/hooks';
import { inShell, invoke } from '../bridge.js';
import { makeTranslator } from './translator.js';
import { effectiveLocale, platformLocale, readSetting, writeSetting } from './language.js';

// The language setting, the effective locale ("system" resolved anew on every render) and its translator; the
// document, the stored setting and the desktop program's own texts follow them.
export function useLanguage() {
  const [setting, setSetting] = useState(readSetting);
  const locale = effectiveLocale(setting);
  const t = useMemo(() => makeTranslator(locale), [locale]);
  useEffect(() => {
    const root = document.documentElement;
    const lang = platformLocale(locale);
    root.lang = lang;
    root.dir = locale === 'ar' ? 'rtl' : 'ltr';
    writeSetting(setting);
    if (inShell()) invoke('set_ui_locale', { locale: lang }).catch(() => {});
  }, [setting, locale]);
  return { setting, setSetting, locale, t };
}
