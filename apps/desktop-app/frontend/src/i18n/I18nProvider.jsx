import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState } from 'react';
import { translations, hasLanguage } from './catalogue.js';
import { LANGUAGE_STORAGE_KEY } from '../constants.js';
import { readPreference, writePreference } from '../common/storage.js';

const I18nContext = createContext(null);

// A stored code the catalogue has, else the browser's language by its first two characters, else English.
// Codes compare as written: "DE" is not "de".
export function chooseLanguage(stored, browserLanguage) {
  if (hasLanguage(stored)) return stored;
  const prefix = typeof browserLanguage === 'string' ? browserLanguage.slice(0, 2) : '';
  if (hasLanguage(prefix)) return prefix;
  return 'en';
}

export function I18nProvider({ children }) {
  const [language, setCurrent] = useState(() =>
    chooseLanguage(readPreference(LANGUAGE_STORAGE_KEY), window.navigator.language),
  );

  useLayoutEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const setLanguage = useCallback((code) => {
    if (!hasLanguage(code)) return;
    setCurrent(code);
    writePreference(LANGUAGE_STORAGE_KEY, code);
  }, []);

  const value = useMemo(() => ({ language, setLanguage, t: translations[language] }), [language, setLanguage]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n() {
  const context = useContext(I18nContext);
  if (!context) throw new Error('useI18n must be used within I18nProvider');
  return context;
}
