// Import: reading a large CSV export, beside the two common CSV libraries on the same
// text, and finding the duplicates of a large import in a large vault.
import Papa from 'papaparse';
import { parse as csvParse } from 'csv-parse/sync';

import { compare, median, middle, printTable } from './harness.js';
import { parseCsv, parseImport, duplicateKey, duplicateIndex } from '../page/src/lib/importers.js';
import { blankItem } from '../page/src/lib/items.js';

// A fixed pseudo-random sequence, so every run measures the same text.
let seed = 0x2f6b1d;
const rand = (n) => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return (seed >>> 8) % n;
};
const word = (len) => Array.from({ length: len }, () => 'abcdefghijklmnopqrstuvwxyz'[rand(26)]).join('');
const quote = (s) => `"${s.replace(/"/g, '""')}"`;

/** A Bitwarden-style CSV export of `rows` logins and notes, with the quirks real exports have. */
function generateExport(rows) {
  const lines = ['folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp'];
  for (let i = 0; i < rows; i++) {
    const site = `${word(4)}${i}.example.com`;
    const isNote = i % 20 === 0;
    const notes = i % 10 === 0 ? quote(`Recovery codes for ${site}:\n${word(8)} ${word(8)}\n"kept" safe`) : '';
    const uri = i % 9 === 0 ? quote(`https://${site}/login,https://m.${site}`) : `https://www.${site}/login`;
    const password = i % 3 === 0 ? quote(`${word(10)},"${word(4)}"`) : `${word(9)}${i}!`;
    const totp = i % 11 === 0 ? 'jbsw y3dp ehpk 3pxp' : '';
    lines.push([
      i % 4 === 0 ? 'Work' : 'Personal', i % 13 === 0 ? '1' : '', isNote ? 'note' : 'login', `${word(4)} ${word(5)}`,
      notes, '', '0', isNote ? '' : uri, isNote ? '' : `${word(6)}.${word(3)}@example.com`, isNote ? '' : password, totp,
    ].join(','));
  }
  return lines.join('\r\n') + '\r\n';
}

const csv = generateExport(10_000);
const megabytes = (csv.length / 1e6).toFixed(1);

// The references get the delimiter told, so the comparison does not charge them for
// guessing it while parseCsv finds its own.
const papa = () => Papa.parse(csv, { delimiter: ',' });
const csvParseLib = () => csvParse(csv, { delimiter: ',', relax_quotes: true, relax_column_count: true });

// Each parser leaves a megabyte of rows behind for the collector. Timed strictly
// alternately, one parser's collection lands in the other's timing, so the lighter one
// pays for the heavier; blocks of runs keep each one's garbage mostly its own, and
// alternating the blocks still spreads machine noise over both.
async function inBlocks(subject, reference, { blocks = 5, runs = 7 } = {}) {
  const a = [], b = [];
  for (let i = 0; i < blocks; i++) {
    a.push(await median(subject, { runs, warmup: 2 }));
    b.push(await median(reference, { runs, warmup: 2 }));
  }
  return { ms: middle(a), refMs: middle(b) };
}

const rows = [];
const scan = await inBlocks(() => parseCsv(csv), papa);
rows.push({ name: `parseCsv, 10,000 rows (${megabytes} MB)`, ...scan, reference: 'papaparse', target: 1 });
const scanB = await inBlocks(() => parseCsv(csv), csvParseLib);
rows.push({ name: 'parseCsv, same text', ...scanB, reference: 'csv-parse' });
const whole = await inBlocks(() => parseImport(csv, 'bitwarden_export.csv'), papa);
rows.push({ name: 'parseImport, whole CSV import', ...whole, reference: 'papaparse (rows only)' });

// Duplicates: 2,000 new items against 20,000 in the vault, a quarter of them repeats.
function loginItem(i) {
  const item = blankItem('login');
  item.login.urls = [`https://www.site${i}.example.com/login`];
  item.login.username = `user${i}@example.com`;
  item.login.password = `pw-${i}`;
  return item;
}
const existing = Array.from({ length: 20_000 }, (_, i) => loginItem(i));
const incoming = Array.from({ length: 2_000 }, (_, i) => loginItem(i % 4 === 0 ? i * 7 : 100_000 + i));

// What an import upload does: one index of the vault's items by key, one pass over the new
// items (which also catches repeats within the file).
function newOnly() {
  return incoming.filter(duplicateIndex(existing).admit);
}
// The same keys, matched pair by pair: what linear detection avoids.
function newOnlyPairwise() {
  const kept = existing.map(duplicateKey);
  return incoming.filter((item) => {
    const key = duplicateKey(item);
    if (kept.includes(key)) return false;
    kept.push(key);
    return true;
  });
}
if (newOnly().length !== newOnlyPairwise().length) throw new Error('duplicate detection disagrees with the pairwise check');
const dupes = await compare(newOnly, newOnlyPairwise, { runs: 5, warmup: 1 });
rows.push({ name: 'duplicates, 2,000 new vs 20,000 kept', ...dupes, reference: 'pairwise, same keys' });

printTable('Import', rows);
