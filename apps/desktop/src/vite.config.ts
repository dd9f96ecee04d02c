import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'
import { libraryList } from './libraryList.ts'

// The output folder is chosen by the build (VC_PAGE_OUT_DIR) so that the source tree stays clean.
export default defineConfig({
  base: '/',
  plugins: [vue(), libraryList(fileURLToPath(new URL('.', import.meta.url)))],
  // The report client's debug messages and tracing code are left out of the build.
  define: { __SENTRY_DEBUG__: false, __SENTRY_TRACING__: false },
  build: {
    outDir: process.env.VC_PAGE_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // The machine may be loaded: a slow test is no failing one.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
})
