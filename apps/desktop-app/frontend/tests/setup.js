import '@testing-library/jest-dom/vitest';
import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup, configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 5000 });

// jsdom has no matchMedia; tests steer the system colour preference through this stub.
export const systemScheme = {
  dark: false,
  listeners: new Set(),
  set(dark) {
    this.dark = dark;
    for (const listener of [...this.listeners]) listener({ matches: dark });
  },
};

beforeEach(() => {
  window.localStorage.clear();
  document.documentElement.className = 'dark';
  document.documentElement.lang = 'en';
  systemScheme.dark = false;
  systemScheme.listeners.clear();
  window.matchMedia = vi.fn((query) => ({
    media: query,
    get matches() {
      return query === '(prefers-color-scheme: dark)' && systemScheme.dark;
    },
    addEventListener: (type, listener) => systemScheme.listeners.add(listener),
    removeEventListener: (type, listener) => systemScheme.listeners.delete(listener),
  }));
  Object.defineProperty(window.navigator, 'language', { value: 'en-US', configurable: true });
});

afterEach(() => {
  cleanup();
  delete window.__fakeBridge;
  if (window.chrome) delete window.chrome.webview;
});
