import test from 'node:test';
import assert from 'node:assert/strict';
import { SETS, randomIndex, generatePassword, estimateBits } from '../page/src/lib/generator.js';

const CONFUSABLE = 'l1IO0';
const LEFT_OUT_PUNCTUATION = `"'()[]{}/\\,.:;<>|\``;

test('the four sets leave out confusable characters and make a 71-character pool', () => {
  assert.deepEqual(Object.keys(SETS), ['lower', 'upper', 'digits', 'symbols']);
  assert.deepEqual(Object.values(SETS).map((s) => s.length), [25, 24, 8, 14]);
  const pool = Object.values(SETS).join('');
  assert.equal(new Set(pool).size, 71);
  for (const ch of CONFUSABLE + LEFT_OUT_PUNCTUATION) assert.ok(!pool.includes(ch), ch);
  // every printable ASCII character is either in the pool or deliberately left out
  for (let c = 33; c < 127; c++) {
    const ch = String.fromCharCode(c);
    assert.ok(pool.includes(ch) !== (CONFUSABLE + LEFT_OUT_PUNCTUATION).includes(ch), ch);
  }
});

test('generatePassword gives the asked length with one character of each chosen set', () => {
  const table = [
    [{}, 20, ['lower', 'upper', 'digits', 'symbols']],
    [{ length: 2 }, 4, ['lower', 'upper', 'digits', 'symbols']],
    [{ length: 1, lower: false, symbols: 0 }, 2, ['upper', 'digits']],
    [{ length: 64, upper: false, digits: false, symbols: false }, 64, ['lower']],
    [{ length: 12, lower: false, upper: false, digits: false, symbols: false }, 12, ['lower']],
    [{ length: 0, lower: 'yes', upper: null, digits: undefined, symbols: 1 }, 3, ['lower', 'digits', 'symbols']],
  ];
  for (const [options, length, sets] of table) {
    const allowed = sets.map((name) => SETS[name]).join('');
    for (let round = 0; round < 50; round++) {
      const password = generatePassword(options);
      assert.equal(password.length, length, JSON.stringify(options));
      for (const ch of password) assert.ok(allowed.includes(ch), `${ch} outside ${sets}`);
      for (const name of sets) assert.ok([...SETS[name]].some((ch) => password.includes(ch)), `${name} missing`);
    }
  }
});

test('the guaranteed characters do not stay in front: the shuffle moves every set everywhere', () => {
  const seen = new Set();
  for (let round = 0; round < 400; round++) {
    const password = generatePassword({ length: 4 });
    seen.add([...password].map((ch) => Object.keys(SETS).find((name) => SETS[name].includes(ch))).join());
  }
  assert.equal(seen.size, 24, 'all 24 orders of the four sets appear');
});

test('randomIndex draws again instead of folding the top of the range onto small results', (t) => {
  // For n = 3 the largest accepted draw is 2^32 - 2; 2^32 - 1 would favour 0.
  const draws = [2 ** 32 - 1, 2 ** 32 - 1, 2 ** 32 - 2];
  const mock = t.mock.method(globalThis.crypto, 'getRandomValues', (array) => {
    array[0] = draws.shift();
    return array;
  });
  assert.equal(randomIndex(3), (2 ** 32 - 2) % 3);
  assert.equal(mock.mock.callCount(), 3);
  mock.mock.restore();
  for (const n of [1, 2, 7, 71, 2 ** 31 + 1]) {
    for (let i = 0; i < 200; i++) {
      const v = randomIndex(n);
      assert.ok(Number.isInteger(v) && v >= 0 && v < n, `${v} of ${n}`);
    }
  }
});

test('estimateBits sizes the pool by character kinds and discounts repeats', () => {
  const table = [
    ['', 0],
    [undefined, 0],
    ['aaaa', 9], // 26 pool, counted length 2: 2 * 4.70
    ['a', 5],
    ['abcdefgh', 38], // 8 * 4.70 = 37.6
    ['Ab1!', 26], // 95 pool: 4 * 6.57 = 26.3
    ['ABCD1234', 41], // 36 pool: 8 * 5.17 = 41.4
    ['é', 5], // non-ASCII letters count as "other": 33
    ['a b', 18], // white space is "other": 59 pool, 3 * 5.88 = 17.6
    ['😀😀😀', 10], // six code units, one code point: counted 2 of pool 33
    ['abababababab', 19], // 12 long, 2 distinct: counted 4 * 4.70 = 18.8
  ];
  for (const [password, bits] of table) assert.equal(estimateBits(password), bits, String(password));
  assert.ok(estimateBits(generatePassword()) >= 128, 'a default password fills the meter');
});
