import { describe, expect, it } from 'vitest';
import { act, render, renderHook, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { I18nProvider, chooseLanguage, useI18n } from '../src/i18n/I18nProvider.jsx';
import { ThemeProvider, initialTheme, isDarkTheme, useTheme } from '../src/theme/ThemeProvider.jsx';
import { ThemeToggle } from '../src/common/ui.jsx';
import { setNavigatorLanguage } from './fixtures.js';
import { systemScheme } from './setup.js';

describe('language rule', () => {
  it.each([
    [null, 'pt-BR', 'en'],
    [null, 'fr-CA', 'fr'],
    [null, 'de-AT', 'de'],
    ['xx', 'de-AT', 'de'],
    ['DE', 'en-US', 'en'],
    ['pl', 'de-AT', 'pl'],
    ['', 'it', 'it'],
    [null, undefined, 'en'],
    ['constructor', 'toString', 'en'],
  ])('stored %j with browser %j gives %s', (stored, browser, code) => {
    expect(chooseLanguage(stored, browser)).toBe(code);
  });

  it('starts from storage, sets the document language and stores a choice', () => {
    window.localStorage.setItem('tessaryn_lang', 'it');
    const { result } = renderHook(() => useI18n(), { wrapper: I18nProvider });
    expect(result.current.language).toBe('it');
    expect(result.current.t.retry).toBe('Riprova');
    expect(document.documentElement.lang).toBe('it');
    act(() => result.current.setLanguage('pl'));
    expect(result.current.t.retry).toBe('Spróbuj ponownie');
    expect(document.documentElement.lang).toBe('pl');
    expect(window.localStorage.getItem('tessaryn_lang')).toBe('pl');
  });

  it('uses the browser language when nothing is stored', () => {
    setNavigatorLanguage('es-MX');
    const { result } = renderHook(() => useI18n(), { wrapper: I18nProvider });
    expect(result.current.language).toBe('es');
    expect(document.documentElement.lang).toBe('es');
  });
});

describe('theme rule', () => {
  it.each([
    [null, 'dark'],
    ['', 'dark'],
    ['light', 'light'],
    ['system', 'system'],
    ['sepia', 'sepia'],
  ])('stored %j starts as %s', (stored, theme) => {
    expect(initialTheme(stored)).toBe(theme);
  });

  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
    ['sepia', true, false],
  ])('%s with a dark system %s is dark: %s', (theme, systemDark, dark) => {
    expect(isDarkTheme(theme, systemDark)).toBe(dark);
  });

  function renderTheme(stored) {
    if (stored !== undefined) window.localStorage.setItem('tessaryn_theme', stored);
    return renderHook(() => useTheme(), { wrapper: ThemeProvider });
  }

  it('an unknown stored theme shows light colours', () => {
    const { result } = renderTheme('sepia');
    expect(result.current.isDark).toBe(false);
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });

  it('"system" follows the system preference live, until the theme changes', () => {
    systemScheme.dark = true;
    const { result } = renderTheme('system');
    expect(result.current.isDark).toBe(true);
    act(() => systemScheme.set(false));
    expect(result.current.isDark).toBe(false);
    expect(document.documentElement.className).toBe('light');
    act(() => result.current.setTheme('dark'));
    expect(window.localStorage.getItem('tessaryn_theme')).toBe('dark');
    act(() => systemScheme.set(false));
    expect(result.current.isDark).toBe(true);
    expect(systemScheme.listeners.size).toBe(0);
  });

  it('the header toggle switches to the explicit opposite of what is shown', async () => {
    systemScheme.dark = true;
    window.localStorage.setItem('tessaryn_theme', 'system');
    render(
      <ThemeProvider>
        <I18nProvider>
          <ThemeToggle />
        </I18nProvider>
      </ThemeProvider>,
    );
    const toggle = screen.getByRole('button', { name: 'Appearance' });
    expect(toggle).toHaveAttribute('title', 'Change theme');
    await userEvent.click(toggle);
    expect(window.localStorage.getItem('tessaryn_theme')).toBe('light');
    expect(document.documentElement.classList.contains('light')).toBe(true);
    await userEvent.click(toggle);
    expect(window.localStorage.getItem('tessaryn_theme')).toBe('dark');
  });

  it('a broken storage does not stop the page', () => {
    const original = Object.getOwnPropertyDescriptor(window, 'localStorage');
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('denied');
      },
    });
    try {
      const { result } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
      expect(result.current.theme).toBe('dark');
      act(() => result.current.setTheme('light'));
      expect(result.current.isDark).toBe(false);
    } finally {
      Object.defineProperty(window, 'localStorage', original);
    }
  });
});

describe('hooks outside their providers', () => {
  it.each([
    [useI18n, 'useI18n must be used within I18nProvider'],
    [useTheme, 'useTheme must be used within ThemeProvider'],
  ])('%o throws its guard message', (hook, message) => {
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => renderHook(() => hook())).toThrow(message);
    } finally {
      console.error = quiet;
    }
  });
});
