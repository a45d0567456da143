import { defineConfig } from "vite";

// The desktop build passes --outDir (a folder of the build tree); the page is embedded from there.
export default defineConfig({
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
