import test from 'node:test';
import assert from 'node:assert/strict';
import {
  TYPES, now, blankItem, normalize, cardBrand, hostOf, displayTitle, subtitle, hasTotp,
  search, sortEntries, withPasswordChange,
} from '../page/src/lib/items.js';

const ISO = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const KEY = 'JBSWY3DPEHPK3PXP';
const COMMON = ['v', 'type', 'title', 'favorite', 'notes', 'tags', 'fields', 'createdAt', 'updatedAt'];
const untimed = (item) => ({ ...item, createdAt: 0, updatedAt: 0 });

test('blank items have every member in format order, and a section for their type only', () => {
  const sections = {
    login: ['username', 'password', 'urls', 'totp', 'passkeys'],
    card: ['cardholder', 'number', 'expMonth', 'expYear', 'cvv', 'brand'],
    identity: ['firstName', 'middleName', 'lastName', 'email', 'phone', 'company',
      'address1', 'address2', 'city', 'state', 'postalCode', 'country'],
  };
  assert.deepEqual(TYPES, ['login', 'card', 'identity', 'note']);
  for (const type of TYPES) {
    const item = blankItem(type);
    assert.deepEqual(Object.keys(item), sections[type] ? [...COMMON, type] : COMMON, type);
    assert.equal(item.v, 1);
    assert.equal(item.type, type);
    assert.match(item.createdAt, ISO);
    assert.equal(item.updatedAt, item.createdAt);
    if (sections[type]) assert.deepEqual(Object.keys(item[type]), sections[type]);
  }
  assert.equal(blankItem().type, 'login');
  assert.deepEqual(Object.keys(blankItem('toString')), COMMON, 'no section from inherited names');
  assert.match(now(), ISO);
});

test('normalize completes partial items and keeps every member it does not know', () => {
  assert.deepEqual(untimed(normalize(undefined)), untimed(blankItem('note')));
  assert.deepEqual(untimed(normalize('garbage')), untimed(blankItem('note')));

  const card = normalize({ type: 'card' });
  assert.deepEqual(card.card, blankItem('card').card);
  assert.match(card.createdAt, ISO);

  const given = {
    type: 'login', createdAt: 'then', title: 7, future: { deep: [1] },
    login: { password: 'pw', urls: ['', 'a.example', null, 'b.example'], passkeys: { bad: 1 }, extra: 'x' },
    tags: 'work', fields: null, passwordHistory: [{ password: 'old', changedAt: 'then' }],
  };
  const before = structuredClone(given);
  const login = normalize(given);
  assert.deepEqual(given, before, 'the item given is left as it was');
  assert.deepEqual(Object.keys(login), [...COMMON, 'login', 'future', 'passwordHistory']);
  assert.deepEqual(login.login, {
    username: '', password: 'pw', urls: ['a.example', 'b.example'], totp: '', passkeys: [], extra: 'x',
  });
  assert.deepEqual([login.createdAt, login.title, login.future, login.tags, login.fields], ['then', 7, { deep: [1] }, [], []]);
  assert.deepEqual(login.passwordHistory, given.passwordHistory);

  // normalising twice changes nothing more
  assert.deepEqual(normalize(login), login);
});

test('normalize leaves other types\' sections and unknown types as they are', () => {
  const odd = normalize({ type: 'wallet', notes: 'seed words\nmore', wallet: { coin: 'x' } });
  assert.equal(odd.type, 'wallet');
  assert.deepEqual(odd.wallet, { coin: 'x' });
  assert.deepEqual([displayTitle(odd), subtitle(odd)], ['Note', 'seed words']);

  const mixed = normalize({ type: 'login', card: { number: '4111' }, identity: null });
  assert.deepEqual([mixed.card, mixed.identity], [{ number: '4111' }, null], 'not completed');

  // a stray login section still gets usable lists, without touching the original
  const stray = { tags: [], login: { urls: 'x', passkeys: [{ rpId: 'a' }] } };
  const note = normalize(stray);
  assert.deepEqual(note.login, { urls: [], passkeys: [{ rpId: 'a' }] });
  assert.equal(stray.login.urls, 'x');
});

test('normalize copes with another client\'s odd item: bad sections and a "__proto__" member', () => {
  for (const section of [null, 'text', 5, [], ['a']]) {
    const item = normalize({ type: 'identity', identity: section });
    assert.deepEqual(item.identity, blankItem('identity').identity, JSON.stringify(section));
    assert.equal(displayTitle(item), 'Identity');
  }
  // a section of another type that is not an object is kept and harms nothing
  const note = normalize({ type: 'note', login: null, card: 'x' });
  assert.deepEqual([note.login, note.card], [null, 'x']);
  assert.equal(hasTotp(note), false);

  const json = '{"type":"login","__proto__":{"polluted":true},"login":{"__proto__":"kept","username":"u"}}';
  const item = normalize(JSON.parse(json));
  assert.equal(Object.getPrototypeOf(item), Object.prototype);
  assert.equal(item.polluted, undefined);
  const again = JSON.parse(JSON.stringify(item));
  assert.deepEqual(Object.getOwnPropertyDescriptor(again, '__proto__').value, { polluted: true });
  assert.equal(Object.getOwnPropertyDescriptor(again.login, '__proto__').value, 'kept');
  assert.equal(again.login.username, 'u');
});

test('cardBrand reads the brand from the leading digits alone', () => {
  const table = [
    ['4111 1111 1111 1111', 'Visa'], ['4', 'Visa'],
    ['5105-1051-0510-5100', 'Mastercard'], ['2221 0000', 'Mastercard'], ['2300', 'Mastercard'],
    ['2710', 'Mastercard'], ['2720 99', 'Mastercard'], ['2721', ''], ['56', ''], ['5', ''],
    ['3400', 'American Express'], ['37', 'American Express'],
    ['6011 0000', 'Discover'], ['65', 'Discover'], ['644', 'Discover'], ['649', 'Discover'], ['643', ''], ['6012', ''],
    ['3528', 'JCB'], ['3589', 'JCB'], ['3527', ''],
    ['3000', 'Diners Club'], ['305', 'Diners Club'], ['36', 'Diners Club'], ['38', 'Diners Club'], ['306', ''],
    ['622', 'UnionPay'], ['62', 'UnionPay'],
    ['', ''], ['no digits', ''], [undefined, ''], [4111, 'Visa'],
  ];
  for (const [number, brand] of table) assert.equal(cardBrand(number), brand, String(number));
});

const item = (type, fields) => normalize({ type, ...fields });
const login = (fields) => item('login', { login: fields });
const card = (fields) => item('card', { card: fields });
const identity = (fields) => item('identity', { identity: fields });

test('titles and second lines fall back in order', () => {
  const table = [
    // item, title, second line
    [login({ urls: ['https://www.Example.com/x'], username: 'ann' }), 'example.com', 'ann'],
    [item('login', { title: 'Mine', login: { urls: ['example.com'] } }), 'Mine', 'example.com'],
    [login({ urls: ['www.www.example.com:8443'] }), 'www.example.com', 'www.example.com'],
    [login({ urls: ['android://hash@com.example.app/'], username: 'u' }), 'com.example.app', 'u'],
    [login({ urls: ['http://exa mple.com'], username: 'ann' }), 'ann', 'ann'],
    [login({}), 'Login', ''],
    [card({ brand: 'Amex Gold', number: '4242' }), 'Amex Gold', '•••• 4242'],
    [card({ number: '4111 1111 1111 4242', expMonth: '07', expYear: '2031' }), 'Visa', '•••• 4242 · 07/31'],
    [card({ number: '123', expMonth: '7', expYear: '2031' }), 'Card', '•••• 123 · 7/31'],
    [card({ expMonth: '7', expYear: '2031' }), 'Card', '7/31'],
    [card({ expMonth: '7' }), 'Card', ''],
    [identity({ firstName: 'Ann', lastName: 'Lee', email: 'a@x', address1: '1 Road' }), 'Ann Lee', 'a@x'],
    [identity({ lastName: 'Lee', address1: '1 Road' }), 'Lee', '1 Road'],
    [identity({}), 'Identity', ''],
    [item('note', { notes: `${'x'.repeat(100)}\nsecond` }), 'Note', 'x'.repeat(80)],
    [item('note', { notes: 'é😀\nsecond' }), 'Note', 'é😀'],
    [item('note', { notes: 42 }), 'Note', '42'], // a number reads as its text
  ];
  for (const [it, title, second] of table) {
    assert.deepEqual([displayTitle(it), subtitle(it)], [title, second], JSON.stringify(it));
  }
  assert.equal(hostOf('not a url at all'), '');
  assert.equal(subtitle(item('note', { notes: '😀'.repeat(50) })).length, 80, 'cut in UTF-16 code units');
});

test('hasTotp asks for a login whose setup reads', () => {
  const table = [
    [login({ totp: KEY }), true],
    [login({ totp: `otpauth://totp/x?secret=${KEY}` }), true],
    [login({ totp: `otpauth://hotp/x?secret=${KEY}` }), false],
    [login({ totp: 'A' }), false],
    [login({ totp: 'key 0189' }), false],
    [login({}), false],
    [item('note', { login: { totp: KEY } }), false],
  ];
  for (const [it, want] of table) assert.equal(hasTotp(it), want, it.login?.totp);
});

const entry = (it) => ({ id: Math.random(), item: it });

test('search matches every word anywhere in the searchable text, and nothing else', () => {
  const entries = [
    entry(item('login', { title: 'Bank', tags: ['Finance'], login: { username: 'ann@mail.example', password: 'hunter2', urls: ['bank.example'], totp: KEY } })),
    entry(item('card', { card: { cardholder: 'Ann Lee', number: '4111 1111 1111 4242', cvv: '987' } })),
    entry(item('identity', { identity: { firstName: 'Bob', email: 'bob@home.example', phone: '555123' } })),
    entry(item('note', { notes: 'Wi-Fi code\nunder the router', fields: [{ name: 'pin', value: 'xyzzy' }] })),
  ];
  const found = (query) => search(entries, query).map((e) => entries.indexOf(e));
  const table = [
    ['', [0, 1, 2, 3]], ['   \t ', [0, 1, 2, 3]], [undefined, [0, 1, 2, 3]],
    ['ann', [0, 1]], ['ANN lee', [1]], ['  ann   bank ', [0]],
    ['financ', [0]], ['bank.exa', [0]], ['mail', [0]], ['4242', [1]], ['visa', [1]],
    ['bob@home', [2]], ['router', [3]], ['wi-fi', [3]], ['note', [3]],
    // secrets, custom fields, one-time-code setups and the hidden card digits are never searched
    ['hunter2', []], ['xyzzy', []], ['jbswy', []], ['1111', []], ['987', []], ['555123', []],
  ];
  for (const [query, want] of table) assert.deepEqual(found(query), want, String(query));
  assert.notEqual(search(entries, ''), entries, 'a new array');
});

test('search and sorting see an entry\'s new item and a list\'s new entries, not what was worked out before', () => {
  const e = entry(item('note', { title: 'alpha' }));
  const other = entry(item('note', { title: 'beta' }));
  const list = [e, other];
  assert.deepEqual(search(list, 'alpha'), [e]);
  assert.deepEqual(sortEntries(list), [e, other]);

  e.item = item('note', { title: 'zeta' });
  assert.deepEqual(search(list, 'alpha'), []);
  assert.deepEqual(search(list, 'zeta'), [e]);
  assert.deepEqual(sortEntries(list), [other, e]);

  const newcomer = entry(item('note', { title: 'alphabet' }));
  list[1] = newcomer;
  assert.deepEqual(search(list, 'alpha'), [newcomer]);
  list.length = 1;
  assert.deepEqual(search(list, 'alpha'), []);
  list.push(other, newcomer);
  assert.deepEqual(search(list, 'ta'), [e, other]);
});

test('sortEntries puts favourites first, orders titles as people do and is stable', () => {
  const titles = ['beta', 'Alpha', 'éclair', 'alpha', 'Zulu', 'eclair', 'Beta', 'delta'];
  const entries = titles.map((title) => entry(item('note', { title })));
  const favourite = entry(item('note', { title: 'zz', favorite: true }));
  const truthy = entry(item('note', { title: 'aa', favorite: 'yes' }));
  const dupA = entry(item('note', { title: 'same' }));
  const dupB = entry(item('note', { title: 'same' }));
  const input = [...entries, dupB, truthy, favourite, dupA];
  const copy = [...input];

  const sorted = sortEntries(input).map((e) => `${e.item.title}${e === dupA ? '#A' : e === dupB ? '#B' : ''}`);
  assert.deepEqual(sorted, ['zz', 'aa', 'alpha', 'Alpha', 'beta', 'Beta', 'delta', 'eclair', 'éclair', 'same#B', 'same#A', 'Zulu']);
  assert.deepEqual(input, copy, 'the input is left as it was');
});

test('the collator survives a "C" language list and a POSIX locale', async (t) => {
  const had = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  t.after(() => (had ? Object.defineProperty(globalThis, 'navigator', had) : delete globalThis.navigator));
  for (const languages of [['C'], ['en-US-POSIX'], ['C', 'en-US-POSIX']]) {
    Object.defineProperty(globalThis, 'navigator', { value: { languages }, configurable: true, writable: true });
    // a fresh copy of the module, so its collator is built under these languages
    const fresh = await import(`../page/src/lib/items.js?languages=${languages.join()}`);
    const entries = ['b', 'C', 'a', 'B'].map((title) => entry(fresh.normalize({ type: 'note', title })));
    assert.deepEqual(fresh.sortEntries(entries).map((e) => e.item.title), ['a', 'b', 'B', 'C'], languages.join());
  }
});

test('withPasswordChange keeps the ten newest replaced passwords', () => {
  const history = Array.from({ length: 10 }, (_, i) => ({ password: `old${i}`, changedAt: `t${i}` }));
  const base = item('login', { updatedAt: 'then', extra: 1, login: { password: 'current', kept: true }, passwordHistory: history });

  const changed = withPasswordChange(base, 'new');
  assert.equal(changed.login.password, 'new');
  assert.deepEqual(changed.passwordHistory.map((h) => h.password), ['current', ...history.slice(0, 9).map((h) => h.password)]);
  assert.match(changed.passwordHistory[0].changedAt, ISO);
  assert.equal(changed.updatedAt, changed.passwordHistory[0].changedAt);
  assert.deepEqual([changed.extra, changed.login.kept], [1, true]);
  assert.equal(base.login.password, 'current', 'the item given is left as it was');
  assert.equal(base.passwordHistory.length, 10);

  const same = withPasswordChange(base, 'current');
  assert.deepEqual(same.passwordHistory, history);
  assert.match(same.updatedAt, ISO);

  const first = withPasswordChange(login({ password: '' }), 'new');
  assert.equal(first.passwordHistory, undefined, 'no history from an empty password');
  assert.deepEqual(withPasswordChange(login({ password: 'a' }), 'b').passwordHistory.map((h) => h.password), ['a']);
});
