import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState } from 'react';
import { THEME_STORAGE_KEY } from '../constants.js';
import { readPreference, writePreference } from '../common/storage.js';

const ThemeContext = createContext(null);
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function initialTheme(stored) {
  return typeof stored === 'string' && stored !== '' ? stored : 'dark';
}

// Unknown stored values mean light.
export function isDarkTheme(theme, systemPrefersDark) {
  return theme === 'dark' || (theme === 'system' && systemPrefersDark === true);
}

function systemQuery() {
  return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
}

export function ThemeProvider({ children }) {
  const [theme, setCurrent] = useState(() => initialTheme(readPreference(THEME_STORAGE_KEY)));
  const [isDark, setIsDark] = useState(true);

  useLayoutEffect(() => {
    const query = systemQuery();
    const apply = () => {
      const dark = isDarkTheme(theme, query ? query.matches : false);
      const root = document.documentElement;
      root.classList.toggle('dark', dark);
      root.classList.toggle('light', !dark);
      setIsDark(dark);
    };
    apply();
    if (theme !== 'system' || !query) return undefined;
    query.addEventListener('change', apply);
    return () => query.removeEventListener('change', apply);
  }, [theme]);

  const setTheme = useCallback((next) => {
    setCurrent(next);
    writePreference(THEME_STORAGE_KEY, next);
  }, []);

  const value = useMemo(() => ({ theme, setTheme, isDark }), [theme, setTheme, isDark]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme() {
  const context = useContext(ThemeContext);
  if (!context) throw new Error('useTheme must be used within ThemeProvider');
  return context;
}
