// The item format (version 1) and the pure helpers the page side handles items
// with. Items are shared with every other client of the vault, so whatever
// member a reader does not know is carried through untouched.

import { base32Decode, bareKeySettings, looksLikeOtpauth, parseOtpauth } from './totp.js';

export const TYPES = ['login', 'card', 'identity', 'note'];

const CARD_MEMBERS = ['cardholder', 'number', 'expMonth', 'expYear', 'cvv', 'brand'];
const IDENTITY_MEMBERS = [
  'firstName', 'middleName', 'lastName', 'email', 'phone', 'company',
  'address1', 'address2', 'city', 'state', 'postalCode', 'country',
];
const HISTORY_LIMIT = 10;

const emptyTexts = (names) => Object.fromEntries(names.map((name) => [name, '']));

// The blank section of each type that has one; a note has none.
const SECTION_BLANKS = new Map([
  ['login', () => ({ username: '', password: '', urls: [], totp: '', passkeys: [] })],
  ['card', () => emptyTexts(CARD_MEMBERS)],
  ['identity', () => emptyTexts(IDENTITY_MEMBERS)],
]);

/** The current time as ISO-8601 text in UTC with milliseconds and a final Z. */
export function now() {
  return new Date().toISOString();
}

/** A new item of `type` with every blank value. */
export function blankItem(type = 'login') {
  const at = now();
  const item = {
    v: 1, type, title: '', favorite: false, notes: '', tags: [], fields: [], createdAt: at, updatedAt: at,
  };
  const section = SECTION_BLANKS.get(type);
  if (section) item[type] = section();
  return item;
}

function isPlainObject(value) {
  if (typeof value !== 'object' || value === null) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// Lays `top`'s own members over a copy of `base`. Spreading defines each member (as
// JSON.parse does), so a member named "__proto__" stays an ordinary member that survives
// the next stringify instead of changing the prototype; and it keeps the object compact,
// which matters when a listing completes thousands of items.
function overlay(base, top) {
  return { ...base, ...top };
}

const isMissing = (value) => value === '' || value === null || value === undefined;

// Completing thousands of items per listing: the blank values come from these frozen
// templates, and every list of the result is a new one, so nothing shared leaks out.
const NO_VALUES = Object.freeze([]);
const SECTION_TEMPLATES = new Map([...SECTION_BLANKS].map(([type, make]) => [type, Object.freeze(make())]));

/** A new, completed item; `item` may be partial, older, absent or another client's. */
export function normalize(item) {
  const source = isPlainObject(item) ? item : {};
  const type = TYPES.includes(source.type) ? source.type : 'note';
  const template = SECTION_TEMPLATES.get(type);
  const at = Object.hasOwn(source, 'createdAt') && Object.hasOwn(source, 'updatedAt') ? '' : now();
  const blank = {
    v: 1, type, title: '', favorite: false, notes: '', tags: NO_VALUES, fields: NO_VALUES, createdAt: at, updatedAt: at,
  };
  if (template) blank[type] = template;
  const out = overlay(blank, source);

  // The section of the item's own type is completed; a section that is not an
  // object at all is beyond repair and counts as missing.
  if (template) out[type] = overlay(template, isPlainObject(source[type]) ? source[type] : {});

  // A login section on any item gets usable address and passkey lists.
  if (isPlainObject(out.login)) {
    const login = type === 'login' ? out.login : overlay({}, out.login);
    login.urls = Array.isArray(login.urls) ? login.urls.filter((url) => !isMissing(url)) : [];
    login.passkeys = Array.isArray(login.passkeys) ? [...login.passkeys] : [];
    out.login = login;
  }

  out.fields = Array.isArray(source.fields) ? [...source.fields] : [];
  out.tags = Array.isArray(source.tags) ? [...source.tags] : [];
  return out;
}

// Rows in order; the first row with a matching range of leading digits wins.
const BRANDS = [
  ['Visa', [[4, 4]]],
  ['Mastercard', [[51, 55], [222, 229], [230, 269], [270, 271], [2720, 2720]]],
  ['American Express', [[34, 34], [37, 37]]],
  ['Discover', [[6011, 6011], [65, 65], [644, 649]]],
  ['JCB', [[3528, 3529], [353, 358]]],
  ['Diners Club', [[300, 305], [36, 36], [38, 38]]],
  ['UnionPay', [[62, 62]]],
];

/**
 * A stored or received value read as text: a text as it is, a finite number as its text,
 * anything else (an object, a list, null, true) as the empty text. Items and vault names
 * come from every client and member of a vault, so nothing that reads one may throw on
 * what another wrote; this reading never changes the value itself.
 */
export function asText(value) {
  if (typeof value === 'string') return value;
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
}

/** The brand word of a card number from its leading digits, or the empty text. */
export function cardBrand(number) {
  const digits = asText(number).replace(/\D/g, '');
  for (const [brand, ranges] of BRANDS) {
    for (const [low, high] of ranges) {
      const width = String(low).length;
      if (digits.length < width) continue;
      const lead = Number(digits.slice(0, width));
      if (lead >= low && lead <= high) return brand;
    }
  }
  return '';
}

const sectionOf = (item, name) => (isPlainObject(item?.[name]) ? item[name] : {});

/** The host of a saved address for titles and second lines, without a leading www. */
export function hostOf(address) {
  const value = asText(address);
  try {
    const url = new URL(/^[A-Za-z]+:\/\//.test(value) ? value : `https://${value}`);
    return url.hostname.replace(/^www\./i, '');
  } catch {
    return '';
  }
}

const firstUrl = (login) => (Array.isArray(login.urls) ? login.urls[0] : undefined);

/** The title to show for an item; never empty. */
export function displayTitle(item) {
  const title = asText(item?.title);
  if (title) return title;
  switch (item?.type) {
    case 'login': {
      const login = sectionOf(item, 'login');
      return hostOf(firstUrl(login)) || asText(login.username) || 'Login';
    }
    case 'card': {
      const card = sectionOf(item, 'card');
      return asText(card.brand) || cardBrand(card.number) || 'Card';
    }
    case 'identity': {
      const identity = sectionOf(item, 'identity');
      const name = [asText(identity.firstName), asText(identity.lastName)].filter(Boolean).join(' ');
      return name || 'Identity';
    }
    default:
      return 'Note';
  }
}

/** The second line to show under the title; may be empty. */
export function subtitle(item) {
  switch (item?.type) {
    case 'login': {
      const login = sectionOf(item, 'login');
      return asText(login.username) || hostOf(firstUrl(login));
    }
    case 'card': {
      const card = sectionOf(item, 'card');
      const digits = asText(card.number).replace(/\D/g, '');
      const month = asText(card.expMonth);
      const year = asText(card.expYear);
      const expiry = month && year ? ` · ${month}/${year.slice(-2)}` : '';
      return digits ? `•••• ${digits.slice(-4)}${expiry}` : expiry.slice(3);
    }
    case 'identity': {
      const identity = sectionOf(item, 'identity');
      return asText(identity.email) || asText(identity.address1);
    }
    default: {
      const notes = asText(item?.notes);
      const end = notes.indexOf('\n');
      return (end < 0 ? notes : notes.slice(0, end)).slice(0, 80);
    }
  }
}

/** The settings of a stored `login.totp` value (otpauth address or bare key), or null. */
export function parseOtpauthLoose(value) {
  const raw = asText(value);
  if (raw === '') return null;
  if (looksLikeOtpauth(raw)) return parseOtpauth(raw);
  const key = raw.replace(/[\s-]/gu, '').toUpperCase();
  // A key too short to give one byte of secret is no usable setup.
  if (!/^[A-Z2-7]+=*$/.test(key) || !base32Decode(key)) return null;
  return bareKeySettings(key);
}

/** Whether the item is a login with a usable one-time-code setup. */
export function hasTotp(item) {
  if (item?.type !== 'login') return false;
  const setup = sectionOf(item, 'login').totp;
  return !isMissing(setup) && parseOtpauthLoose(setup) !== null;
}

// Titles and haystacks are worked out once per entry and kept for as long as
// the entry holds the same item object: sorting compares each title many
// times, and search runs on every keystroke over the whole list. Items are
// treated as values: a changed item is a new object (normalize and
// withPasswordChange return new ones), never one edited in place.
const derived = new WeakMap();

function derivedOf(entry) {
  const item = entry.item;
  let d = derived.get(entry);
  if (d === undefined || d.item !== item) {
    d = { item, title: undefined, haystack: undefined };
    derived.set(entry, d);
  }
  return d;
}

function titleOf(entry) {
  const d = derivedOf(entry);
  if (d.title === undefined) d.title = displayTitle(d.item);
  return d.title;
}

function haystackOf(entry) {
  const d = derivedOf(entry);
  if (d.haystack === undefined) {
    const item = d.item;
    const login = sectionOf(item, 'login');
    const parts = [
      d.title ?? (d.title = displayTitle(item)),
      subtitle(item),
      asText(item?.notes),
      ...(Array.isArray(item?.tags) ? item.tags.map(asText) : []),
      ...(Array.isArray(login.urls) ? login.urls.map(asText) : []),
      asText(login.username),
      asText(sectionOf(item, 'identity').email),
      asText(sectionOf(item, 'card').cardholder),
    ];
    d.haystack = parts.filter(Boolean).join(' ').toLowerCase();
  }
  return d.haystack;
}

// Search runs on every keystroke, usually over the same list array. Beside the
// per-entry record, each list keeps its haystacks in step with its entries'
// items, so a query needs only an identity check per entry, not a hash lookup.
const listHaystacks = new WeakMap();

function haystacksOf(entries) {
  let memo = listHaystacks.get(entries);
  if (memo === undefined) {
    memo = { items: [], haystacks: [] };
    listHaystacks.set(entries, memo);
  }
  const n = entries.length;
  for (let i = 0; i < n; i++) {
    const entry = entries[i];
    if (memo.items[i] !== entry.item || memo.haystacks[i] === undefined) {
      memo.items[i] = entry.item;
      memo.haystacks[i] = haystackOf(entry);
    }
  }
  memo.items.length = memo.haystacks.length = n;
  return memo.haystacks;
}

/** The entries whose item matches every word of `query`, in their order. */
export function search(entries, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return entries.slice();
  const words = q.split(/\s+/);
  const haystacks = haystacksOf(entries);
  const found = [];
  for (let i = 0; i < haystacks.length; i++) {
    const haystack = haystacks[i];
    let w = 0;
    while (w < words.length && haystack.includes(words[w])) w++;
    if (w === words.length) found.push(entries[i]);
  }
  return found;
}

// The collator is built once. The person's languages are passed only after
// each tag has been checked, since a web view may report "C"; and a POSIX
// default (what an engine under LANG=C resolves to) sorts all capitals before
// small letters, so the root collation is used instead.
let listCollator;

function userLocales() {
  const languages = globalThis.navigator?.languages;
  if (!Array.isArray(languages)) return [];
  return languages.filter((tag) => {
    try {
      Intl.getCanonicalLocales(tag);
      return true;
    } catch {
      return false;
    }
  });
}

function collator() {
  if (!listCollator) {
    // "und" asks for the root collation; engines that resolve it to their
    // default locale fall through to "en", whose collation is the root one.
    for (const locales of [userLocales(), 'und', 'en']) {
      listCollator = new Intl.Collator(locales);
      if (!/posix/i.test(listCollator.resolvedOptions().locale)) break;
    }
  }
  return listCollator;
}

/** Compares two texts in the person's list order (the collator every list uses). */
export function compareText(a, b) {
  return collator().compare(a, b);
}

/** A new array of the entries in list order: favourites first, then by title. */
export function sortEntries(entries) {
  const { compare } = collator();
  const keyed = entries.map((entry) => ({ entry, favorite: entry.item?.favorite === true, title: titleOf(entry) }));
  // Array sort is stable, so entries with equal titles keep their input order.
  keyed.sort((a, b) => (a.favorite === b.favorite ? compare(a.title, b.title) : a.favorite ? -1 : 1));
  return keyed.map((k) => k.entry);
}

/** A normalised copy of a login with `newPassword`, keeping the replaced one in its history. */
export function withPasswordChange(item, newPassword) {
  const result = normalize(item);
  const old = result.login.password;
  const at = now();
  if (!isMissing(old) && old !== newPassword) {
    const earlier = Array.isArray(result.passwordHistory) ? result.passwordHistory : [];
    result.passwordHistory = [{ password: old, changedAt: at }, ...earlier].slice(0, HISTORY_LIMIT);
  }
  result.login.password = newPassword;
  result.updatedAt = at;
  return result;
}
