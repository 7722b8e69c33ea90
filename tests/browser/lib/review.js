'use strict';
// Checks of a result page as its reader meets it, shared by the learner
// page and the desktop window: where the actions sit against the
// corrections, whether the score table breaks inside a word, and the
// subjects' order in the subject line, the table and the folds.

const assert = require('node:assert/strict');

const STATUS_ORDER = ['Wrong', 'Unanswered', 'Waiting for marks', 'Marked', 'Correct'];

// Every action named lies wholly above the Corrections heading, and no
// correction is drawn before a subject is unfolded.
async function assertActionsAboveCorrections(page, names) {
  const heading = await page.getByRole('heading', { level: 2, name: 'Corrections', exact: true }).boundingBox();
  assert.ok(heading, 'the Corrections heading is shown');
  for (const name of names) {
    const box = await page.getByRole('button', { name, exact: true }).boundingBox();
    assert.ok(box, `the action "${name}" is shown`);
    assert.ok(box.y + box.height <= heading.y, `"${name}" ends at ${box.y + box.height} px, the corrections begin at ${heading.y} px`);
  }
  assert.equal(await page.locator('.vx-correction').count(), 0, 'corrections drawn before a subject was unfolded');
}

// The score table's cells whose text takes more than one line (the heads,
// the numbers and "Total"; a subject's name may wrap between its words).
function wrappedScoreCells(page) {
  return page.evaluate(() => {
    const out = [];
    for (const cell of document.querySelectorAll('table.vx-scores th, table.vx-scores td')) {
      if (cell.tagName === 'TH' && cell.closest('tbody')) continue;
      const range = document.createRange();
      range.selectNodeContents(cell);
      const tops = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top)));
      if (tops.size > 1) out.push(`${cell.textContent} (${tops.size} lines)`);
    }
    return out;
  });
}

async function assertNoWrappedScores(page, where) {
  assert.deepEqual(await wrappedScoreCells(page), [], `score cells broken over lines (${where})`);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(wide <= 0, `the page scrolls sideways by ${wide} px (${where})`);
}

// The subjects as the subject line, the score table and the folds list
// them; all three must be one order. Returns it.
async function assertOneSubjectOrder(page, examLabel) {
  const line = (await page.locator('.vx-review-sub').first().innerText()).trim();
  const table = (await page.getByRole('table', { name: 'Scores' }).locator('tbody th').allInnerTexts()).map((t) => t.trim());
  const folds = (await page.locator('details.vx-group > summary .vx-group-name').allInnerTexts()).map((t) => t.trim());
  assert.equal(line, `${examLabel} · ${table.join(', ')}`, 'the subject line follows the table');
  assert.deepEqual(folds, table, 'the folded subjects follow the table');
  return table;
}

// Unfolds `subject` and answers the statuses of its corrections in the
// order shown, checking wrong and unanswered come first.
async function unfoldSubject(page, subject) {
  const group = page.locator('details.vx-group').filter({ has: page.locator('summary .vx-group-name', { hasText: subject }) });
  await group.locator('summary').click();
  await group.locator('.vx-correction').first().waitFor();
  const statuses = (await group.locator('.vx-correction-head .vx-badge').allInnerTexts()).map((t) => t.trim());
  const ranks = statuses.map((s) => STATUS_ORDER.indexOf(s));
  assert.ok(!ranks.includes(-1), `unknown status among ${statuses.join(', ')}`);
  for (let i = 1; i < ranks.length; i++) {
    assert.ok(ranks[i - 1] <= ranks[i], `in ${subject}, "${statuses[i]}" comes after "${statuses[i - 1]}"`);
  }
  return statuses;
}

module.exports = { assertActionsAboveCorrections, assertNoWrappedScores, assertOneSubjectOrder, unfoldSubject };
