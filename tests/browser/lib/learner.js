'use strict';
// Steps of a learner on the page, found by the roles, labels and texts the
// page shows a person. Every wait is bounded.

const assert = require('node:assert/strict');
const { QUESTIONS, RIGHT } = require('./fixtures');

// Polls `fn` until it gives a truthy value (given back), at most `ms`.
async function eventually(what, fn, ms = 10000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function h1(page, name) {
  return page.getByRole('heading', { level: 1, name, exact: typeof name === 'string' });
}

async function waitForScreen(page, name, ms = 15000) {
  await h1(page, name).waitFor({ state: 'visible', timeout: ms });
}

async function alertText(page) {
  const alerts = page.getByRole('alert');
  const texts = await alerts.allInnerTexts();
  return texts.join('\n');
}

async function waitForAlert(page, pattern, ms = 10000) {
  return eventually(`an alert matching ${pattern}`, async () => {
    const t = await alertText(page);
    return (typeof pattern === 'string' ? t.includes(pattern) : pattern.test(t)) && t;
  }, ms);
}

async function fillSignIn(page, username, pin) {
  await page.getByLabel('Username', { exact: true }).fill(username);
  await page.getByLabel('PIN', { exact: true }).fill(pin);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

// Opens the sign-in screen of the centre and signs in; waits for home.
async function signIn(page, centre, username, fullName) {
  await page.goto(`${centre.driver.origin}/signin`);
  await waitForScreen(page, centre.name);
  await fillSignIn(page, username, centre.pins[username]);
  await waitForScreen(page, `Hello, ${fullName}`);
}

const EXAM_LABEL = { jamb: 'JAMB', waec: 'WAEC', ai: 'AI' };

// From home: the start screen, the exam kind, subjects (and theory), then
// the runner. The session id from the address.
async function startExam(page, { exam, subjects, withTheory = false, onStartScreen }) {
  await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
  await waitForScreen(page, 'Start an exam');
  await page.getByRole('radio', { name: EXAM_LABEL[exam], exact: true }).check();
  for (const s of subjects) await page.getByRole('checkbox', { name: s, exact: true }).check();
  if (withTheory) await page.getByRole('checkbox', { name: 'Include theory questions', exact: true }).check();
  if (onStartScreen) await onStartScreen();
  await page.getByRole('button', { name: 'Start exam', exact: true }).click();
  await waitForScreen(page, `${EXAM_LABEL[exam]} practice`);
  const m = new URL(page.url()).pathname.match(/^\/exam\/([^/]+)$/);
  assert.ok(m, `the runner's address: ${page.url()}`);
  return decodeURIComponent(m[1]);
}

// A plain piece of each fixture question's text (formulas are typeset, so
// their source is not on the page).
const MARKS = {
  square: 'when x = 3',
  half: 'written another way',
  money: 'price of the pen',
  ray: 'ray of light',
  force: 'unit of force',
  hostile: 'onerror=',
  vote: 'Nigerian vote',
  cell: 'holds its genes',
  leaf: 'photosynthesis mostly',
  theory: 'green plant makes its food',
};

// The runner's position: {n, total, key} (key: the fixture question shown).
async function position(page) {
  return eventually('the question shown', async () => {
    const body = await page.locator('body').innerText();
    const m = body.match(/Question (\d+) of (\d+)/);
    const keys = Object.keys(MARKS).filter((k) => body.includes(MARKS[k]));
    return m && keys.length === 1 && { n: Number(m[1]), total: Number(m[2]), key: keys[0] };
  });
}

function options(page) {
  return page.getByRole('radiogroup', { name: 'Options' });
}

function option(page, letter) {
  return options(page).getByRole('radio', { name: new RegExp(`^${letter}\\. `) });
}

function isAnswerReply(r) {
  return r.request().method() === 'POST' && /\/api\/sessions\/[^/]+\/answer$/.test(new URL(r.url()).pathname);
}

// Chooses `letter` and waits for the centre's acknowledgement (a 200).
async function answer(page, letter, { byKey = false } = {}) {
  const acknowledged = page.waitForResponse((r) => isAnswerReply(r) && r.status() === 200, { timeout: 10000 });
  if (byKey) await page.keyboard.press(letter);
  else await option(page, letter).check();
  await acknowledged;
}

async function answerRight(page, key, opts) {
  const letter = RIGHT[QUESTIONS[key]];
  await answer(page, letter, opts);
  return letter;
}

// Types a theory answer and waits for it to be stored.
async function typeTheory(page, text) {
  const stored = page.waitForResponse((r) => isAnswerReply(r) && r.status() === 200, { timeout: 10000 });
  await page.getByLabel('Your answer', { exact: true }).fill(text);
  await stored;
}

async function next(page) {
  const before = await position(page);
  await page.getByRole('button', { name: 'Next', exact: true }).click();
  return eventually('the next question', async () => {
    const p = await position(page);
    return p.n === before.n + 1 && p;
  });
}

function paletteButton(page, n) {
  return page.getByRole('navigation', { name: 'Questions' }).getByRole('button', { name: new RegExp(`^Question ${n}(, answered)?$`) });
}

async function waitForSaved(page) {
  await page.getByRole('status').filter({ hasText: 'All answers saved' }).first().waitFor({ timeout: 10000 });
}

// Lets the test say the time left that the centre's heartbeat tells the
// page: the returned function sets it (seconds; null: as the centre says).
async function tellTimeLeft(page) {
  let told = null;
  await page.route('**/api/heartbeat', async (route) => {
    const reply = await route.fetch();
    const json = await reply.json();
    if (told !== null && json.sessionId) json.remainingSec = told;
    await route.fulfill({ response: reply, json });
  });
  return (seconds) => { told = seconds; };
}

// The page's stored bearer token.
function pageToken(page) {
  return page.evaluate(() => localStorage.getItem('vellix.learner.token'));
}

module.exports = {
  eventually,
  h1,
  waitForScreen,
  alertText,
  waitForAlert,
  fillSignIn,
  signIn,
  startExam,
  position,
  options,
  option,
  answer,
  answerRight,
  typeTheory,
  next,
  paletteButton,
  waitForSaved,
  pageToken,
  tellTimeLeft,
  isAnswerReply,
  MARKS,
};
