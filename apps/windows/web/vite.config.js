import { defineConfig } from 'vite';

export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Flag images of at most 1024 bytes travel inside the script as data addresses; larger ones stay files, so
    // the script and style sheet stay under 120 KB gzip-compressed with all ten languages inside.
    assetsInlineLimit: 1025,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
});
