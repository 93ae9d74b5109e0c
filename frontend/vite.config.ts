/// <reference types="vitest" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The window's content-security policy refuses data: URLs and inline scripts,
// so nothing is inlined and the stylesheet stays one file. The bridge modules
// load on first use only, so the page does not preload them.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: process.env.VELQUIN_FRONTEND_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    target: 'es2020',
  },
  test: {
    environment: 'jsdom',
    globals: false,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // The first test of a file pays for its imports; on a busy machine that
    // alone can pass the 5-s default.
    testTimeout: 20_000,
  },
});
