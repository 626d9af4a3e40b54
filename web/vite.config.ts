import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The native build embeds the output folder; it passes --outDir so that nothing is written
// into the source tree.
export default defineConfig({
  plugins: [react()],
  build: {
    // Every file is served from the embedded table: no file is inlined as a data address,
    // so the policy's hash covers the one script and the fonts stay separate files.
    assetsInlineLimit: 0,
    // The script is hashed as served: no separate source map file.
    sourcemap: false,
    target: "es2022",
    // The preload polyfill loads modules with fetch(), which the policy's connect-src refuses;
    // the web view preloads modules itself.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    // The suite runs beside the native tests (ctest -j): on a loaded two-core machine a render
    // can take longer than the default five seconds without anything being wrong.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
