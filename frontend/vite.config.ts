// Two pages: the main page (index) and the splash page, each with its own
// script and stylesheet. The output folder `dist` is what the desktop
// program embeds when it is present at configure time.
import { defineConfig } from 'vitest/config';
import { resolve } from 'node:path';
import { readFileSync } from 'node:fs';

const root = import.meta.dirname;
const config = JSON.parse(readFileSync(resolve(root, '../desktop/context/zelto-key.conf.json'), 'utf8'));

export default defineConfig({
  base: '/',
  define: {
    __APP_VERSION__: JSON.stringify(config.version),
  },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Inline scripts would need their own digests in the content security
    // policy; keep every script a file.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: resolve(root, 'index.html'),
        splash: resolve(root, 'splash.html'),
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
