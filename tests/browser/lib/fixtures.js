'use strict';
// The fixture packs of the browser tests (ids "{exam}:{subject}", as the
// centre looks them up), in the fake cloud's catalogue
// form with questions set by hand ("items"). Questions are served in a
// shuffled order, so tests find them by their text: `right` maps a
// question's text to the letter of its right option.

const PICTURE_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60" viewBox="0 0 120 60">
<rect width="120" height="60" fill="#f4f1e8"/><line x1="5" y1="55" x2="60" y2="10" stroke="#b00" stroke-width="3"/>
<rect x="60" y="5" width="6" height="50" fill="#246"/></svg>`;

const HOSTILE_TEXT = '<img src=x onerror="window.__pwned=1">';
const BOLD_OPTION = '<b>bold</b>';

const QUESTIONS = {
  square: 'What is \\(x^2\\) when x = 3?',
  half: 'Which decimal is $$\\frac{1}{2}$$ written another way?',
  money: 'A pen costs $5 and a ruler costs 3 naira. Which number is the price of the pen?',
  ray: 'The picture shows a ray of light. What does it meet?',
  force: 'What is the unit of force?',
  hostile: HOSTILE_TEXT,
  vote: 'At what age can a Nigerian vote?',
  cell: 'Which part of a cell holds its genes?',
  leaf: 'Where does photosynthesis mostly happen?',
  theory: 'Describe how a green plant makes its food.',
};

const PACKS = [
  {
    packId: 'jamb:Mathematics',
    exam: 'jamb',
    subject: 'Mathematics',
    version: 'v1',
    years: '2021 to 2023',
    questions: 3,
    pictures: 0,
    theory: 0,
    sizeBytes: 4096,
    items: [
      { question: QUESTIONS.square, options: ['9', '6', '3', '\\(x^3\\)'], answer: 'A', explanation: 'Three times three is nine.', examYear: '2023' },
      { question: QUESTIONS.half, options: ['0.2', '0.5', '1.2', '2.0'], answer: 'B', explanation: 'One divided by two is 0.5.', examYear: '2022' },
      { question: QUESTIONS.money, options: ['3', '8', '5', '15'], answer: 'C', explanation: 'The pen costs $5.', examYear: '2021' },
    ],
  },
  {
    packId: 'jamb:Physics',
    exam: 'jamb',
    subject: 'Physics',
    version: 'v1',
    years: '2022',
    questions: 2,
    pictures: 0,
    theory: 0,
    sizeBytes: 4096,
    items: [
      {
        question: QUESTIONS.ray,
        options: ['A prism', 'A mirror', 'A lens', 'Nothing'],
        answer: 'B',
        explanation: 'It is reflected by the mirror.',
        examYear: '2022',
        picture: { name: 'ray.svg', base64: Buffer.from(PICTURE_SVG).toString('base64') },
      },
      { question: QUESTIONS.force, options: ['Joule', 'Watt', 'Pascal', 'Newton'], answer: 'D', explanation: 'Force is measured in newtons.', examYear: '2022' },
    ],
  },
  {
    packId: 'jamb:Civic Education',
    exam: 'jamb',
    subject: 'Civic Education',
    version: 'v1',
    years: '2022',
    questions: 2,
    pictures: 0,
    theory: 0,
    sizeBytes: 4096,
    items: [
      { question: QUESTIONS.hostile, options: [BOLD_OPTION, 'plain', '<script>window.__pwned=2</script>', 'none'], answer: 'A', explanation: '<i>not italic</i>', examYear: '2022' },
      { question: QUESTIONS.vote, options: ['16', '18', '21', '25'], answer: 'B', explanation: 'Eighteen.', examYear: '2022' },
    ],
  },
  {
    packId: 'waec:Biology',
    exam: 'waec',
    subject: 'Biology',
    version: 'v1',
    years: '2023',
    questions: 3,
    pictures: 0,
    theory: 1,
    sizeBytes: 4096,
    items: [
      { question: QUESTIONS.cell, options: ['Cell wall', 'Nucleus', 'Vacuole', 'Membrane'], answer: 'B', explanation: 'The nucleus holds the genes.', examYear: '2023' },
      { question: QUESTIONS.leaf, options: ['Root', 'Stem', 'Leaf', 'Flower'], answer: 'C', explanation: 'Leaves hold the chlorophyll.', examYear: '2023' },
      { question: QUESTIONS.theory, questionType: 'theory', options: [], answer: '', explanation: 'Photosynthesis.', examYear: '2023' },
    ],
  },
];

// Question text -> the right option's letter.
const RIGHT = {};
for (const p of PACKS) for (const it of p.items) if (it.answer) RIGHT[it.question] = it.answer;

module.exports = { PACKS, QUESTIONS, RIGHT, HOSTILE_TEXT, BOLD_OPTION };
