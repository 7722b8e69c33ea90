// Small DOM helpers shared by both front ends. Text always goes in as text
// nodes, so whatever a server or the cloud sends (names, subjects, messages)
// shows literally.

export type Child = Node | string | null | undefined | false;
export type Attrs = Record<string, string | number | boolean | null | undefined>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const name of Object.keys(attrs)) {
    const value = attrs[name];
    if (value === null || value === undefined || value === false) continue;
    node.setAttribute(name, value === true ? "" : String(value));
  }
  append(node, ...children);
  return node;
}

export function append(parent: Node, ...children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
  }
}

export function clear(node: Node): void {
  while (node.firstChild) node.removeChild(node.firstChild);
}

/** A button of type "button" that runs `onClick`. */
export function button(label: string, onClick: () => void, className = "button"): HTMLButtonElement {
  const b = h("button", { type: "button", class: className }, label);
  b.addEventListener("click", onClick);
  return b;
}

/**
 * The error line of a screen: shows `message` (or nothing for null) in one
 * role="alert" element placed in `slot`.
 */
export function showAlert(slot: HTMLElement, message: string | null, ...more: Child[]): void {
  clear(slot);
  if (message === null) return;
  const box = h("div", { role: "alert", class: "alert" }, h("p", {}, message));
  for (const line of more) if (line) append(box, typeof line === "string" ? h("p", {}, line) : line);
  slot.appendChild(box);
}

/**
 * Gives `el` the focus, brought into the middle of the screen when any of
 * it is out of view or under the banner stuck at the top (whose height the
 * page keeps in --vx-sticky-top).
 */
export function focusInView(el: HTMLElement): void {
  const r = el.getBoundingClientRect();
  const top = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--vx-sticky-top")) || 0;
  const height = window.innerHeight || document.documentElement.clientHeight;
  if (r.top < top || r.bottom > height) el.scrollIntoView({ block: "center" });
  el.focus({ preventScroll: true });
}

/** Lifetime of a screen: late replies and timers stop once it is left. */
export class Life {
  alive = true;
  private timers: number[] = [];
  private intervals: number[] = [];

  after(ms: number, fn: () => void): void {
    this.timers.push(
      window.setTimeout(() => {
        if (this.alive) fn();
      }, ms),
    );
  }

  every(ms: number, fn: () => void): number {
    const id = window.setInterval(() => {
      if (this.alive) fn();
    }, ms);
    this.intervals.push(id);
    return id;
  }

  stop(id: number): void {
    window.clearInterval(id);
  }

  end(): void {
    this.alive = false;
    for (const t of this.timers) window.clearTimeout(t);
    for (const i of this.intervals) window.clearInterval(i);
    this.timers = [];
    this.intervals = [];
  }
}

/** "1 practice", "3 practices". */
export function count(n: number, one: string, many: string): string {
  return n + " " + (n === 1 ? one : many);
}

export const EXAM_NAMES: Record<string, string> = { jamb: "JAMB", waec: "WAEC", ai: "AI" };

export function examName(kind: string): string {
  return EXAM_NAMES[kind] || kind.toUpperCase();
}

/** A time as this device shows times: "14:05", or with the date when not today. */
export function showTime(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return iso;
  const d = new Date(t);
  const time = d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  if (d.toDateString() === new Date().toDateString()) return time;
  return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" }) + ", " + time;
}

export function setTitle(text: string): void {
  document.title = text + " · Vellix";
}
