// Random passwords from character sets that leave out easily confused
// characters, and a rough strength estimate for the editor's meter.

export const SETS = {
  lower: 'abcdefghijkmnopqrstuvwxyz',
  upper: 'ABCDEFGHJKLMNPQRSTUVWXYZ',
  digits: '23456789',
  symbols: '!#$%&*+-=?@^_~',
};

const draw = new Uint32Array(1);

/** A uniform random integer from 0 to n − 1. */
export function randomIndex(n) {
  // Values at or above the largest multiple of n below 2^32 would favour the
  // low results, so they are drawn again.
  const limit = Math.floor(2 ** 32 / n) * n;
  for (;;) {
    crypto.getRandomValues(draw);
    if (draw[0] < limit) return draw[0] % n;
  }
}

/** A new random password holding at least one character of each chosen set. */
export function generatePassword({ length = 20, lower = true, upper = true, digits = true, symbols = true } = {}) {
  const wanted = { lower, upper, digits, symbols };
  let chosen = Object.keys(SETS).filter((name) => wanted[name]).map((name) => SETS[name]);
  if (chosen.length === 0) chosen = [SETS.lower];
  const size = Math.max(length, chosen.length);
  const pool = chosen.join('');

  const chars = chosen.map((set) => set[randomIndex(set.length)]);
  while (chars.length < size) chars.push(pool[randomIndex(pool.length)]);
  for (let i = chars.length - 1; i >= 1; i--) {
    const j = randomIndex(i + 1);
    [chars[i], chars[j]] = [chars[j], chars[i]];
  }
  return chars.join('');
}

/** A rough strength of `password` in whole bits. */
export function estimateBits(password) {
  const text = String(password ?? '');
  if (!text) return 0;
  let pool = 0;
  if (/[a-z]/.test(text)) pool += 26;
  if (/[A-Z]/.test(text)) pool += 26;
  if (/[0-9]/.test(text)) pool += 10;
  if (/[^a-zA-Z0-9]/.test(text)) pool += 33;
  // Repeats add little: a length beyond twice the distinct characters is not counted.
  const counted = Math.min(text.length, 2 * new Set(text).size);
  return Math.round(Math.log2(pool) * counted);
}
