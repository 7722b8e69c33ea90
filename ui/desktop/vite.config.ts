import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The window loads the build from its own scheme (vellix://app/index.html);
// hashed file names go under app/. Files in ../shared import katex, which
// each app installs itself, hence the alias.
export default defineConfig({
  resolve: {
    alias: [{ find: /^katex(\/.*)?$/, replacement: here("./node_modules/katex") + "$1" }],
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "app",
    // WebKitGTK 2.40 and later.
    target: "safari16",
    modulePreload: { polyfill: false },
  },
});
