import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The desktop build passes --outDir (a folder of the build tree); the page is embedded from there.
export default defineConfig({
  base: "/",
  plugins: [react()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // Every file is embedded into the executable; none is fetched from anywhere else.
    assetsInlineLimit: 4096,
  },
  test: {
    environment: "jsdom",
    // Each test file still gets a fresh context of its own, but a worker loads jsdom and the
    // packages once for all the files it runs: about half the processor time of a process per file.
    pool: "vmForks",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    testTimeout: 120_000,
    css: { modules: { classNameStrategy: "non-scoped" } },
  },
});
