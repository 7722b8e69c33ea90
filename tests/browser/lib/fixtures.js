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

// A full JAMB paper: English Language 60 questions (one of them under a long
// passage), Mathematics, Physics and Chemistry 40 each: 180 on screen.
const PASSAGE_MARK = 'Read the passage and answer the question after it.';
const PASSAGE_PARAGRAPHS = [
  'The harmattan came early to Ilorin that year. By the second week of November the sky had lost its blue and taken on the colour of old paper, and the dust settled on everything: on the mango leaves, on the tin roofs of the market stalls, on the exercise books that Kemi carried to school each morning wrapped in a plastic bag.',
  'Her mother sold pepper and tomatoes at the Oja Oba market, and Kemi helped her every Saturday. She had learnt to tell a good basket from a bad one by the weight of it in her hands, and to count change faster than the women who had sat there for twenty years. Her mother said that the market was a school too, and that its examinations came every day.',
  'In the evenings the power failed as often as it stayed, and Kemi read by the light of a rechargeable lamp that her uncle had brought from Lagos. She read the same chemistry textbook three times that term, underlining in pencil so that the book could be sold on to a younger pupil when she was done with it. When the lamp faded she recited the periodic table to the dark.',
  'The examination was set for April. Her teacher, Mr Adebayo, had told the class that the computer-based test was not harder than the paper one, only different: the questions came one at a time on a screen, the clock sat in the corner counting down, and a grid of numbers showed which questions had been answered. "Do not let the machine frighten you," he said. "It is only a page that turns by itself."',
  'Kemi practised on the school computer whenever the laboratory was open. At first she lost her place in the long passages and scrolled up and down looking for the clock. Later she learnt to read the question first, then the passage, then the question again, and to answer the easy questions before the hard ones, coming back to the blank numbers in the grid at the end.',
  'On the morning of the examination the harmattan had lifted. The sky was blue again over the centre, and the queue of candidates stretched past the gate. Kemi held her slip in one hand and her mother\'s blessing in the other, and when her number was called she walked in without looking back.',
];
const PASSAGE_QUESTION = `${PASSAGE_MARK}\n\n${PASSAGE_PARAGRAPHS.join('\n\n')}\n\nAccording to the passage, what did Kemi learn to do with the long passages?`;

function subjectItems(subject, count, first) {
  const items = [];
  for (let k = 0; k < count; k++) {
    const n = k + 1;
    items.push({
      question: `${subject}, practice item ${n}: which of the options below is the right one for item ${n}?`,
      options: [`Option one of item ${n}`, `Option two of item ${n}`, `Option three of item ${n}`, `Option four of item ${n}`],
      answer: 'ABCD'[k % 4],
      explanation: `Item ${n} of ${subject}.`,
      examYear: '2023',
    });
  }
  if (first) items[0] = first;
  return items;
}

function fullPack(subject, count, first) {
  return {
    packId: `jamb:${subject}`,
    exam: 'jamb',
    subject,
    version: 'v1',
    years: '2023',
    questions: count,
    pictures: 0,
    theory: 0,
    sizeBytes: 65536,
    items: subjectItems(subject, count, first),
  };
}

const FULL_JAMB_SUBJECTS = ['English Language', 'Mathematics', 'Physics', 'Chemistry'];
const FULL_JAMB = [
  fullPack('English Language', 60, {
    question: PASSAGE_QUESTION,
    options: [
      'She read the question first, then the passage, then the question again.',
      'She skipped them and came back at the end of the examination.',
      'She asked Mr Adebayo to read them aloud to the class.',
      'She copied them into her exercise book before answering.',
      'She read them by the light of the rechargeable lamp.',
    ],
    answer: 'A',
    explanation: 'The fifth paragraph says so.',
    examYear: '2023',
  }),
  fullPack('Mathematics', 40),
  fullPack('Physics', 40),
  fullPack('Chemistry', 40),
];

// Question text -> the right option's letter.
const RIGHT = {};
for (const p of PACKS) for (const it of p.items) if (it.answer) RIGHT[it.question] = it.answer;

module.exports = { PACKS, QUESTIONS, RIGHT, HOSTILE_TEXT, BOLD_OPTION, FULL_JAMB, FULL_JAMB_SUBJECTS, PASSAGE_MARK };
