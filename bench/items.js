// List sorting and search over 10,000 entries, beside the floor: the same loop
// over strings that were lower-cased and put together beforehand.
import { compare, printTable } from './harness.js';
import { normalize, displayTitle, subtitle, sortEntries, search } from '../page/src/lib/items.js';

const COUNT = 10_000;
const WORDS = ['bank', 'mail', 'Shop', 'cloud', 'Éclair', 'news', 'travel', 'work', 'home', 'game',
  'photo', 'music', 'forum', 'Zeta', 'alpha', 'office', 'school', 'health', 'energy', 'stream'];

// A fixed pseudo-random sequence, so every run measures the same list.
let seed = 42;
const rand = (n) => {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed % n;
};
const word = () => WORDS[rand(WORDS.length)];

function makeItem(i) {
  const title = rand(4) ? `${word()} ${word()} ${i}` : '';
  const common = { title, favorite: rand(20) === 0, notes: rand(3) ? '' : `${word()} notes\nline two`, tags: [word()] };
  switch (i % 4) {
    case 0: return normalize({ ...common, type: 'login', login: { username: `${word()}${i}@example.com`, password: 'pw', urls: [`https://www.${word()}${i}.example/login`] } });
    case 1: return normalize({ ...common, type: 'card', card: { cardholder: `${word()} Holder`, number: `4111 1111 1111 ${String(i).padStart(4, '0')}`, expMonth: '07', expYear: '2031' } });
    case 2: return normalize({ ...common, type: 'identity', identity: { firstName: word(), lastName: word(), email: `${word()}@home.example` } });
    default: return normalize({ ...common, type: 'note' });
  }
}

const entries = Array.from({ length: COUNT }, (_, i) => ({ id: String(i), vault: 'v', item: makeItem(i) }));

// What typing into the search box asks for, one keystroke at a time.
const QUERIES = ['b', 'ba', 'ban', 'bank', 'bank ', 'bank a', 'bank al', 'bank alp', 'example', 'zz'];

// The floor is given the work already done: each entry's text as one lower-cased string.
function buildHaystack(item) {
  const parts = [displayTitle(item), subtitle(item), item.notes, ...item.tags];
  if (item.login) parts.push(...item.login.urls, item.login.username);
  if (item.identity) parts.push(item.identity.email);
  if (item.card) parts.push(item.card.cardholder);
  return parts.filter(Boolean).join(' ').toLowerCase();
}
const haystacks = entries.map((e) => buildHaystack(e.item));
function floorSearch(query) {
  const q = query.trim().toLowerCase();
  if (!q) return entries.slice();
  const words = q.split(/\s+/);
  const out = [];
  for (let i = 0; i < haystacks.length; i++) {
    if (words.every((w) => haystacks[i].includes(w))) out.push(entries[i]);
  }
  return out;
}

const collator = new Intl.Collator();
const sortKeys = entries.map((entry) => ({ entry, favorite: entry.item.favorite === true, title: displayTitle(entry.item).toLowerCase() }));
function floorSort() {
  const keyed = sortKeys.slice();
  keyed.sort((a, b) => (a.favorite === b.favorite ? collator.compare(a.title, b.title) : a.favorite ? -1 : 1));
  return keyed.map((k) => k.entry);
}

// Both sides must do the same job for the figures to mean anything.
for (const q of QUERIES) {
  if (search(entries, q).length !== floorSearch(q).length) throw new Error(`search and floor disagree on "${q}"`);
}

let sink = 0;
const rows = [];

const sorting = await compare(() => { sink += sortEntries(entries).length; }, () => { sink += floorSort().length; }, { runs: 9, warmup: 2 });
rows.push({ name: `sortEntries, ${COUNT} entries`, ms: sorting.ms, reference: 'sort of precomputed keys', refMs: sorting.refMs, target: 2 });

const searching = await compare(
  () => { for (const q of QUERIES) sink += search(entries, q).length; },
  () => { for (const q of QUERIES) sink += floorSearch(q).length; },
  { runs: 9, warmup: 2 },
);
rows.push({ name: `search, ${COUNT} entries × ${QUERIES.length} queries`, ms: searching.ms, reference: 'includes over precomputed strings', refMs: searching.refMs, target: 2 });

// For information: the first call over entries never seen, which works out
// every title and haystack once.
const fresh = () => entries.map((e) => ({ ...e }));
const cold = await compare(() => { sink += sortEntries(fresh()).length + search(fresh(), 'bank').length; }, () => {}, { runs: 5, warmup: 1 });
rows.push({ name: 'first sort + first search, new entries', ms: cold.ms });

printTable('items: list sorting and search', rows);
if (sink < 0) console.log(sink);
