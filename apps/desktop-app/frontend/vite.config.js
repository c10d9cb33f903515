import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

// One script, one stylesheet and the three public images: the agent embeds exactly these.
export default defineConfig({
  plugins: [tailwindcss()],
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
});
