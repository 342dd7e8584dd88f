// Reading other apps' exports into items, finding duplicates, and tidying custom fields.
//
// Everything here runs on this device, synchronously, keeps no state and never changes
// what it is given: the file's text goes in, new items come out, and only those items
// (sealed by the vault service) ever leave.

import { asText, blankItem, compareText } from './items.js';
import { normalSecret } from './totp.js';

/** The module's only error: a message for people, shown by the Import page as it stands. */
export class ImportError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ImportError';
  }
}

const EMPTY_FILE = 'That file is empty.';
const ONE_PUX = "Tessary reads 1Password's CSV export. In 1Password choose File \u2192 Export, then CSV.";
const BAD_JSON = "That JSON file can't be read.";
const NOT_BITWARDEN = "Tessary reads Bitwarden's JSON export, and CSV files from browsers and other password managers.";
const ENCRYPTED = "That Bitwarden export is encrypted. Export your vault again as .json, not the encrypted kind, then import that.";
const NO_ROWS = 'That file has no rows to import.';
const NO_COLUMNS = "Tessary can't find the columns in that file. It reads exports with a header row naming the columns, like url, username and password.";
// Not one of the messages above: a JSON export with parts of unexpected shapes, and
// anything else that breaks while reading. Never the platform's own error text, which
// can quote the file (V8's JSON errors do) and means nothing to a person.
const BAD_SHAPE = "Part of that Bitwarden export isn't laid out the way Tessary expects, so nothing was imported.";
const UNREADABLE = "Tessary couldn't read that file, so nothing was imported.";

const BOM = '\uFEFF';


const withoutBom = (s) => (s.startsWith(BOM) ? s.slice(1) : s);

// ---------------------------------------------------------------------------------------
// The file's bytes

// Windows-1252's characters for the bytes 0x80 to 0x9F; every other byte is the character
// of its own value. The five bytes the code page leaves out (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// are the C1 controls of their value, as the WHATWG encoding standard's windows-1252 reads
// them. The table is written out because the platforms' TextDecoder cannot be relied on
// here: Node 20's maps 0x80 to 0x9F to the C1 controls, as Latin-1 does.
const CP1252_HIGH = [
  0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D, 0x017D, 0x8F,
  0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178,
];

function windows1252(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 8192) {
    const codes = Array.from(bytes.subarray(i, i + 8192), (byte) => (byte >= 0x80 && byte < 0xA0 ? CP1252_HIGH[byte - 0x80] : byte));
    text += String.fromCharCode(...codes);
  }
  return text;
}

/** The bytes as `encoding`, or null when they are not valid in it; the encoding's own mark is dropped. */
function strictly(encoding, bytes) {
  try {
    return new TextDecoder(encoding, { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

/** The length of the valid UTF-8 sequence at `bytes[i]`, or 0 when there is none there. */
function utf8Sequence(bytes, i) {
  const lead = bytes[i];
  if (lead < 0x80) return 1;
  const tail = (k, low = 0x80, high = 0xBF) => bytes[i + k] >= low && bytes[i + k] <= high;
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const second = lead === 0xE0 ? tail(1, 0xA0) : lead === 0xED ? tail(1, 0x80, 0x9F) : tail(1);
    return second && tail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const second = lead === 0xF0 ? tail(1, 0x90) : lead === 0xF4 ? tail(1, 0x80, 0x8F) : tail(1);
    return second && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

/**
 * Bytes that are not all valid UTF-8, read line by line: a line that is valid UTF-8 keeps
 * that meaning, any other line is Windows-1252 whole. A line, not a run of bytes, because a
 * file of mixed encodings is rows of different programs pasted together, and each row comes
 * from one of them: a Windows-1252 line whose bytes here and there happen to pair up as
 * UTF-8 ("Ã©") is still read as the one encoding the rest of that line shows. Lines of one
 * kind in a row are decoded together.
 */
function mixedLines(bytes) {
  const utf8 = new TextDecoder('utf-8', { ignoreBOM: true });
  let text = '';
  let runStart = 0;
  let runValid = true;
  const flush = (end) => {
    const run = bytes.subarray(runStart, end);
    text += runValid ? utf8.decode(run) : windows1252(run);
    runStart = end;
  };
  for (let i = 0; i < bytes.length;) {
    const lineStart = i;
    let valid = true;
    while (i < bytes.length && bytes[i] !== 0x0A) {
      const length = valid ? utf8Sequence(bytes, i) : 1;
      if (length === 0) valid = false;
      i += length || 1;
    }
    if (i < bytes.length) i += 1;
    if (valid !== runValid) {
      flush(lineStart);
      runValid = valid;
    }
  }
  flush(bytes.length);
  return text;
}

/**
 * The text of an export file, from its bytes (a Uint8Array or an ArrayBuffer). A UTF-16 mark
 * says UTF-16 in its byte order; otherwise the file is UTF-8 (with or without its mark)
 * when it is valid UTF-8, and else each line is UTF-8 when it is valid UTF-8 and Windows-1252
 * when it is not (after a UTF-8 mark, which goes, if the file has one): what older tools and
 * spreadsheet programs save, and exports of both kinds pasted together. Every byte then
 * becomes the character the file meant, so no import stores a replacement character
 * (U+FFFD) the file did not hold. A UTF-16 file that breaks off or holds half a character
 * is refused rather than guessed at.
 */
export function fileText(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if ((bytes[0] === 0xFF && bytes[1] === 0xFE) || (bytes[0] === 0xFE && bytes[1] === 0xFF)) {
    const text = strictly(bytes[0] === 0xFF ? 'utf-16le' : 'utf-16be', bytes);
    if (text === null) throw new ImportError(UNREADABLE);
    return text;
  }
  const utf8Mark = bytes[0] === 0xEF && bytes[1] === 0xBB && bytes[2] === 0xBF;
  return strictly('utf-8', bytes) ?? mixedLines(utf8Mark ? bytes.subarray(3) : bytes);
}

// ---------------------------------------------------------------------------------------
// CSV

const QUOTE = 34;
const CR = 13;
const LF = 10;

/** Counts each candidate delimiter in a line, skipping what stands inside double quotes. */
function countOutsideQuotes(line) {
  const counts = { ',': 0, ';': 0, '\t': 0 };
  let quoted = false;
  for (const ch of line) {
    if (ch === '"') quoted = !quoted;
    else if (!quoted && (ch === ',' || ch === ';' || ch === '\t')) counts[ch]++;
  }
  return counts;
}

function detectDelimiter(s) {
  const lf = s.indexOf('\n');
  let line = lf === -1 ? s : s.slice(0, lf);
  if (line.endsWith('\r')) line = line.slice(0, -1);
  const counts = countOutsideQuotes(line);
  // Ties go to the earlier candidate, so a line without any of them gives a comma.
  let best = ',';
  for (const d of [';', '\t']) if (counts[d] > counts[best]) best = d;
  return best;
}

const isBlankRow = (row) => row.every((f) => f.trim() === '');

/**
 * Splits a CSV text into rows of fields.
 *
 * Deliberately looser than RFC 4180, because exports in the wild are: a double quote
 * opens a quoted stretch wherever it stands in a field (text around it joins the same
 * field), a lone CR ends a row like LF and CRLF do, and a quote that is never closed
 * takes the rest of the text into one field rather than failing the file. Blank rows
 * are dropped. The scanner copies whole runs with slice() instead of a character at a
 * time, which is what keeps a megabyte export in the low milliseconds.
 */
export function parseCsv(csv) {
  const s = withoutBom(asText(csv));
  const delimiter = detectDelimiter(s).charCodeAt(0);
  const n = s.length;
  const rows = [];
  let row = [];
  let field = ''; // quoted stretches and the runs between them, gathered so far
  let start = 0; // where the current unquoted run began
  let i = 0;
  const endRow = () => {
    if (!isBlankRow(row)) rows.push(row);
    row = [];
  };
  while (i < n) {
    const c = s.charCodeAt(i);
    if (c === QUOTE) {
      field += s.slice(start, i);
      let from = i + 1;
      for (;;) {
        const q = s.indexOf('"', from);
        if (q === -1) {
          field += s.slice(from);
          i = start = n;
          break;
        }
        if (s.charCodeAt(q + 1) === QUOTE) {
          field += s.slice(from, q + 1);
          from = q + 2;
          continue;
        }
        field += s.slice(from, q);
        i = start = q + 1;
        break;
      }
    } else if (c === delimiter) {
      row.push(field + s.slice(start, i));
      field = '';
      start = ++i;
    } else if (c === LF || c === CR) {
      row.push(field + s.slice(start, i));
      field = '';
      endRow();
      i += c === CR && s.charCodeAt(i + 1) === LF ? 2 : 1;
      start = i;
    } else {
      i++;
    }
  }
  const last = field + s.slice(start, n);
  if (last !== '' || row.length > 0) {
    row.push(last);
    endRow();
  }
  return rows;
}

/** "Login URI" → "login uri", "E-mail" → "e mail": lower case, other characters as single spaces. */
export function headerKey(header) {
  return asText(header).toLowerCase().replace(/[^a-z0-9]+/g, ' ').trim();
}

const frozen = (table) => Object.freeze(Object.fromEntries(
  Object.entries(table).map(([role, keys]) => [role, Object.freeze(keys)])));

/** What a column means, by its header key; each role's keys in order of preference. */
export const ROLES = frozen({
  title: ['title', 'name', 'item name', 'entry', 'account name'],
  url: ['url', 'login uri', 'website', 'web site', 'uri', 'login url', 'urls', 'hostname', 'web address'],
  username: ['username', 'login username', 'user name', 'login name', 'user', 'login',
    'username1', 'username2', 'username3', 'email', 'e mail', 'email address'],
  password: ['password', 'login password', 'pass', 'passwd'],
  totp: ['totp', 'login totp', 'otpauth', 'otp', 'one time password', 'otp secret', 'otpsecret',
    '2fa', 'authenticator key', 'mfa'],
  notes: ['notes', 'note', 'extra', 'comments', 'comment'],
  favorite: ['favorite', 'fav', 'favorite status', 'favourite'],
  folder: ['folder', 'grouping', 'group', 'category', 'vault'],
  tags: ['tags'],
  type: ['type', 'item type'],
  cardholder: ['cardholder', 'cardholder name', 'cardholdername', 'card holder', 'name on card'],
  number: ['card number', 'cardnumber'],
  cvv: ['cvv', 'cvc', 'security code', 'card cvv', 'verification number'],
  expiry: ['expiry date', 'expirydate', 'expiration date', 'expiration', 'expiry'],
});

/** Which app most likely wrote a CSV file, from its header keys. */
export function csvSource(keys) {
  const has = (...wanted) => wanted.every((k) => keys.includes(k));
  if (has('login uri')) return 'Bitwarden';
  if (has('grouping', 'extra')) return 'LastPass';
  if (has('httprealm') || has('formactionorigin')) return 'Firefox';
  if (has('archived') || has('archived status')) return '1Password';
  if (has('username2')) return 'Dashlane';
  if (has('createtime', 'vault')) return 'Proton Pass';
  if (has('cardholdername')) return 'NordPass';
  if (has('group', 'last modified')) return 'KeePass';
  if (has('title', 'url', 'otpauth')) return 'Safari or Apple Passwords';
  if (has('name', 'url', 'username', 'password') && keys.length <= 5) return 'Chrome, Edge or Brave';
  return 'a CSV file';
}

const OTPAUTH_ADDRESS = /^(?:apple-)?otpauth:\/\/totp\//i;
const SECRET_PARAM = /[?&]secret=/i;
const BASE32_KEY = /^[A-Z2-7]{8,}$/;

/**
 * What a stored one-time-code cell becomes. Anything that is not a usable setup still
 * travels, as a hidden field, so an import never loses a secret it could not read.
 */
export function importTotp(value) {
  const raw = asText(value).trim();
  if (raw === '') return { totp: '' };
  if (OTPAUTH_ADDRESS.test(raw) && SECRET_PARAM.test(raw)) return { totp: raw };
  const key = normalSecret(raw);
  if (BASE32_KEY.test(key)) return { totp: key };
  return { totp: '', field: { name: 'One-time password', value: raw, hidden: true } };
}

// LastPass marks its secure notes with this address; it is never a real site.
const NOTE_MARKER = 'http://sn';

/** Every address in a cell, once each: exports put several in one, split by commas or lines. */
function splitUrls(value) {
  const urls = [];
  // A set beside the list: one huge cell with many addresses stays one pass.
  const seen = new Set();
  for (const piece of asText(value).split(/[\n,]+/)) {
    const url = piece.trim();
    if (url !== '' && url.toLowerCase() !== NOTE_MARKER && !seen.has(url)) {
      seen.add(url);
      urls.push(url);
    }
  }
  return urls;
}

const FAVORITE_WORDS = new Set(['1', 'true', 'yes', 'y', 'favorite', 'favourite', 'starred']);
const truthy = (value) => FAVORITE_WORDS.has(asText(value).trim().toLowerCase());

/** The folder first, then each tag; KeePass writes groups under a "Root/" it adds itself. */
function tagsFrom(folder, tags) {
  const list = [];
  const seen = new Set();
  const add = (value) => {
    let tag = asText(value).trim();
    if (tag.startsWith('Root/')) tag = tag.slice(5);
    if (tag !== '' && tag !== 'Root' && !seen.has(tag)) {
      seen.add(tag);
      list.push(tag);
    }
  };
  add(folder);
  for (const piece of asText(tags).split(/[,;]/)) add(piece);
  return list;
}

const LOGIN_TYPES = new Set(['', 'login', 'password', '1', 'alias']);
const NOTE_TYPES = new Set(['note', 'securenote', '2']);
const CARD_TYPES = new Set(['card', 'creditcard', '3']);

/** "login", "note", "card", or null for a row this reader does not keep (identities among them). */
function rowType(type, url) {
  if (url.toLowerCase() === NOTE_MARKER) return 'note';
  const word = type.toLowerCase().replace(/[^a-z0-9]/g, '');
  if (LOGIN_TYPES.has(word)) return 'login';
  if (NOTE_TYPES.has(word)) return 'note';
  if (CARD_TYPES.has(word)) return 'card';
  return null;
}

const EXPIRY_MONTH_FIRST = /^(\d{1,2})\s*[/.-]\s*(\d{2}|\d{4})$/;
const EXPIRY_YEAR_FIRST = /^(\d{4})\s*[/.-]\s*(\d{1,2})$/;

/** A card's expiry as written by exports: 3/27, 03/2027 or 2027-03. Not range-checked. */
export function splitExpiry(value) {
  const s = asText(value).trim();
  let m = EXPIRY_MONTH_FIRST.exec(s);
  if (m) return { month: m[1].padStart(2, '0'), year: m[2].length === 2 ? '20' + m[2] : m[2] };
  m = EXPIRY_YEAR_FIRST.exec(s);
  if (m) return { month: m[2].padStart(2, '0'), year: m[1] };
  return { month: '', year: '' };
}

/** For each role, the columns that hold it: key order first, then left to right. */
function roleColumns(keys) {
  const columns = {};
  for (const [role, roleKeys] of Object.entries(ROLES)) {
    columns[role] = [];
    for (const key of roleKeys) {
      keys.forEach((k, i) => { if (k === key) columns[role].push(i); });
    }
  }
  return columns;
}

/**
 * A role's value in a row: the first of its columns with something in it, trimmed. A
 * password is a secret to the last character, so `exact` keeps its text as it stands
 * (a cell of spaces only still counts as empty).
 */
function roleValue(row, columns, exact = false) {
  for (const i of columns) {
    const raw = i < row.length ? row[i] : '';
    const value = raw.trim();
    if (value !== '') return exact ? raw : value;
  }
  return '';
}

function importCsv(csv) {
  const rows = parseCsv(csv);
  if (rows.length < 2) throw new ImportError(NO_ROWS);
  const keys = rows[0].map(headerKey);
  const cols = roleColumns(keys);
  if (!['password', 'url', 'username', 'number'].some((role) => cols[role].length > 0)) {
    throw new ImportError(NO_COLUMNS);
  }
  const items = [];
  let skipped = 0;
  for (let r = 1; r < rows.length; r++) {
    const row = rows[r];
    const get = (role) => roleValue(row, cols[role], role === 'password');
    const url = get('url');
    const type = rowType(get('type'), url);
    const notes = get('notes');
    let item = null;
    if (type === 'login') {
      item = blankItem('login');
      const login = item.login;
      login.username = get('username');
      login.password = get('password');
      login.urls = splitUrls(url);
      const otp = importTotp(get('totp'));
      login.totp = otp.totp;
      if (otp.field) item.fields.push(otp.field);
      if (!login.username && !login.password && login.urls.length === 0 && !login.totp && !otp.field) {
        item = notes === '' ? null : blankItem('note');
      }
    } else if (type === 'note') {
      if (notes !== '' || get('title') !== '') item = blankItem('note');
    } else if (type === 'card') {
      const number = get('number').replace(/\s+/g, '');
      if (number !== '') {
        item = blankItem('card');
        const expiry = splitExpiry(get('expiry'));
        Object.assign(item.card, {
          cardholder: get('cardholder'),
          number,
          cvv: get('cvv'),
          expMonth: expiry.month,
          expYear: expiry.year,
        });
      }
    }
    if (item === null) {
      skipped++;
      continue;
    }
    item.title = get('title');
    item.notes = notes;
    item.favorite = truthy(get('favorite'));
    item.tags = tagsFrom(get('folder'), get('tags'));
    items.push(item);
  }
  return { source: csvSource(keys), items, skipped };
}

// ---------------------------------------------------------------------------------------
// JSON export

// The export's parts must have the shapes it is written with; anything else refuses the
// whole file rather than importing half of it.
function record(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new ImportError(BAD_SHAPE);
  return value;
}
const section = (value) => (value == null ? {} : record(value));
function list(value) {
  if (value == null) return [];
  if (!Array.isArray(value)) throw new ImportError(BAD_SHAPE);
  return value;
}

function importBitwarden(data) {
  if (data.encrypted === true) throw new ImportError(ENCRYPTED);
  const folders = new Map();
  for (const folder of list(data.folders)) {
    const { id, name } = record(folder);
    folders.set(id, asText(name));
  }
  const items = [];
  let skipped = 0;
  for (const raw of data.items) {
    record(raw);
    let item;
    if (raw.type === 1) {
      const src = section(raw.login);
      item = blankItem('login');
      item.login.username = asText(src.username);
      item.login.password = asText(src.password);
      item.login.urls = splitUrls(list(src.uris).map((u) => asText(record(u).uri)).join('\n'));
      const otp = importTotp(src.totp);
      item.login.totp = otp.totp;
      if (otp.field) item.fields.push(otp.field);
    } else if (raw.type === 2) {
      item = blankItem('note');
    } else if (raw.type === 3) {
      const src = section(raw.card);
      const month = asText(src.expMonth);
      const year = asText(src.expYear);
      item = blankItem('card');
      Object.assign(item.card, {
        cardholder: asText(src.cardholderName),
        number: asText(src.number).replace(/\s+/g, ''),
        expMonth: month === '' ? '' : month.padStart(2, '0'),
        expYear: year.length === 2 ? '20' + year : year,
        cvv: asText(src.code),
        brand: asText(src.brand),
      });
    } else if (raw.type === 4) {
      const src = section(raw.identity);
      item = blankItem('identity');
      for (const key of ['firstName', 'middleName', 'lastName', 'email', 'phone', 'company',
        'address1', 'city', 'state', 'postalCode', 'country']) {
        item.identity[key] = asText(src[key]);
      }
      item.identity.address2 = [asText(src.address2), asText(src.address3)].filter((s) => s !== '').join(', ');
    } else {
      skipped++;
      continue;
    }
    item.title = asText(raw.name);
    item.notes = asText(raw.notes);
    item.favorite = Boolean(raw.favorite);
    item.tags = tagsFrom(raw.folderId != null && folders.has(raw.folderId) ? folders.get(raw.folderId) : '', '');
    for (const f of list(raw.fields)) {
      const { name, value, type } = record(f);
      if (asText(name) === '' && value == null) continue;
      item.fields.push({ name: asText(name), value: asText(value), hidden: type === 1 });
    }
    items.push(item);
  }
  return { source: 'Bitwarden', items, skipped };
}

// ---------------------------------------------------------------------------------------
// Entry point

function readImport(fileText, filename) {
  const trimmed = withoutBom(asText(fileText)).trim();
  if (trimmed === '') throw new ImportError(EMPTY_FILE);
  const name = asText(filename).toLowerCase();
  if (name.endsWith('.1pux')) throw new ImportError(ONE_PUX);
  if (trimmed.startsWith('{') || name.endsWith('.json')) {
    let data;
    try {
      data = JSON.parse(trimmed);
    } catch {
      throw new ImportError(BAD_JSON);
    }
    if (data === null || typeof data !== 'object' || !Array.isArray(data.items)) {
      throw new ImportError(NOT_BITWARDEN);
    }
    return importBitwarden(data);
  }
  // The untrimmed text: trimming could drop an empty first column of a tab-separated file.
  return importCsv(asText(fileText));
}

/**
 * The items in an exported file: { source, items, skipped }. Fails only with ImportError,
 * whatever the file holds.
 */
export function parseImport(fileText, filename = '') {
  try {
    return readImport(fileText, filename);
  } catch (error) {
    if (error instanceof ImportError) throw error;
    throw new ImportError(UNREADABLE);
  }
}

const COUNT_WORDS = [
  ['login', 'login', 'logins'],
  ['note', 'secure note', 'secure notes'],
  ['card', 'card', 'cards'],
  ['identity', 'identity', 'identities'],
];

/** "120 logins, 3 secure notes and 1 card". */
export function describeItems(items) {
  const parts = [];
  for (const [type, one, many] of COUNT_WORDS) {
    const n = items.filter((item) => item.type === type).length;
    if (n > 0) parts.push(`${n} ${n === 1 ? one : many}`);
  }
  if (parts.length === 0) return 'nothing';
  if (parts.length === 1) return parts[0];
  return `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
}

// ---------------------------------------------------------------------------------------
// Duplicates

/** The site of an address, loosely: scheme, a leading www, port, path, query and fragment go. */
function host(address) {
  return asText(address).trim().toLowerCase()
    .replace(/^[a-z][a-z0-9+.-]*:\/\//, '')
    .replace(/^www\./, '')
    .replace(/[/?#:].*$/s, '');
}

/**
 * What makes two items the same for an import. Callers put keys in a set, so finding
 * repeats among thousands of items is one pass, not a comparison of every pair.
 *
 * A login without an address says little by its username and password ("admin" and
 * "admin" on every router), so its title counts too; one without any of the three (a
 * login holding only a one-time-code secret) is told by its title and notes, and by the
 * secrets `duplicateIndex` compares.
 */
export function duplicateKey(item) {
  const it = item ?? {};
  if (it.type === 'login') return loginKey(it);
  let parts;
  if (it.type === 'card') {
    parts = ['card', asText(it.card?.number).replace(/\D/g, '')];
  } else if (it.type === 'identity') {
    const id = it.identity ?? {};
    parts = ['identity', asText(id.firstName), asText(id.lastName), asText(id.email).toLowerCase()];
  } else {
    parts = ['note', asText(it.title), asText(it.notes)];
  }
  return parts.join('\0');
}

// Written out rather than joined from a list: a vault's logins are keyed by the ten thousand.
function loginKey(item) {
  const login = item.login ?? {};
  const site = host(Array.isArray(login.urls) ? login.urls[0] : undefined);
  const username = asText(login.username).toLowerCase();
  const password = asText(login.password);
  const key = `login\0${site}\0${username}\0${password}`;
  if (site !== '') return key;
  if (username !== '' || password !== '') return `${key}\0${asText(item.title)}`;
  return `${key}\0${asText(item.title)}\0${asText(item.notes)}`;
}

/** A value as JSON text with the members of every object in one order, wherever it came from. */
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

/**
 * What a login holds for signing in beyond its address, username and password, or null
 * when nothing: its one-time-code secret (a setup key compared as `importTotp` cleans it),
 * the values of its hidden fields (where a secret the reader could not use travels) and
 * its passkeys.
 */
function signInSecrets(item) {
  if (item?.type !== 'login') return null;
  const login = item.login ?? {};
  const fields = fieldsOf(item);
  const passkeys = Array.isArray(login.passkeys) ? login.passkeys : [];
  // Most logins have none of these: nothing to work out.
  if (!login.totp && fields.length === 0 && passkeys.length === 0) return null;
  const secrets = new Set();
  const secret = (value) => {
    const text = asText(value).trim();
    if (text !== '') secrets.add(`code\0${importTotp(text).totp || text}`);
  };
  secret(login.totp);
  for (const field of fields) if (field?.hidden === true) secret(field.value);
  for (const passkey of passkeys) secrets.add(`passkey\0${canonical(passkey)}`);
  return secrets.size > 0 ? secrets : null;
}

/**
 * The items an import compares against, the vault's to begin with. `admit(item)` takes an
 * item in and answers true, unless one already in has the same duplicate key and every
 * sign-in secret it carries: then leaving it out loses nothing, and it answers false. So
 * a row is compared with the vault and with the rows of the file before it.
 */
export function duplicateIndex(items = []) {
  const keys = new Set();
  const secretsByKey = new Map(); // duplicate key → the secrets of each item that has any
  const admit = (item) => {
    const key = duplicateKey(item);
    const secrets = signInSecrets(item);
    if (keys.has(key) && (!secrets || (secretsByKey.get(key) ?? []).some((has) => [...secrets].every((s) => has.has(s))))) {
      return false;
    }
    keys.add(key);
    if (secrets) {
      if (secretsByKey.has(key)) secretsByKey.get(key).push(secrets);
      else secretsByKey.set(key, [secrets]);
    }
    return true;
  };
  for (const item of items) admit(item);
  return { admit };
}

// ---------------------------------------------------------------------------------------
// Custom-field tidy-up

/** What a login's custom field can turn out to be, in the order the Import page offers them. */
export const FIELD_TARGETS = Object.freeze([
  Object.freeze({ target: 'username', label: 'Username' }),
  Object.freeze({ target: 'password', label: 'Password' }),
  Object.freeze({ target: 'website', label: 'Website' }),
  Object.freeze({ target: 'totp', label: 'Verification code' }),
]);

/** "E-mail", "Email" and "e mail" are one field: letters and digits only, lower case. */
const fieldKey = (name) => asText(name).toLowerCase().replace(/[^\p{L}\p{Nd}]+/gu, '');

const fieldsOf = (item) => (Array.isArray(item?.fields) ? item.fields : []);
const hasValue = (field) => asText(field?.value).trim() !== '';

/** The custom fields found on logins, with how many logins have each, most used first. */
export function loginFieldNames(items) {
  const found = new Map(); // field key → { name, count }
  for (const item of items) {
    if (item?.type !== 'login') continue;
    const seen = new Set();
    for (const field of fieldsOf(item)) {
      const key = fieldKey(field?.name);
      if (key === '' || !hasValue(field) || seen.has(key)) continue;
      seen.add(key);
      const entry = found.get(key);
      if (entry) entry.count++;
      else found.set(key, { name: asText(field.name).trim(), count: 1 });
    }
  }
  // Most logins first; equal counts in the order the person's lists are sorted.
  return [...found.values()].sort((a, b) => b.count - a.count || compareText(a.name, b.name));
}

/** The login detail a field's name suggests; anything unrecognised is taken for a username. */
export function guessTarget(name) {
  const key = headerKey(name);
  if (ROLES.password.includes(key)) return 'password';
  if (ROLES.url.includes(key)) return 'website';
  if (ROLES.totp.includes(key)) return 'totp';
  return 'username';
}

/** Puts one field's value into a login where it has none: "filled", "same" or "left". */
function place(login, raw, target) {
  const value = raw.trim();
  switch (target) {
    case 'username': {
      if (asText(login.username).trim() === '') {
        login.username = value;
        return 'filled';
      }
      return asText(login.username).trim().toLowerCase() === value.toLowerCase() ? 'same' : 'left';
    }
    case 'password': {
      if (asText(login.password) === '') {
        login.password = raw;
        return 'filled';
      }
      return login.password === raw || login.password === value ? 'same' : 'left';
    }
    case 'website': {
      const urls = splitUrls(value);
      if (urls.length === 0) return 'left';
      if (login.urls.length === 0) {
        login.urls = urls;
        return 'filled';
      }
      const sites = new Set(login.urls.map(host));
      return urls.every((url) => sites.has(host(url))) ? 'same' : 'left';
    }
    case 'totp': {
      const setup = importTotp(value).totp;
      if (setup === '') return 'left';
      if (asText(login.totp) === '') {
        login.totp = setup;
        return 'filled';
      }
      return importTotp(login.totp).totp === setup ? 'same' : 'left';
    }
  }
}

/**
 * Plans moving a custom field's value into the login detail it really is, for every login
 * that has the field: { changes: [{ index, item }], filled, same, left }. Works on copies.
 */
export function reconcileFields(items, { field, target, remove = true } = {}) {
  const result = { changes: [], filled: 0, same: 0, left: 0 };
  const key = fieldKey(field);
  if (key === '' || !FIELD_TARGETS.some((t) => t.target === target)) return result;
  const matches = (f) => fieldKey(f?.name) === key && hasValue(f);
  items.forEach((item, index) => {
    if (item?.type !== 'login' || item.login === null || typeof item.login !== 'object') return;
    if (!fieldsOf(item).some(matches)) return;
    // Only the login section and the field list change; every other member is shared with
    // the given item, which stays as it is.
    const copy = { ...item, login: { ...item.login }, fields: item.fields };
    if (!Array.isArray(copy.login.urls)) copy.login.urls = [];
    const outcomes = new Set();
    copy.fields = copy.fields.filter((f) => {
      if (!matches(f)) return true;
      const outcome = place(copy.login, asText(f.value), target);
      outcomes.add(outcome);
      return outcome === 'left' || !remove;
    });
    const filled = outcomes.has('filled');
    if (filled) result.filled++;
    else if (outcomes.has('same')) result.same++;
    else result.left++;
    if (filled || copy.fields.length < item.fields.length) result.changes.push({ index, item: copy });
  });
  return result;
}
