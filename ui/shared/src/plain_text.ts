// Server text for a plain text file: every formula written as it reads
// ("x²", "1/2", "√(x + 1)"), or, when it has no such reading (integrals,
// matrices, anything unknown), its TeX source marked "[formula: …]".
import { splitMath } from "./render";

const SYMBOLS: Record<string, string> = {
  alpha: "α", beta: "β", gamma: "γ", delta: "δ", epsilon: "ε", varepsilon: "ε", zeta: "ζ", eta: "η",
  theta: "θ", vartheta: "θ", iota: "ι", kappa: "κ", lambda: "λ", mu: "μ", nu: "ν", xi: "ξ", pi: "π",
  rho: "ρ", sigma: "σ", tau: "τ", upsilon: "υ", phi: "φ", varphi: "φ", chi: "χ", psi: "ψ", omega: "ω",
  Gamma: "Γ", Delta: "Δ", Theta: "Θ", Lambda: "Λ", Xi: "Ξ", Pi: "Π", Sigma: "Σ", Phi: "Φ", Psi: "Ψ",
  Omega: "Ω",
  times: "×", div: "÷", pm: "±", mp: "∓", cdot: "·", ast: "*", le: "≤", leq: "≤", ge: "≥", geq: "≥",
  ne: "≠", neq: "≠", approx: "≈", equiv: "≡", sim: "~", propto: "∝", infty: "∞", circ: "°", degree: "°",
  to: "→", rightarrow: "→", leftarrow: "←", Rightarrow: "⇒", Leftarrow: "⇐", Leftrightarrow: "⇔",
  leftrightarrow: "↔", rightleftharpoons: "⇌", in: "∈", notin: "∉", subset: "⊂", subseteq: "⊆",
  supset: "⊃", cup: "∪", cap: "∩", emptyset: "∅", varnothing: "∅", angle: "∠", triangle: "△",
  perp: "⊥", parallel: "∥", therefore: "∴", because: "∵", ldots: "…", dots: "…", cdots: "⋯",
  prime: "′", partial: "∂", nabla: "∇", forall: "∀", exists: "∃", neg: "¬", lt: "<", gt: ">",
  "%": "%", $: "$", "&": "&", "#": "#", _: "_", "{": "{", "}": "}", "|": "‖",
  ",": " ", ";": " ", ":": " ", " ": " ", "!": "", quad: " ", qquad: " ",
};

// Symbols between two terms, whose blanks around them stay.
const OPERATORS = new Set([
  "times", "div", "pm", "mp", "cdot", "ast", "le", "leq", "ge", "geq", "ne", "neq", "approx", "equiv", "sim",
  "propto", "to", "rightarrow", "leftarrow", "Rightarrow", "Leftarrow", "Leftrightarrow", "leftrightarrow",
  "rightleftharpoons", "in", "notin", "subset", "subseteq", "supset", "cup", "cap", "perp", "parallel", "lt", "gt",
  "quad", "qquad",
]);

// Function names set upright in TeX, written as their name.
const NAMES = new Set([
  "sin", "cos", "tan", "cot", "sec", "csc", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh",
  "log", "ln", "lg", "exp", "lim", "max", "min", "det", "gcd", "mod", "bmod",
]);

// Commands that only size or style what follows, with no reading of their own.
const QUIET = new Set(["left", "right", "big", "Big", "bigg", "Bigg", "displaystyle", "textstyle", "limits"]);

// Commands whose one argument is written as it is.
const WRAPPERS = new Set(["text", "textrm", "textbf", "textit", "mathrm", "mathbf", "mathit", "mathsf", "operatorname", "mbox"]);

const SUPERSCRIPT: Record<string, string> = {
  "0": "⁰", "1": "¹", "2": "²", "3": "³", "4": "⁴", "5": "⁵", "6": "⁶", "7": "⁷", "8": "⁸", "9": "⁹",
  "+": "⁺", "-": "⁻", "−": "⁻", "=": "⁼", "(": "⁽", ")": "⁾", n: "ⁿ", i: "ⁱ", "°": "°",
};

const SUBSCRIPT: Record<string, string> = {
  "0": "₀", "1": "₁", "2": "₂", "3": "₃", "4": "₄", "5": "₅", "6": "₆", "7": "₇", "8": "₈", "9": "₉",
  "+": "₊", "-": "₋", "−": "₋", "=": "₌", "(": "₍", ")": "₎",
};

/** Thrown inside the reader when a formula has no plain reading. */
class NoReading extends Error {}

class Reader {
  private i = 0;
  constructor(private readonly s: string) {}

  /** The whole formula, or up to the closing "}" of a group (not eaten). */
  sequence(inGroup: boolean): string {
    let out = "";
    while (this.i < this.s.length) {
      const c = this.s[this.i];
      if (c === "}") {
        if (!inGroup) throw new NoReading();
        return out;
      }
      if (c === "^" || c === "_") {
        this.i += 1;
        out += script(this.argument(), c === "^" ? SUPERSCRIPT : SUBSCRIPT, c);
        continue;
      }
      out += this.atom();
    }
    if (inGroup) throw new NoReading();
    return out;
  }

  /** One argument: a braced group, a command or a single character. */
  argument(): string {
    this.skipSpace();
    if (this.i >= this.s.length) throw new NoReading();
    if (this.s[this.i] === "{") return this.group();
    if (this.s[this.i] === "}" || this.s[this.i] === "^" || this.s[this.i] === "_") throw new NoReading();
    return this.atom();
  }

  private group(): string {
    this.i += 1; // "{"
    const inner = this.sequence(true);
    this.i += 1; // "}"
    return inner;
  }

  private skipSpace(): void {
    while (this.i < this.s.length && /\s/.test(this.s[this.i])) this.i += 1;
  }

  private atom(): string {
    const c = this.s[this.i];
    if (c === "{") return this.group();
    if (c === "\\") return this.command();
    this.i += 1;
    if (/\s/.test(c)) {
      this.skipSpace();
      return " ";
    }
    if (c === "~") return " ";
    if (c === "&") throw new NoReading(); // alignment: a table, not a line
    return c;
  }

  private command(): string {
    this.i += 1; // "\"
    const m = /^[A-Za-z]+/.exec(this.s.slice(this.i));
    let name: string;
    if (m) {
      name = m[0];
      this.i += name.length;
    } else {
      if (this.i >= this.s.length) throw new NoReading();
      name = this.s[this.i];
      this.i += 1;
    }
    if (name in SYMBOLS) {
      // As in TeX, the blank after a letter-like command ("\alpha x",
      // "\triangle ABC") is not written; around an operator it is kept.
      if (m && !OPERATORS.has(name)) this.skipSpace();
      return SYMBOLS[name];
    }
    if (NAMES.has(name)) return name + (this.peekLetter() ? " " : "");
    if (QUIET.has(name)) {
      this.skipSpace();
      // \left. and \right. stand for no delimiter at all.
      if ((name === "left" || name === "right") && this.s[this.i] === ".") this.i += 1;
      return "";
    }
    if (WRAPPERS.has(name)) {
      this.skipSpace();
      if (this.s[this.i] !== "{") return this.argument();
      return this.literalGroup(name.startsWith("text") || name === "mbox");
    }
    if (name === "frac" || name === "dfrac" || name === "tfrac") {
      const top = this.argument();
      const bottom = this.argument();
      return bracket(top) + "/" + bracket(bottom);
    }
    if (name === "sqrt") {
      this.skipSpace();
      let index = "";
      if (this.s[this.i] === "[") {
        const end = this.s.indexOf("]", this.i);
        if (end < 0) throw new NoReading();
        index = new Reader(this.s.slice(this.i + 1, end)).sequence(false).trim();
        this.i = end + 1;
      }
      const body = this.argument();
      const root = index === "3" ? "∛" : index === "4" ? "∜" : index ? script(index, SUPERSCRIPT, "^") + "√" : "√";
      return root + bracket(body);
    }
    throw new NoReading();
  }

  /** A braced argument; as plain text (\text) or read as a formula. */
  private literalGroup(asText: boolean): string {
    if (!asText) return this.group();
    let depth = 0;
    let out = "";
    for (; this.i < this.s.length; this.i += 1) {
      const c = this.s[this.i];
      if (c === "{") {
        depth += 1;
        if (depth === 1) continue;
      } else if (c === "}") {
        depth -= 1;
        if (depth === 0) {
          this.i += 1;
          return out;
        }
      } else if (c === "\\" && this.i + 1 < this.s.length && /[{}%$&#_ ]/.test(this.s[this.i + 1])) {
        this.i += 1;
        out += this.s[this.i];
        continue;
      } else if (c === "\\") {
        throw new NoReading();
      }
      out += c;
    }
    throw new NoReading();
  }

  private peekLetter(): boolean {
    return /^[A-Za-z0-9\\]/.test(this.s.slice(this.i).replace(/^\s+/, ""));
  }
}

/** "x+1" as "(x+1)" when it is more than one number, letter or bracketed whole. */
function bracket(text: string): string {
  const t = text.trim();
  if (/^[\p{L}\p{N}.′°]+$/u.test(t)) return t;
  if (/^\(.*\)$/.test(t) && balancedInside(t)) return t;
  return "(" + t + ")";
}

function balancedInside(t: string): boolean {
  let depth = 0;
  for (let k = 0; k < t.length; k++) {
    if (t[k] === "(") depth += 1;
    else if (t[k] === ")") depth -= 1;
    if (depth === 0 && k < t.length - 1) return false;
  }
  return depth === 0;
}

/** "2" as "²" when every character has a small form, else "^(…)" or "^x". */
function script(arg: string, table: Record<string, string>, mark: string): string {
  const t = arg.trim();
  if (t === "") return "";
  if (mark === "^" && (t === "°" || t === "′")) return t;
  if (Array.from(t).every((ch) => ch in table)) return Array.from(t).map((ch) => table[ch]).join("");
  return mark + (Array.from(t).length === 1 ? t : "(" + t + ")");
}

/** The plain reading of TeX `tex` ("x^2" → "x²"), or null when it has none. */
export function plainFormula(tex: string): string | null {
  try {
    const out = new Reader(tex)
      .sequence(false)
      .replace(/\s+/g, " ")
      .replace(/([([]) /g, "$1")
      .replace(/ ([)\]])/g, "$1")
      .trim();
    return out === "" ? null : out;
  } catch (e) {
    if (e instanceof NoReading) return null;
    throw e;
  }
}

/**
 * `text` with each formula between its delimiters replaced by its plain
 * reading, or by "[formula: TeX]" when it has none.
 */
export function plainText(text: string): string {
  return splitMath(text ?? "")
    .map((piece) => {
      if (piece.kind === "text") return piece.text;
      const reading = plainFormula(piece.tex);
      return reading ?? "[formula: " + piece.tex.trim() + "]";
    })
    .join("");
}
