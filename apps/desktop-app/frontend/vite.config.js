import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

// The shipped page runs React's API on Preact's compatibility layer: the same components in a script a
// third of the size, which the window parses and runs at every cold start (figures in
// bench/README.md). The Chromium suite checks that build; the unit tests render through React itself,
// because Testing Library's act() and its flushing are React's own.
const preactCompat = [
  { find: /^react-dom\/client$/, replacement: 'preact/compat/client' },
  { find: /^react-dom$/, replacement: 'preact/compat' },
  { find: /^react\/jsx-runtime$/, replacement: 'preact/jsx-runtime' },
  { find: /^react\/jsx-dev-runtime$/, replacement: 'preact/jsx-dev-runtime' },
  { find: /^react$/, replacement: 'preact/compat' },
];

// One script, one stylesheet and the three public images: the agent embeds exactly these.
export default defineConfig(({ command }) => ({
  plugins: [tailwindcss()],
  resolve: command === 'build' ? { alias: preactCompat } : {},
  oxc: { jsx: { runtime: 'automatic' } },
  build: {
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./tests/setup.js'],
    include: ['tests/**/*.test.{js,jsx}'],
    restoreMocks: true,
    env: { TZ: 'UTC' },
    // CI machines run these beside the C++ suites; generous limits keep a busy machine from failing them.
    testTimeout: 30000,
    maxWorkers: 2,
  },
}));
