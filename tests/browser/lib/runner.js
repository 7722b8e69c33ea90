'use strict';
// The exam runner on screen, in both front ends: its moves, and where its
// parts are (the question's number, the bar with the countdown, Previous and
// Next, the palette's numbers). Found by roles and names; the bar by its
// class. Every wait is bounded.

const assert = require('node:assert/strict');
const { eventually } = require('./learner');

function questionHeading(page, n) {
  return page.getByRole('heading', { level: 2, name: `Question ${n}`, exact: true });
}

function palette(page) {
  return page.getByRole('navigation', { name: 'Questions' });
}

function cell(page, n) {
  return palette(page).getByRole('button', { name: new RegExp(`^Question ${n}(, answered)?$`) });
}

// The bar kept at the top of the exam.
function bar(page) {
  return page.locator('.vx-runner-bar');
}

function timer(page) {
  return page.getByRole('timer', { name: 'Time left' });
}

// The countdown's place in the bar, whatever it shows: a timer named
// "Time left" while it counts, plain "Submitting…" while a submission runs.
function countdown(page) {
  return bar(page).locator('.vx-timer');
}

function button(page, name) {
  return page.getByRole('button', { name, exact: true });
}

// The number shown in the bar ("Question n of N").
async function shownNumber(page) {
  const text = await bar(page).innerText();
  const m = text.match(/Question (\d+) of (\d+)/);
  return m ? { n: Number(m[1]), total: Number(m[2]) } : null;
}

// Waits for question `n` and checks that its number is on screen below the
// bar and holds the focus.
async function assertQuestionInView(page, n, what) {
  const heading = questionHeading(page, n);
  await heading.waitFor({ timeout: 10000 });
  const at = await eventually(`question ${n} in view after ${what}`, async () => {
    const g = await heading.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const bar = document.querySelector('.vx-runner-bar').getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, barBottom: bar.bottom, height: innerHeight, focused: document.activeElement === el };
    });
    return g.top >= g.barBottom - 1 && g.bottom <= g.height && g.focused ? g : Promise.reject(new Error(JSON.stringify(g)));
  }, 3000);
  return at;
}

const scrollY = (page) => page.evaluate(() => window.scrollY);

// Moves of every kind to question `to` from where the runner is.
const MOVES = {
  next: (page) => button(page, 'Next').click(),
  previous: (page) => button(page, 'Previous').click(),
  right: (page) => page.keyboard.press('ArrowRight'),
  left: (page) => page.keyboard.press('ArrowLeft'),
};

// A palette tap on `n`; where subject tabs show, the subject's tab first.
async function paletteMove(page, n, subject) {
  const tab = palette(page).getByRole('tab', { name: subject, exact: true });
  if (await tab.isVisible()) await tab.click();
  await cell(page, n).click();
}

// Every visible palette number: one line of text, all cells of one height,
// nothing cut off.
async function paletteCells(page) {
  return palette(page)
    .getByRole('button', { name: /^Question \d+/ })
    .evaluateAll((els) =>
      els
        .filter((el) => el.offsetParent !== null)
        .map((el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return { text: el.textContent, lines: range.getClientRects().length, height: el.offsetHeight, fits: el.scrollWidth <= el.clientWidth };
        }),
    );
}

async function assertPaletteUnwrapped(page) {
  const cells = await paletteCells(page);
  assert.ok(cells.length > 0, 'palette numbers shown');
  const bad = cells.filter((c) => c.lines !== 1 || !c.fits || c.height !== cells[0].height);
  assert.deepEqual(bad, [], `palette numbers that wrap or are cut (first cell ${JSON.stringify(cells[0])})`);
  return cells;
}

// Whether the whole of `locator` is on screen.
function onScreen(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
  });
}

// Whether `locator` has scrolled out of sight (above the screen or under the bar).
function underBar(locator) {
  return locator.evaluate((el) => {
    const bar = document.querySelector('.vx-runner-bar').getBoundingClientRect();
    return el.getBoundingClientRect().bottom <= bar.bottom;
  });
}

// The control holding the focus, as a person meets it: its role and name
// (a radio's name is its label's text).
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { role: 'none', name: '' };
    const role = el.getAttribute('role') || (el.tagName === 'INPUT' ? el.type : el.tagName.toLowerCase());
    const label = el.tagName === 'INPUT' && el.closest('label') ? el.closest('label').textContent : null;
    return { role, name: (el.getAttribute('aria-label') || label || el.textContent || '').trim().replace(/\s+/g, ' ') };
  });
}

// The controls Tab reaches from the focus now, `n` presses (Shift+Tab with
// {back: true}).
async function tabStops(page, n, { back = false } = {}) {
  const stops = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    stops.push(await focused(page));
  }
  return stops;
}

// The colours `locator` is drawn in (text, fill, border) as [r, g, b].
function colours(locator) {
  return locator.evaluate((el) => {
    const rgb = (v) => (v.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
    const cs = getComputedStyle(el);
    return { text: rgb(cs.color), fill: rgb(cs.backgroundColor), border: rgb(cs.borderTopColor), weight: Number(cs.fontWeight) };
  });
}

// Relative luminance and contrast ratio (WCAG 2).
function luminance([r, g, b]) {
  const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The numbers in the first row of the palette's first grid on screen.
function paletteColumns(page) {
  return palette(page)
    .locator('.vx-palette-grid')
    .evaluateAll((grids) => {
      const grid = grids.find((g) => g.offsetParent !== null);
      const cells = [...grid.children];
      return cells.filter((c) => c.offsetTop === cells[0].offsetTop).length;
    });
}

module.exports = {
  focused, tabStops, colours, luminance, contrast, paletteColumns,
  underBar,
  questionHeading, bar, palette, cell, timer, countdown, button, shownNumber, assertQuestionInView, scrollY, MOVES, paletteMove,
  paletteCells, assertPaletteUnwrapped, onScreen };
