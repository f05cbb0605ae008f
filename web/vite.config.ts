import preact from '@preact/preset-vite';
import { defineConfig } from 'vitest/config';

// The built tree is embedded into the program: one page, one script, one
// style sheet, nothing loaded from elsewhere.
export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: true,
  },
  server: {
    // `npm run dev` against a running node: VELMORA_DEV_NODE=127.0.0.1:8080
    proxy: process.env.VELMORA_DEV_NODE
      ? { '/api': { target: `http://${process.env.VELMORA_DEV_NODE}`, ws: true, changeOrigin: true } }
      : undefined,
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
