import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    projects: [
      {
        extends: true,
        test: { name: 'unit', include: ['tests/unit/**/*.test.{js,jsx}'], environment: 'node' },
      },
      {
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.js'],
          environment: 'node',
          globalSetup: ['tests/browser/support/global_setup.mjs'],
          // Limits for a test that never ends, not for speed: a busy 2-CPU machine stays far inside them.
          testTimeout: 180000,
          hookTimeout: 120000,
          expect: { poll: { timeout: 15000, interval: 50 } },
        },
      },
    ],
  },
});
