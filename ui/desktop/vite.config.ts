import { defineConfig } from "vite";

// The window loads the build from its own scheme (vellix://app/index.html);
// hashed file names go under app/.
export default defineConfig({
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "app",
    // WebKitGTK 2.40 and later.
    target: "safari16",
    modulePreload: { polyfill: false },
  },
});
