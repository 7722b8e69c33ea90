// Server text into the page. Everything the centre sends (questions, options,
// explanations, names, reasons) enters the document as text nodes; only the
// TeX between \( \), \[ \] or $$ $$ is typeset, by KaTeX with trust off.
import "./shared.css";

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

type KatexModule = typeof import("katex");
let katexLoad: Promise<KatexModule["default"] | null> | null = null;

// KaTeX and its style sheet load with the first formula, not with the page.
function loadKatex(): Promise<KatexModule["default"] | null> {
  if (!katexLoad) {
    katexLoad = Promise.all([import("katex"), import("katex/dist/katex.min.css")])
      .then(([mod]) => mod.default)
      .catch(() => {
        katexLoad = null; // try again with the next formula
        return null;
      });
  }
  return katexLoad;
}

function mathNode(piece: Extract<Piece, { kind: "math" }>): HTMLElement {
  const box = document.createElement("span");
  box.className = piece.display ? "vx-math vx-math-display" : "vx-math";
  if (piece.display) {
    // A wide formula scrolls inside its own box, never the page.
    box.tabIndex = 0;
  }
  // Empty while KaTeX loads; the TeX source itself only if it cannot load.
  box.setAttribute("aria-busy", "true");
  void loadKatex().then((katex) => {
    box.removeAttribute("aria-busy");
    if (!katex) {
      box.textContent = piece.source;
      return;
    }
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
    if (!piece.display) fitInline(box);
  });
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
      box.tabIndex = 0;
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
