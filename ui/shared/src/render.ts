// Server text into the page. Everything the centre sends (questions, options,
// explanations, names, reasons) enters the document as text nodes; only the
// TeX between \( \), \[ \] or $$ $$ is typeset, by KaTeX with trust off.
// KaTeX comes with the first formula, or earlier when a page knows one is
// coming (preloadFormulas); a formula waiting for it says so.
import "./shared.css";
import katexStyle from "katex/dist/katex.min.css?url";
import mainFont from "katex/dist/fonts/KaTeX_Main-Regular.woff2?url";
import mathFont from "katex/dist/fonts/KaTeX_Math-Italic.woff2?url";
import size1Font from "katex/dist/fonts/KaTeX_Size1-Regular.woff2?url";

/** What a formula shows until the renderer has arrived. */
export const FORMULA_LOADING = "formula loading…";
/** The line an exam shows by its question while formulas wait for files that failed to come. */
export const FORMULAS_LATE = "Formulas are still loading.";

export type Piece =
  | { kind: "text"; text: string }
  | { kind: "math"; tex: string; display: boolean; source: string };

const OPENERS: { open: string; close: string; display: boolean }[] = [
  { open: "\\(", close: "\\)", display: false },
  { open: "\\[", close: "\\]", display: true },
  { open: "$$", close: "$$", display: true },
];

/**
 * Splits text into plain pieces and formulas. A delimiter without its closing
 * partner stays text, and so does a single "$" (prices, not formulas).
 */
export function splitMath(text: string): Piece[] {
  const pieces: Piece[] = [];
  let plain = "";
  let i = 0;
  while (i < text.length) {
    let matched = false;
    for (const d of OPENERS) {
      if (!text.startsWith(d.open, i)) continue;
      const end = text.indexOf(d.close, i + d.open.length);
      if (end < 0) continue;
      const tex = text.slice(i + d.open.length, end);
      const source = text.slice(i, end + d.close.length);
      i = end + d.close.length;
      matched = true;
      if (tex.trim() === "") {
        plain += source; // an empty pair is no formula
        break;
      }
      if (plain) pieces.push({ kind: "text", text: plain });
      plain = "";
      pieces.push({ kind: "math", tex, display: d.display, source });
      break;
    }
    if (!matched) {
      plain += text[i];
      i += 1;
    }
  }
  if (plain) pieces.push({ kind: "text", text: plain });
  return pieces;
}

type Katex = (typeof import("katex"))["default"];

/** How a page has the formula renderer's files (script, style, fonts) fetched. */
export interface FormulaHooks {
  /**
   * The files come over a network that may drop them: the common fonts
   * are fetched by this code and added as faces of their own, and a formula
   * waits for them all.
   */
  network?: boolean;
  /**
   * They could not be fetched: formulas wait, and they are asked for again
   * soon. A file that failed says nothing of the page's connection (a large
   * file may time out on a busy network while every answer is saved).
   */
  failed?(): void;
  /** They arrived (after a failure too): every waiting formula is drawn. */
  arrived?(): void;
}

let hooks: FormulaHooks = {};

/** Sets what the page does when the renderer cannot be fetched, and when it comes. */
export function setFormulaHooks(h: FormulaHooks): void {
  hooks = h;
}

// The renderer comes in parts: KaTeX's script, its style sheet and the
// fonts nearly every formula uses (regular and italic letters, the first
// size of large operators). The style is linked by hand rather than
// imported: a failed import of a style sheet is never tried again. Over a
// network the fonts are fetched by this code and handed to the page as
// font faces of their own (the last face added wins over the style
// sheet's): fetched once, in parallel with the rest, and a font cut off by
// the network never stays failed in the page for good.
const STYLE_MARK = "data-vx-katex";
const FONTS = [
  { url: mainFont, family: "KaTeX_Main", style: "normal", face: "16px KaTeX_Main" },
  { url: mathFont, family: "KaTeX_Math", style: "italic", face: "italic 16px KaTeX_Math" },
  { url: size1Font, family: "KaTeX_Size1", style: "normal", face: "16px KaTeX_Size1" },
];
type FontFile = (typeof FONTS)[number];
// A failed file is asked for again after 2 s, then every 3 s while any
// formula waits for it: a file that timed out on a busy network is not
// left for long once the network can carry it.
const RETRY_FIRST_MS = 2000;
const RETRY_MOST_MS = 3000;

let renderer: Katex | null = null;
let loading: Promise<Katex | null> | null = null;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let retryWait = RETRY_FIRST_MS;
// Formulas shown as loading, each drawn once the renderer is here.
const waiting = new Map<HTMLElement, MathPiece>();
// Whether a load failed since the renderer last arrived (or ever), and who
// wants to know when that changes.
let late = false;
const lateListeners = new Set<(late: boolean) => void>();

function setLate(now: boolean): void {
  if (late === now) return;
  late = now;
  lateListeners.forEach((listener) => listener(now));
}

/**
 * Calls `listener` with whether the renderer's files failed to come (the
 * formulas on screen still wait for them) now and at every change, until
 * they arrive; answers the function that stops the calls.
 */
export function onFormulasLate(listener: (late: boolean) => void): () => void {
  lateListeners.add(listener);
  listener(late);
  return () => {
    lateListeners.delete(listener);
  };
}

type MathPiece = Extract<Piece, { kind: "math" }>;

function loadStyle(): Promise<void> {
  const present = document.querySelector<HTMLLinkElement>(`link[${STYLE_MARK}]`);
  if (present && present.sheet) return Promise.resolve();
  if (present) present.remove();
  return new Promise((resolve, reject) => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = katexStyle;
    link.setAttribute(STYLE_MARK, "");
    link.addEventListener("load", () => resolve());
    link.addEventListener("error", () => {
      link.remove();
      reject(new Error("the formula style did not load"));
    });
    document.head.appendChild(link);
  });
}

// A font's bytes, or null where the page cannot take them as a face (a
// font small enough to be written into the style sheet, or no FontFace):
// the style sheet's own face serves then.
function fetchFont(f: FontFile): Promise<ArrayBuffer | null> {
  if (f.url.indexOf("data:") === 0 || typeof FontFace !== "function") return Promise.resolve(null);
  return fetch(f.url, { credentials: "same-origin" }).then((reply) => {
    const type = reply.headers.get("Content-Type") || "";
    // A computer that lacks the file answers with its page.
    if (!reply.ok || type.indexOf("html") >= 0) throw new Error("the formula font " + f.url + " did not load");
    return reply.arrayBuffer();
  });
}

// The fonts in use before the first formula is drawn: the bytes fetched
// (`files`, in FONTS' order) as faces of their own, else the style sheet's
// faces loaded. A face that fails here is left to the browser.
function useFonts(files: (ArrayBuffer | null)[]): Promise<void> {
  const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
  if (!fonts || typeof fonts.load !== "function") return Promise.resolve();
  const loads = FONTS.map((f, i) => {
    const bytes = files[i];
    if (!bytes) return fonts.load(f.face).catch(() => []);
    const face = new FontFace(f.family, bytes, { style: f.style, weight: "400" });
    fonts.add(face);
    return face.load().catch(() => face);
  });
  return Promise.all(loads).then(() => undefined);
}

function loadRenderer(): Promise<Katex | null> {
  if (renderer) return Promise.resolve(renderer);
  if (!loading) {
    const files = Promise.all(FONTS.map((f) => (hooks.network ? fetchFont(f) : Promise.resolve(null))));
    loading = Promise.all([import("katex"), loadStyle(), files])
      .then(([mod, , bytes]) => useFonts(bytes).then(() => mod.default))
      .then(
        (katex) => {
          renderer = katex;
          loading = null;
          retryWait = RETRY_FIRST_MS;
          if (hooks.arrived) hooks.arrived();
          waiting.forEach((piece, box) => drawMath(box, piece, katex));
          waiting.clear();
          setLate(false);
          return katex;
        },
        (e) => {
          console.warn(e);
          loading = null;
          setLate(true);
          if (hooks.failed) hooks.failed();
          retryLater();
          return null;
        },
      );
  }
  return loading;
}

// Asks again while any formula waits (see RETRY_FIRST_MS).
function retryLater(): void {
  if (retryTimer !== null || waiting.size === 0) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    if (!renderer && waiting.size > 0) void loadRenderer();
  }, retryWait);
  retryWait = Math.min(retryWait * 2, RETRY_MOST_MS);
}

/** Fetches the renderer now (an exam holding formulas opens), before any formula shows. */
export function preloadFormulas(): void {
  void loadRenderer();
}

/** Asks for the renderer at once when formulas wait for it (the page found the network back). */
export function retryFormulas(): void {
  if (renderer || loading || waiting.size === 0) return;
  if (retryTimer !== null) {
    clearTimeout(retryTimer);
    retryTimer = null;
  }
  void loadRenderer();
}

function drawMath(box: HTMLElement, piece: MathPiece, katex: Katex): void {
  box.removeAttribute("aria-busy");
  const target = document.createElement("span");
  try {
    katex.render(piece.tex, target, {
      displayMode: piece.display,
      throwOnError: false,
      trust: false,
      strict: "ignore",
      maxExpand: 1000,
      maxSize: 50,
    });
  } catch {
    box.textContent = piece.source;
    return;
  }
  box.textContent = "";
  box.appendChild(target);
  if (piece.display) watchDisplay(box);
  else fitInline(box);
}

/** The name of a formula too wide for its box even when made smaller: it scrolls sideways. */
export const WIDE_FORMULA_NAME = "Wide formula, scrolls sideways";
// A display formula is made smaller to fit its box down to this share of
// its size (letters of about 13.5 px on a phone); below that it keeps its
// size and scrolls.
const MIN_FORMULA_SCALE = 0.7;

let sizer: ResizeObserver | null = null;
// What each display formula was last fitted to: its box's width, and the
// fonts loaded then (a font that arrives later, such as the large
// operators', changes the formula's width).
const fittedTo = new WeakMap<HTMLElement, string>();
let fontsLoaded = 0;
const displays = new Set<HTMLElement>();
let fontsWatched = false;

// Fits a display formula to its box now and whenever the box's width
// changes (a turned phone, a folded correction opened again) or a font
// arrives.
function watchDisplay(box: HTMLElement): void {
  fittedTo.delete(box);
  displays.add(box);
  const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
  if (!fontsWatched && fonts && typeof fonts.addEventListener === "function") {
    fontsWatched = true;
    fonts.addEventListener("loadingdone", () => {
      fontsLoaded += 1;
      displays.forEach((b) => {
        // One put away (a folded subject's) is fitted again when it shows.
        if (b.isConnected) fitDisplay(b);
        else displays.delete(b);
      });
    });
  }
  if (typeof ResizeObserver !== "function") {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => fitDisplay(box));
    return;
  }
  if (!sizer) sizer = new ResizeObserver((entries) => entries.forEach((e) => fitDisplay(e.target as HTMLElement)));
  // Observing again reports the box at once, as it is now.
  sizer.observe(box);
}

function fitDisplay(box: HTMLElement): void {
  const width = box.clientWidth;
  const formula = box.firstElementChild as HTMLElement | null;
  const key = `${width} ${fontsLoaded}`;
  if (!box.isConnected || width === 0 || !formula || fittedTo.get(box) === key) return;
  fittedTo.set(box, key);
  displays.add(box);
  formula.style.fontSize = "";
  let need = box.scrollWidth;
  if (need > width) {
    // Smaller, in as many steps as the parts that keep their size need;
    // not a pixel over, or the box would scroll for nothing.
    let scale = 1;
    for (let i = 0; i < 4 && need > width; i++) {
      scale = Math.floor(scale * ((width - 1) / need) * 100) / 100;
      if (scale < MIN_FORMULA_SCALE) break;
      formula.style.fontSize = `${scale}em`;
      need = box.scrollWidth;
    }
    if (need > width) formula.style.fontSize = "";
  }
  setScrolling(box, box.scrollWidth > width);
}

/**
 * A formula that scrolls inside its own box: it takes the focus (so keys
 * scroll it), is named as scrolling, and shows a shadow on each side that
 * has more to see.
 */
function setScrolling(box: HTMLElement, on: boolean): void {
  box.classList.toggle("vx-math-scroll", on);
  if (!on) {
    box.removeAttribute("tabindex");
    box.removeAttribute("role");
    box.removeAttribute("aria-label");
    delete box.dataset.more;
    return;
  }
  box.tabIndex = 0;
  box.setAttribute("role", "group");
  box.setAttribute("aria-label", WIDE_FORMULA_NAME);
  if (!box.dataset.edges) {
    box.dataset.edges = "1";
    box.addEventListener("scroll", () => markEdges(box), { passive: true });
  }
  markEdges(box);
}

function markEdges(box: HTMLElement): void {
  if (!box.classList.contains("vx-math-scroll")) return;
  const end = box.scrollWidth - box.clientWidth;
  const more: string[] = [];
  if (box.scrollLeft > 1) more.push("left");
  if (box.scrollLeft < end - 1) more.push("right");
  box.dataset.more = more.join(" ");
}

function mathNode(piece: MathPiece): HTMLElement {
  const box = document.createElement("span");
  // A wide display formula is made smaller to fit, or scrolls inside its
  // own box, never the page.
  box.className = piece.display ? "vx-math vx-math-display" : "vx-math";
  if (renderer) {
    drawMath(box, piece, renderer);
    return box;
  }
  // Until the renderer is here the formula says it is coming: never blank,
  // never its TeX.
  box.setAttribute("aria-busy", "true");
  const wait = document.createElement("span");
  wait.className = "vx-math-wait";
  wait.textContent = FORMULA_LOADING;
  box.appendChild(wait);
  waiting.set(box, piece);
  void loadRenderer();
  return box;
}

// An inline formula wider than its line gets a sideways scroll of its own,
// so the page itself never scrolls sideways.
function fitInline(box: HTMLElement): void {
  const check = (): void => {
    // The line's width is the nearest block's: an inline parent has none.
    let parent = box.parentElement;
    while (parent && /^(inline|contents)$/.test(getComputedStyle(parent).display)) parent = parent.parentElement;
    if (!parent || !box.isConnected) return;
    if (box.getBoundingClientRect().width > parent.clientWidth + 1) {
      box.classList.add("vx-math-wide");
      setScrolling(box, true);
    }
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(check);
  else setTimeout(check, 0);
}

/** Clears `el` and writes `text` into it, formulas typeset, line breaks kept. */
export function renderRichText(el: HTMLElement, text: string): void {
  el.textContent = "";
  el.classList.add("vx-rich");
  const pieces = splitMath(text ?? "");
  pieces.forEach((piece, i) => {
    if (piece.kind === "text") {
      // A display formula stands on its own line: the blanks beside it go.
      let t = piece.text;
      const before = pieces[i - 1];
      const after = pieces[i + 1];
      if (before && before.kind === "math" && before.display) t = t.replace(/^[ \t]*\n?/, "");
      if (after && after.kind === "math" && after.display) t = t.replace(/\n?[ \t]*$/, "");
      if (t) el.appendChild(document.createTextNode(t));
    } else {
      el.appendChild(mathNode(piece));
    }
  });
}

/** A new element of `tag` holding `text` rendered as by renderRichText. */
export function richElement(tag: string, text: string, className?: string): HTMLElement {
  const el = document.createElement(tag);
  if (className) el.className = className;
  renderRichText(el, text);
  return el;
}

/**
 * The picture address to use, or null: only the centre's own pictures under
 * /assets/ and absolute http(s) addresses are loaded.
 */
export function safePictureSrc(url: string | null | undefined): string | null {
  if (typeof url !== "string") return null;
  const u = url.trim();
  if (u.startsWith("/assets/")) return u;
  if (!/^https?:\/\//i.test(u)) return null;
  try {
    const parsed = new URL(u);
    if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
    return parsed.href;
  } catch {
    return null;
  }
}

/** An <img> for a question picture, or null when there is none or it is refused. */
export function renderPicture(url: string | null | undefined, alt: string): HTMLElement | null {
  const src = safePictureSrc(url);
  if (!src) return null;
  const img = document.createElement("img");
  img.className = "vx-picture";
  img.alt = alt;
  img.decoding = "async";
  img.referrerPolicy = "no-referrer";
  img.src = src;
  return img;
}

/** Small helper: an element with text content and an optional class. */
export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  text?: string,
  className?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}
