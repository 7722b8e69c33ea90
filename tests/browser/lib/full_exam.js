'use strict';
// A JAMB exam at full size, as a hall sits it: English Language with 60
// questions and three more subjects with 40 each, 180 in all. The fake
// cloud makes every question ("Question 7 of Physics", option A right)
// unless a pack's `items` set some by hand. Also the steps that sit such an
// exam outside the page (the learner API, or the desktop commands), so a
// test starts at its result.

const assert = require('node:assert/strict');
const { api } = require('./centre');

// Picked in this order on purpose: English Language is not first, the
// questions (and so the scores) put it first.
const FULL_JAMB_SUBJECTS = ['Mathematics', 'English Language', 'Physics', 'Chemistry'];

function fullJambPacks(items = {}) {
  return FULL_JAMB_SUBJECTS.map((subject) => ({
    packId: `jamb:${subject}`,
    exam: 'jamb',
    subject,
    version: 'v1',
    years: '2023',
    questions: subject === 'English Language' ? 60 : 40,
    pictures: 0,
    theory: 0,
    sizeBytes: 65536,
    items: items[subject] || [],
  }));
}

// The answer given to the question at `index` of the exam: right (option
// A of a generated question), wrong, or none, in turn.
function answerFor(index) {
  const k = index % 3;
  return k === 0 ? 0 : k === 1 ? 1 : null;
}

// Sits the full JAMB through the learner API with `token`, answering by
// answerFor, and submits. The session's id.
async function sitOnCentre(centre, token) {
  const started = await api(centre, 'POST', '/api/sessions', {
    token,
    body: { exam: 'jamb', subjects: FULL_JAMB_SUBJECTS, year: null, withTheory: false },
  });
  assert.equal(started.status, 200, started.text);
  const view = started.json;
  assert.equal(view.questions.length, 180);
  for (const [i, q] of view.questions.entries()) {
    const option = answerFor(i);
    if (option === null) continue;
    const r = await api(centre, 'POST', `/api/sessions/${encodeURIComponent(view.id)}/answer`, {
      token,
      body: { questionId: q.id, option, typed: null, current: i },
    });
    assert.equal(r.status, 200, r.text);
  }
  const submitted = await api(centre, 'POST', `/api/sessions/${encodeURIComponent(view.id)}/submit`, { token });
  assert.equal(submitted.status, 200, submitted.text);
  return view.id;
}

// The same through the desktop commands of a signed-in personal computer.
async function sitOnDesktop(driver) {
  const view = await driver.ok('exam_start', {
    config: { surface: 'me', exam: 'jamb', subjects: FULL_JAMB_SUBJECTS, year: null, withTheory: false },
  });
  assert.equal(view.questions.length, 180);
  for (const [i, q] of view.questions.entries()) {
    const option = answerFor(i);
    if (option === null) continue;
    await driver.ok('exam_answer', { sessionId: view.id, questionId: q.id, option, current: i });
  }
  await driver.ok('exam_submit', { sessionId: view.id });
  return view.id;
}

module.exports = { FULL_JAMB_SUBJECTS, fullJambPacks, answerFor, sitOnCentre, sitOnDesktop };
