import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The centre computer serves the build at its root: learner.html for every
// page route, hashed scripts, style and fonts under /app/, the exam-kind
// pictures under /exams/. Files in ../shared import katex, which only this
// app installs, hence the alias.
export default defineConfig({
  base: "/",
  publicDir: "public",
  resolve: {
    alias: [{ find: /^katex(\/.*)?$/, replacement: here("./node_modules/katex") + "$1" }],
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "app",
    target: "es2019",
    // Style for the older phones too: the minifier must not fold top, right,
    // bottom and left into `inset` (Safari before 14.1, Chrome before 87).
    cssTarget: ["chrome73", "safari12", "firefox66", "edge79"],
    modulePreload: { polyfill: false },
    rollupOptions: { input: { learner: here("./learner.html") } },
  },
});
