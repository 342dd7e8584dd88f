import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  ImportError, parseCsv, headerKey, ROLES, csvSource, importTotp, splitExpiry, parseImport,
  describeItems, duplicateKey, FIELD_TARGETS, loginFieldNames, guessTarget, reconcileFields, fileText,
} from '../page/src/lib/importers.js';
import { blankItem, normalize } from '../page/src/lib/items.js';

const fixture = (name) => readFileSync(new URL(`./fixtures/import/${name}`, import.meta.url), 'utf8');

const EMPTY = 'That file is empty.';
const ONE_PUX = "Tessary reads 1Password's CSV export. In 1Password choose File \u2192 Export, then CSV.";
const BAD_JSON = "That JSON file can't be read.";
const NOT_BITWARDEN = "Tessary reads Bitwarden's JSON export, and CSV files from browsers and other password managers.";
const ENCRYPTED = 'That Bitwarden export is encrypted. Export your vault again as .json, not the encrypted kind, then import that.';
const NO_ROWS = 'That file has no rows to import.';
const NO_COLUMNS = "Tessary can't find the columns in that file. It reads exports with a header row naming the columns, like url, username and password.";
const BAD_SHAPE = "Part of that Bitwarden export isn't laid out the way Tessary expects, so nothing was imported.";
const UNREADABLE = "Tessary couldn't read that file, so nothing was imported.";

// Expected items without their time stamps and version, built from the blank values.
const common = ({ title = '', notes = '', tags = [], fields = [], favorite = false }) => ({ title, notes, tags, fields, favorite });
const login = ({ username = '', password = '', urls = [], totp = '', ...rest }) =>
  ({ type: 'login', ...common(rest), login: { username, password, urls, totp, passkeys: [] } });
const note = (rest) => ({ type: 'note', ...common(rest) });
const card = ({ cardholder = '', number = '', expMonth = '', expYear = '', cvv = '', brand = '', ...rest }) =>
  ({ type: 'card', ...common(rest), card: { cardholder, number, expMonth, expYear, cvv, brand } });
const strip = ({ v, createdAt, updatedAt, ...rest }) => rest;
const otpField = (value) => ({ name: 'One-time password', value, hidden: true });

function assertImport(result, source, skipped, items) {
  assert.equal(result.source, source);
  assert.equal(result.skipped, skipped);
  assert.deepEqual(result.items.map(strip), items);
}

const csvItems = (csv) => parseImport(csv).items.map(strip);

describe('parseCsv', () => {
  test('splits rows and fields by its own quote rules', () => {
    const cases = [
      // [text, rows]
      ['a,b\r\nc,d', [['a', 'b'], ['c', 'd']]],
      ['a,b\nc,d\re,f\r\n', [['a', 'b'], ['c', 'd'], ['e', 'f']]],
      ['a,b\n1,2', [['a', 'b'], ['1', '2']]],
      ['\uFEFFa,b\n1,2\n', [['a', 'b'], ['1', '2']]],
      ['a,b\n\n , \t\r\n,\n1,2', [['a', 'b'], ['1', '2']]],
      ['"x, ""y""\r\nz",2', [['x, "y"\r\nz', '2']]],
      ['ab"c,d"e,f', [['abc,de', 'f']]],
      ['a""b,"",c', [['ab', '', 'c']]],
      ['a,', [['a', '']]],
      // Delimiter: the most frequent of comma, semicolon, tab outside quotes; ties to the earlier.
      ['a,b,c;d;e;f', [['a,b,c', 'd', 'e', 'f']]],
      ['a,b,c;d;e', [['a', 'b', 'c;d;e']]],
      ['a\tb,c\td', [['a', 'b,c', 'd']]],
      ['"x;y;z",w\n1;2,3', [['x;y;z', 'w'], ['1;2', '3']]],
      ['plain\nline', [['plain'], ['line']]],
    ];
    for (const [text, rows] of cases) assert.deepEqual(parseCsv(text), rows, JSON.stringify(text));
  });

  test('a quote that is never closed takes the rest of the text, keeping the rows before it', () => {
    // A decision, not an accident: failing the whole file would lose every good row,
    // and guessing where the quote should have closed could split a password in two.
    assert.deepEqual(parseCsv('name,password\nA,p1\nB,"p2\nC,p3\n'),
      [['name', 'password'], ['A', 'p1'], ['B', 'p2\nC,p3\n']]);
    // A password keeps its exact text, the line break the open quote took in included.
    assert.deepEqual(csvItems('name,password\nA,p1\nB,"p2\nC,p3\n').map((i) => i.login.password),
      ['p1', 'p2\nC,p3\n']);
  });
});

test('headerKey', () => {
  const cases = [
    ['Login URI', 'login uri'], ['E-mail', 'e mail'], ['login_uri', 'login uri'],
    ['  OTPAuth ', 'otpauth'], ['Über-Name', 'ber name'], ['', ''], ['2FA', '2fa'],
  ];
  for (const [header, key] of cases) assert.equal(headerKey(header), key, header);
});

test('no header key belongs to two roles', () => {
  const all = Object.values(ROLES).flat();
  assert.equal(new Set(all).size, all.length);
  assert.equal(Object.keys(ROLES).length, 14);
});

test('csvSource', () => {
  const cases = [
    ['name,url,username,password,note', 'Chrome, Edge or Brave'],
    ['name,url,username,password', 'Chrome, Edge or Brave'],
    ['name,url,username,password,note,extra', 'a CSV file'],
    ['login_uri,grouping,extra', 'Bitwarden'],
    ['url,username,password,extra,name,grouping,fav', 'LastPass'],
    ['url,formActionOrigin', 'Firefox'],
    ['Title,Url,Archived Status', '1Password'],
    ['type,name,createTime,vault', 'Proton Pass'],
    ['Group,Title,Last Modified', 'KeePass'],
    ['Title,URL,Username,Password,Notes,OTPAuth', 'Safari or Apple Passwords'],
    ['title,url,password', 'a CSV file'],
  ];
  for (const [header, source] of cases) assert.equal(csvSource(header.split(',').map(headerKey)), source, header);
});

test('importTotp keeps setups, cleans keys and keeps anything else as a hidden field', () => {
  const cases = [
    ['', { totp: '' }],
    ['   ', { totp: '' }],
    [' jbsw y3dp-EHPK 3pxp== ', { totp: 'JBSWY3DPEHPK3PXP' }],
    ['ABCDEFGH', { totp: 'ABCDEFGH' }],
    ['ABCDEFG', { totp: '', field: otpField('ABCDEFG') }],
    ['123456', { totp: '', field: otpField('123456') }],
    ['OTPAUTH://TOTP/x?SECRET=abc', { totp: 'OTPAUTH://TOTP/x?SECRET=abc' }],
    ['apple-otpauth://totp/x?issuer=a&secret=ABC', { totp: 'apple-otpauth://totp/x?issuer=a&secret=ABC' }],
    ['otpauth://totp/x?issuer=a', { totp: '', field: otpField('otpauth://totp/x?issuer=a') }],
    ['otpauth://totp/xsecret=ABCDEFGH', { totp: '', field: otpField('otpauth://totp/xsecret=ABCDEFGH') }],
    ['otpauth://hotp/x?secret=ABCDEFGH', { totp: '', field: otpField('otpauth://hotp/x?secret=ABCDEFGH') }],
  ];
  for (const [value, result] of cases) assert.deepEqual(importTotp(value), result, value);
});

test('splitExpiry', () => {
  const cases = [
    ['3/27', '03', '2027'], ['2027-3', '03', '2027'], ['03/2027', '03', '2027'], ['3/2027', '03', '2027'],
    [' 12 . 30 ', '12', '2030'], ['2031 / 11', '11', '2031'], ['13/27', '13', '2027'],
    ['March 2027', '', ''], ['3/207', '', ''], ['0327', '', ''], ['', '', ''], ['3/27x', '', ''],
  ];
  for (const [value, month, year] of cases) assert.deepEqual(splitExpiry(value), { month, year }, value);
});

describe('CSV exports of other apps', () => {
  const cases = [
    ['chrome.csv', 'Chrome, Edge or Brave', 0, [
      login({ title: 'github.com', username: 'octo@example.com', password: 'gh,pass"word', urls: ['https://github.com/session'] }),
      login({
        title: 'accounts.google.com', username: 'alice@gmail.com', password: 'Gm4il!pass',
        urls: ['https://accounts.google.com/signin/v2/challenge/pwd'], notes: 'Recovery codes:\r\n1234 5678\r\n9012 3456',
      }),
      login({ title: '192.168.1.1', username: 'admin', password: 'router-admin', urls: ['http://192.168.1.1/'] }),
      login({
        title: 'android://AbC123==@com.example.app/', username: 'alice', password: 'app-pass',
        urls: ['android://AbC123==@com.example.app/'],
      }),
    ]],
    ['firefox.csv', 'Firefox', 0, [
      login({ username: 'bob@example.com', password: 'm0z!lla', urls: ['https://www.mozilla.org'] }),
      login({ username: 'bob', password: 'Intr@net', urls: ['https://intranet.example.com'] }),
      login({ password: 'just-a-password', urls: ['https://login.example.org'] }),
    ]],
    ['safari.csv', 'Safari or Apple Passwords', 0, [
      login({
        title: 'example.com (carol)', username: 'carol', password: 'Ex@mple1', urls: ['https://example.com/'],
        totp: 'otpauth://totp/example.com:carol?secret=JBSWY3DPEHPK3PXP&issuer=example.com&algorithm=SHA1&digits=6&period=30',
      }),
      login({
        title: 'bank.example (carol)', username: 'carol', password: 'B4nk!', urls: ['https://bank.example/'],
        notes: 'PIN is not here, ask the branch', totp: 'apple-otpauth://totp/Bank:carol?issuer=Bank&secret=GEZDGNBVGY3TQOJQ',
      }),
      login({
        title: 'shop.example (carol)', username: 'carol', password: 'Sh0p', urls: ['https://shop.example/'],
        fields: [otpField('otpauth://totp/Shop:carol?issuer=Shop')],
      }),
    ]],
    ['bitwarden.csv', 'Bitwarden', 0, [
      login({
        title: 'Twitter', favorite: true, tags: ['Social'], username: 'dave', password: 'tw1tt3r',
        urls: ['https://twitter.com', 'https://x.com'], totp: 'JBSWY3DPEHPK3PXP',
      }),
      note({ title: 'Wi-Fi', notes: 'SSID: home\nKey: correct horse' }),
      login({ title: 'Jira', tags: ['Work'], username: 'dave@example.com', password: 'j1ra', urls: ['https://jira.example.com'] }),
    ]],
    ['1password.csv', '1Password', 0, [
      login({
        title: 'Dropbox', favorite: true, tags: ['Personal', 'Files'], username: 'frank@example.com', password: 'Dr0pb0x!',
        urls: ['https://www.dropbox.com/login'],
        totp: 'otpauth://totp/Dropbox:frank%40example.com?secret=MFRGGZDFMZTWQ2LK&issuer=Dropbox',
      }),
      login({ title: 'Old forum', notes: 'Not used since 2019', username: 'frank', password: 'f0rum', urls: ['https://forum.example.net'] }),
    ]],
    ['lastpass.csv', 'LastPass', 0, [
      login({
        title: 'Amazon', favorite: true, tags: ['Shopping'], username: 'grace@example.com', password: 'Am4zon#1',
        urls: ['https://www.amazon.com/ap/signin'],
      }),
      note({ title: 'Database server', tags: ['Servers'], notes: 'NoteType:Server\nHostname:db.internal\nUsername:root' }),
      login({
        title: 'Mail', tags: ['Email\\Work'], username: 'grace', password: 'm@il', urls: ['https://mail.example.com'],
        totp: 'KZAW4NTDLQ2FJV5P',
      }),
      note({ title: 'Empty note' }),
    ]],
    ['dashlane.csv', 'Dashlane', 0, [
      login({ title: 'Spotify', tags: ['Entertainment'], username: 'heidi@example.com', password: 'Sp0tify!', urls: ['https://www.spotify.com'] }),
      login({
        title: 'Netflix', tags: ['Entertainment'], username: 'heidi.alt@example.com', password: 'N3tfl1x',
        urls: ['https://www.netflix.com'], totp: 'JBSWY3DPEHPK3PXP',
      }),
      login({ title: 'Router', notes: 'Model AX3000, bought 2021', username: 'heidi', password: 'adm1n', urls: ['http://192.168.0.1'] }),
    ]],
    ['protonpass.csv', 'Proton Pass', 1, [
      login({
        title: 'GitLab', tags: ['Personal'], username: 'ivan@proton.me', password: 'G1tL@b',
        urls: ['https://gitlab.com', 'https://gitlab.com/users/sign_in'],
        totp: 'otpauth://totp/GitLab:ivan?secret=ORSXG5A&issuer=GitLab',
      }),
      login({ title: 'newsletter alias', tags: ['Personal'], username: 'ivan.news@passmail.net' }),
      note({ title: 'Passport number', tags: ['Personal'], notes: 'X1234567' }),
    ]],
    ['nordpass.csv', 'NordPass', 1, [
      login({ title: 'Reddit', tags: ['Social'], username: 'judy@example.com', password: 'r3dd!t', urls: ['https://www.reddit.com'] }),
      card({
        title: 'Visa', tags: ['Finance'], cardholder: 'Judy Example', number: '4111111111111111',
        expMonth: '03', expYear: '2027', cvv: '123',
      }),
      note({ title: 'Alarm code', notes: '4711' }),
    ]],
    ['keepass.csv', 'KeePass', 0, [
      login({
        title: 'Work mail', tags: ['Email'], notes: 'Two lines\nof notes', username: 'kim', password: 'K1m!mail',
        urls: ['https://mail.example.com'],
        totp: 'otpauth://totp/Work:kim?secret=JBSWY3DPEHPK3PXP&period=30&digits=6&issuer=Work',
      }),
      login({ title: 'Router', username: 'admin', password: 'r0uter', urls: ['http://192.168.1.1'] }),
    ]],
    ['generic-semicolon.csv', 'a CSV file', 0, [
      login({ title: 'Bank', notes: 'Call 0800, ask for Ann', username: 'leo', password: 'pa;ss', urls: ['https://bank.example'] }),
      login({ title: 'Library', username: 'leo', password: 'b00ks', urls: ['library.example.org'] }),
    ]],
    ['tab-separated.tsv', 'a CSV file', 0, [
      login({ title: 'Cloud, main', username: 'mia', password: 'Cl0ud,1', urls: ['https://cloud.example.com'] }),
      login({ title: 'VPN', username: 'mia', password: 'vpn-pass', urls: ['vpn.example.com'], fields: [otpField('123456')] }),
    ]],
  ];
  for (const [file, source, skipped, items] of cases) {
    test(file, () => {
      const result = parseImport(fixture(file), file);
      assertImport(result, source, skipped, items);
      for (const item of result.items) {
        // Built from blanks: complete items that normalising leaves as they are.
        assert.deepEqual(normalize(item), item);
        assert.match(item.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      }
    });
  }
});

describe('CSV columns and rows', () => {
  test('a cell with thousands of addresses or tags keeps each once, in its first place', () => {
    const urls = Array.from({ length: 20000 }, (_, i) => `https://s${i % 15000}.example`);
    const tags = Array.from({ length: 30000 }, (_, i) => `t${i % 20000}`);
    const [item] = csvItems(`name,url,password,folder,tags\nA,"${urls.join('\n')}",pw,Root/t7,"${tags.join(';')}"\n`);
    assert.deepEqual(item.login.urls, urls.slice(0, 15000));
    const rest = tags.slice(0, 20000).filter((t) => t !== 't7');
    assert.deepEqual(item.tags, ['t7', ...rest], 'the folder is the first tag and is not repeated');
  });

  test('a password keeps its exact text, as in the JSON export; every other value is trimmed', () => {
    const password = '  two spaces each side  ';
    const csv = parseImport(`name,url,username,password\n A ,https://a.example, ann ,"${password}"\n`, 'export.csv').items[0];
    const json = parseImport(JSON.stringify({
      items: [{ type: 1, name: 'A', login: { username: 'ann', password, uris: [{ uri: 'https://a.example' }] } }],
    }), 'export.json').items[0];
    assert.equal(csv.login.password, password);
    assert.deepEqual(strip(csv), strip(json));
    // A cell of spaces only is still empty when choosing among the role's columns.
    const [chosen] = csvItems('name,password,login password\nB,"   ", real \n');
    assert.equal(chosen.login.password, ' real ');
  });

  test('a role takes the first non-empty column: key order first, then left to right', () => {
    const items = csvItems('email,username,password,url,URL\na@x,,p,,https://second\nb@x,bob,p,https://first,https://second\n');
    assert.deepEqual(items.map((i) => [i.login.username, i.login.urls]),
      [['a@x', ['https://second']], ['bob', ['https://first']]]);
  });

  test('a first column without a name keeps the columns in place, and short rows read as empty', () => {
    const result = parseImport('\tname\tpassword\turl\n7\tRouter\tr0uter\n8\tShort\n', 'export.tsv');
    assert.equal(result.source, 'a CSV file');
    assert.deepEqual(result.items.map((i) => [i.title, i.login.password, i.login.urls]),
      [['Router', 'r0uter', []]]);
    assert.equal(result.skipped, 1);
  });

  test('row types decide what each row becomes, and unusable rows are counted', () => {
    const csv = [
      'type,name,url,password,notes,card number,expiry',
      'login,Plain,,pw,,,',
      'Secure Note,Titled note,,,,,',
      'credit_card,Card,,,,4242 4242 4242 4242,2030-1',
      '1,One,,pw,,,',
      '2,,,,note body,,',
      '3,Three,,,,5555 5555 5555 4444,',
      'alias,Alias,,pw,,,',
      'login,Only notes,,,keep me,,',
      'login,SN login,HTTP://SN,,sn body,,',
      // skipped from here on
      'login,Nothing,,,,,',
      'note,,,,,,',
      'card,No number,,,,,',
      'identity,Me,,pw,,,',
      'wifi,Home,,pw,,,',
    ].join('\n');
    const result = parseImport(csv);
    assert.equal(result.skipped, 5);
    assert.deepEqual(result.items.map((i) => [i.type, i.title]), [
      ['login', 'Plain'], ['note', 'Titled note'], ['card', 'Card'], ['login', 'One'], ['note', ''],
      ['card', 'Three'], ['login', 'Alias'], ['note', 'Only notes'], ['note', 'SN login'],
    ]);
    assert.deepEqual(result.items[2].card,
      { cardholder: '', number: '4242424242424242', expMonth: '01', expYear: '2030', cvv: '', brand: '' });
  });

  test('addresses, tags and favourites', () => {
    const items = csvItems([
      'url,password,folder,tags,favorite',
      '"https://a\nhttps://b,https://a,,http://sn , ",p,Root/Email,Work;Email,1',
      ',p,Root,,yes',
      ',p,," x , y;x ",Y',
      ',p,Root/,,starred',
      ',p,,,TRUE',
      ',p,,,0',
      ',p,,,no',
      ',p,,,',
    ].join('\n'));
    assert.deepEqual(items[0].login.urls, ['https://a', 'https://b']);
    assert.deepEqual(items.slice(0, 4).map((i) => i.tags), [['Email', 'Work'], [], ['x', 'y'], []]);
    assert.deepEqual(items.map((i) => i.favorite), [true, true, true, true, true, false, false, false]);
  });
});

describe('the file\'s bytes', () => {
  const HEADER = 'name,url,username,password\n';
  const ROW = 'Old forum,https://forum.example.de,jürgen,pässwörd€1\n';
  // Windows-1252 as older tools and spreadsheet programs save it: ä ö ü ß one byte each, € 0x80.
  const cp1252 = (text) => Buffer.from([...text].map((c) => (c === '€' ? 0x80 : c.charCodeAt(0))));
  const utf16 = (text, littleEndian) => {
    const bytes = Buffer.from(`\uFEFF${text}`, 'utf16le');
    return littleEndian ? bytes : bytes.swap16();
  };
  const imported = (bytes) => parseImport(fileText(bytes), 'passwords.csv').items.map((item) => [item.title, item.login.username, item.login.password]);

  test('UTF-8 with or without its mark, UTF-16 either way round, Windows-1252, rows of both: every character as the file meant it', () => {
    const LAST = 'Straße,https://x.example,groß,€ äöü ÄÖÜ ß\n';
    const text = `${HEADER}${ROW}${LAST}`;
    const expected = [['Old forum', 'jürgen', 'pässwörd€1'], ['Straße', 'groß', '€ äöü ÄÖÜ ß']];
    const cases = [
      ['UTF-8', Buffer.from(text)],
      ['UTF-8 with its mark', Buffer.from(`\uFEFF${text}`)],
      ['UTF-16 LE', utf16(text, true)],
      ['UTF-16 BE', utf16(text, false)],
      ['Windows-1252', cp1252(text)],
      // Two exports pasted together, from programs that wrote different encodings.
      ['UTF-8 rows, then Windows-1252 ones', Buffer.concat([Buffer.from(`${HEADER}${ROW}`), cp1252(LAST)])],
      ['Windows-1252 rows, then UTF-8 ones', Buffer.concat([cp1252(`${HEADER}${ROW}`), Buffer.from(LAST)])],
      ['a UTF-8 mark, then both', Buffer.concat([Buffer.from(`\uFEFF${HEADER}`), cp1252(ROW), Buffer.from(LAST)])],
    ];
    for (const [name, bytes] of cases) assert.deepEqual(imported(bytes), expected, name);
    // An ArrayBuffer as the page reads it reads the same.
    const bytes = cp1252(text);
    assert.deepEqual(imported(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length)), expected);
  });

  test('not valid UTF-8: every byte is its Windows-1252 character, 0x80 to 0x9F too, and never U+FFFD', () => {
    // The WHATWG encoding standard's windows-1252: the five bytes the code page leaves out
    // are the C1 controls of the same value.
    const high = String.fromCodePoint(
      0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D, 0x017D, 0x8F,
      0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178,
    );
    const all = Buffer.from(Array.from({ length: 256 }, (_, byte) => byte));
    const read = fileText(all);
    assert.equal(read.length, 256);
    assert.equal(read.slice(0x80, 0xA0), high);
    for (const byte of [...Array(0x80).keys(), ...Array.from({ length: 0x60 }, (_, i) => 0xA0 + i)]) {
      assert.equal(read.charCodeAt(byte), byte, `byte ${byte}`);
    }

    // Valid UTF-8 with stray bytes of another code page in the same line: the whole line is
    // read as Windows-1252, byte by byte, so nothing is lost and nothing made up.
    const mixed = Buffer.concat([Buffer.from(`${HEADER}Forum,https://f.example,jürgen,`), Buffer.from([0x70, 0xE4, 0x73, 0x73, 0x80, 0x0A])]);
    assert.deepEqual(imported(mixed), [['Forum', 'jÃ¼rgen', 'päss€']]);
    assert.deepEqual(imported(Buffer.concat([Buffer.from([0xEF, 0xBB, 0xBF]), mixed])), [['Forum', 'jÃ¼rgen', 'päss€']]);
    for (const bytes of [mixed, all, cp1252(`${HEADER}${ROW}`)]) assert.doesNotMatch(fileText(bytes), /\uFFFD/);
    // U+FFFD the file itself holds stays.
    assert.deepEqual(imported(Buffer.from(`${HEADER}A,https://a.example,\uFFFD,pw\n`)), [['A', '\uFFFD', 'pw']]);
  });

  test('lines of random bytes: each valid UTF-8 line as the platform decodes it, every other line as Windows-1252', () => {
    // Bytes near the edges of UTF-8's sequences, so that valid and invalid lines both come up.
    const pool = [0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF];
    let seed = 7;
    const next = () => { seed = (seed * 48271) % 2147483647; return seed; };
    const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
    for (let round = 0; round < 20000; round++) {
      // A lead byte and what follows it, between plain letters.
      const lines = Array.from({ length: 1 + (next() % 4) }, () => Buffer.from([
        0x41, ...Array.from({ length: next() % 5 }, () => pool[next() % pool.length]), 0x41,
      ]));
      const bytes = Buffer.concat([Buffer.from([0x80, 0x0A]), ...lines.flatMap((line) => [line, Buffer.from([0x0A])])]);
      const expected = ['\u20AC\n', ...lines.map((line) => {
        let text;
        try { text = strictUtf8.decode(line); } catch { text = fileText(Buffer.concat([Buffer.from([0x80]), line])).slice(1); }
        return `${text}\n`;
      })].join('');
      assert.equal(fileText(bytes), expected, bytes.toString('hex'));
    }
  });

  test('a JSON export with a UTF-8 mark and then Windows-1252 text: the mark goes, every value reads as meant', () => {
    const json = JSON.stringify({ encrypted: false, items: [{ type: 1, name: 'Forum', login: { username: 'jürgen', password: 'päss€' } }] });
    const bytes = Buffer.concat([Buffer.from([0xEF, 0xBB, 0xBF]), cp1252(json)]);
    const [item] = parseImport(fileText(bytes), 'export.json').items;
    assert.deepEqual([item.title, item.login.username, item.login.password], ['Forum', 'jürgen', 'päss€']);
  });

  test('UTF-16 that breaks off or holds half a character is refused, not guessed at', () => {
    const whole = utf16(`${HEADER}${ROW}`, true);
    const lone = Buffer.concat([utf16(HEADER, true), Buffer.from([0x00, 0xD8, 0x41, 0x00])]);
    for (const bytes of [whole.subarray(0, whole.length - 1), lone]) {
      assert.throws(() => fileText(bytes), (error) => error instanceof ImportError && error.message === UNREADABLE);
    }
    assert.equal(fileText(Buffer.alloc(0)), '');
  });
});

describe('parseImport refusals', () => {
  test('each refusal carries its message for people', () => {
    const cases = [
      // [text, file name, message]
      ['', 'export.csv', EMPTY],
      [undefined, undefined, EMPTY],
      ['\uFEFF', 'export.csv', EMPTY],
      ['\uFEFF  \r\n\t', 'export.1pux', EMPTY],
      ['PK\u0003\u0004 zipped', 'Export.1PUX', ONE_PUX],
      ['{"items": [', 'export.csv', BAD_JSON],
      ['url,username,password\nhttps://a,b,c', 'export.json', BAD_JSON],
      ['{"folders": []}', '', NOT_BITWARDEN],
      ['{"encrypted": true, "data": "2.abc"}', '', NOT_BITWARDEN],
      ['[{"items": []}]', 'export.JSON', NOT_BITWARDEN],
      ['null', 'export.json', NOT_BITWARDEN],
      [fixture('bitwarden-encrypted.json'), 'bitwarden_encrypted_export.json', ENCRYPTED],
      ['name,url,username,password\r\n', 'export.csv', NO_ROWS],
      ['\uFEFFname,url\n\n ,  \n', 'export.csv', NO_ROWS],
      ['title,notes\nShopping list,eggs', 'export.csv', NO_COLUMNS],
    ];
    for (const [text, name, message] of cases) {
      assert.throws(() => parseImport(text, name), (e) => e instanceof ImportError && e.name === 'ImportError' && e.message === message,
        JSON.stringify([text?.slice(0, 40), name]));
    }
  });

  test('a JSON export of another shape, or a value that breaks reading, is refused whole', () => {
    const cases = [
      ['{"items": [null]}', BAD_SHAPE],
      ['{"items": [], "folders": {"id": "x"}}', BAD_SHAPE],
      ['{"items": [], "folders": [null]}', BAD_SHAPE],
      ['{"items": [{"type": 1, "login": {"uris": "https://a"}}]}', BAD_SHAPE],
      ['{"items": [{"type": 1, "login": {"uris": [null]}}]}', BAD_SHAPE],
      ['{"items": [{"type": 2, "fields": {"name": "x"}}]}', BAD_SHAPE],
      ['{"items": [{"type": 3, "card": "4111"}]}', BAD_SHAPE],
    ];
    for (const [text, message] of cases) {
      assert.throws(() => parseImport(text, 'export.json'), (e) => e instanceof ImportError && e.message === message, text);
    }
    // A value that is not text where text belongs reads as empty rather than breaking the file.
    const odd = parseImport('{"items": [{"type": 2, "name": {"toString": 1}, "notes": 7}]}', 'export.json');
    assert.deepEqual([odd.items[0].title, odd.items[0].notes], ['', '7']);
  });

  test('a broken JSON file never quotes itself in the error', () => {
    const error = (() => { try { parseImport('{"items": [{"login": {"password": "hunter2"'); } catch (e) { return e; } })();
    assert.ok(error instanceof ImportError);
    assert.doesNotMatch(`${error.message} ${error.stack} ${error.cause ?? ''}`, /hunter2/);
  });
});

describe('Bitwarden JSON export', () => {
  test('the export fixture', () => {
    const result = parseImport(fixture('bitwarden.json'), 'bitwarden_export_20240501.json');
    assertImport(result, 'Bitwarden', 1, [
      login({
        title: 'Company SSO', notes: 'Ask IT for a reset.', favorite: true, tags: ['Work'],
        username: 'nina@example.com', password: 'Ss0!pass',
        urls: ['https://sso.example.com/login', 'https://vpn.example.com'],
        totp: 'otpauth://totp/SSO:nina?secret=JBSWY3DPEHPK3PXP&issuer=SSO',
        fields: [
          { name: 'Employee ID', value: 'E-1042', hidden: false },
          { name: 'PIN', value: '8812', hidden: true },
          { name: '', value: '', hidden: false },
          { name: 'Remember me', value: 'true', hidden: false },
        ],
      }),
      login({
        title: 'Forum', username: 'nina', password: 'f0rum',
        fields: [otpField('123456'), { name: 'Security question', value: 'Blue', hidden: true }],
      }),
      note({ title: 'Door code', notes: '4711#' }),
      card({
        title: 'Everyday card', tags: ['Finance'], cardholder: 'Nina Example', number: '4111111111111111',
        expMonth: '03', expYear: '2027', cvv: '123', brand: 'Visa',
      }),
      {
        type: 'identity', ...common({ title: 'Me' }),
        identity: {
          firstName: 'Nina', middleName: '', lastName: 'Example', email: 'nina@example.com', phone: '+49 30 1234567',
          company: 'Example GmbH', address1: 'Main Street 1', address2: 'Building B, Floor 3', city: 'Berlin',
          state: '', postalCode: '10115', country: 'DE',
        },
      },
    ]);
    for (const item of result.items) assert.deepEqual(normalize(item), item);
  });

  test('values of other kinds are taken as text', () => {
    const items = parseImport(JSON.stringify({
      items: [
        { type: 3, favorite: 'yes', card: { number: 4111111111111111, expMonth: 3, expYear: 2027 } },
        { type: 3, card: { expMonth: '', expYear: null } },
        { type: 4, identity: { address3: 'Floor 3' } },
        { type: '1', name: 'text type' },
        { type: 1 },
      ],
    })).items;
    assert.deepEqual(items.map((i) => i.card && [i.card.number, i.card.expMonth, i.card.expYear]),
      [['4111111111111111', '03', '2027'], ['', '', ''], undefined, undefined]);
    assert.equal(items[0].favorite, true);
    assert.equal(items[2].identity.address2, 'Floor 3');
    assert.deepEqual(strip(items[3]), login({}));
  });

  test('a text beginning with { is read as JSON whatever its name', () => {
    assert.deepEqual(parseImport('\uFEFF {"items": []}', 'export.csv'), { source: 'Bitwarden', items: [], skipped: 0 });
  });
});

test('describeItems', () => {
  const of = (...types) => types.map((type) => blankItem(type));
  const cases = [
    [[], 'nothing'],
    [of('login'), '1 login'],
    [of('login', 'login', 'identity'), '2 logins and 1 identity'],
    [of('card', 'note', 'login', 'note', 'identity', 'identity'), '1 login, 2 secure notes, 1 card and 2 identities'],
    [[{ type: 'wifi' }, ...of('card', 'card')], '2 cards'],
  ];
  for (const [items, words] of cases) assert.equal(describeItems(items), words);
});

describe('duplicateKey', () => {
  const loginWith = (url, username, password) => {
    const item = blankItem('login');
    Object.assign(item.login, { urls: url == null ? [] : [url], username, password });
    return item;
  };
  const cardWith = (number) => Object.assign(blankItem('card'), { card: { number } });

  test('the same site, user and password are one login however the address is written', () => {
    const key = duplicateKey(loginWith('https://www.Example.com:8443/login?next=1#top', 'Alice', 'Pw'));
    for (const url of ['example.com', 'HTTP://example.com/other', ' www.example.com ', 'android-app+x.y://example.com']) {
      assert.equal(duplicateKey(loginWith(url, 'alice', 'Pw')), key, url);
    }
    assert.notEqual(duplicateKey(loginWith('example.com', 'alice', 'pw')), key);
    assert.notEqual(duplicateKey(loginWith('example.org', 'alice', 'Pw')), key);
    assert.notEqual(duplicateKey(loginWith('shop.example.com', 'alice', 'Pw')), key);
  });

  test('cards by digits, identities by name and e-mail, notes by title and text', () => {
    assert.equal(duplicateKey(cardWith('4111 1111-1111 1111')), duplicateKey(cardWith('4111111111111111')));
    assert.notEqual(duplicateKey(cardWith('4111111111111112')), duplicateKey(cardWith('4111111111111111')));
    const person = (firstName, email) => Object.assign(blankItem('identity'), { identity: { firstName, lastName: 'Ex', email } });
    assert.equal(duplicateKey(person('Nina', 'N@X.org')), duplicateKey(person('Nina', 'n@x.org')));
    assert.notEqual(duplicateKey(person('nina', 'n@x.org')), duplicateKey(person('Nina', 'n@x.org')));
    const text = (title, notes) => Object.assign(blankItem('note'), { title, notes });
    assert.equal(duplicateKey(text('A', 'b')), duplicateKey(text('A', 'b')));
    assert.notEqual(duplicateKey(text('A', 'b')), duplicateKey(text('a', 'b')));
    // The parts are kept apart, so moving text between them makes another key.
    assert.notEqual(duplicateKey(text('A b', '')), duplicateKey(text('A', ' b')));
    assert.equal(duplicateKey({ type: 'login' }), duplicateKey(loginWith(null, '', '')));
  });
});

describe('custom-field tidy-up', () => {
  const withFields = (fields, loginMembers = {}) => {
    const item = blankItem('login');
    Object.assign(item.login, loginMembers);
    item.fields = fields.map(([name, value, hidden = false]) => ({ name, value, hidden }));
    return item;
  };

  test('loginFieldNames counts each spelling of a field once per login, most used first', () => {
    const items = [
      withFields([[' E-mail ', 'a@x'], ['Email', 'again@x'], ['PIN', '1']]),
      withFields([['email', 'b@x'], ['Zone', 'z']]),
      withFields([['Email', '   '], ['Account', 'z']]),
      withFields([['', 'nameless'], ['---', 'no letters']]),
      Object.assign(blankItem('note'), { fields: [{ name: 'Email', value: 'c@x' }] }),
    ];
    assert.deepEqual(loginFieldNames(items), [
      { name: 'E-mail', count: 2 }, { name: 'Account', count: 1 }, { name: 'PIN', count: 1 }, { name: 'Zone', count: 1 },
    ]);
  });

  test('guessTarget and FIELD_TARGETS', () => {
    const cases = [
      ['Login URI', 'website'], ['OTP Secret', 'totp'], ['Pass', 'password'], ['Email', 'username'],
      ['2FA', 'totp'], ['Web address', 'website'], ['Anything', 'username'],
    ];
    for (const [name, target] of cases) assert.equal(guessTarget(name), target, name);
    assert.deepEqual(FIELD_TARGETS.map((t) => [t.target, t.label]),
      [['username', 'Username'], ['password', 'Password'], ['website', 'Website'], ['totp', 'Verification code']]);
  });

  test('username: fills, recognises the same value, leaves another', () => {
    const items = [
      withFields([['E-mail', '  new@x  ']]),
      withFields([['Email', 'Same@X']], { username: ' same@x ' }),
      withFields([['email', 'other@x']], { username: 'someone' }),
      Object.assign(blankItem('card'), { fields: [{ name: 'Email', value: 'c@x' }] }),
      withFields([['Phone', '123']]),
    ];
    const before = structuredClone(items);
    const result = reconcileFields(items, { field: 'Email', target: 'username' });
    assert.deepEqual(items, before);
    assert.deepEqual([result.filled, result.same, result.left], [1, 1, 1]);
    assert.deepEqual(result.changes.map((c) => [c.index, c.item.login.username, c.item.fields.length]), [[0, 'new@x', 0], [1, ' same@x ', 0]]);

    const kept = reconcileFields(items, { field: 'Email', target: 'username', remove: false });
    assert.deepEqual([kept.filled, kept.same, kept.left], [1, 1, 1]);
    assert.deepEqual(kept.changes.map((c) => [c.index, c.item.fields.length]), [[0, 1]]);
  });

  test('password, website and totp', () => {
    const cases = [
      // [login members, field value, target, outcome, login after]
      [{}, ' Pw ', 'password', 'filled', { password: ' Pw ' }],
      [{ password: 'Pw' }, ' Pw ', 'password', 'same', { password: 'Pw' }],
      [{ password: 'pw' }, 'Pw', 'password', 'left', { password: 'pw' }],
      [{}, 'https://a.example, b.example', 'website', 'filled', { urls: ['https://a.example', 'b.example'] }],
      [{ urls: ['https://www.a.example/login'] }, 'a.example:443', 'website', 'same', { urls: ['https://www.a.example/login'] }],
      [{ urls: ['https://a.example'] }, 'a.example, c.example', 'website', 'left', { urls: ['https://a.example'] }],
      [{}, ', ,', 'website', 'left', { urls: [] }],
      [{}, 'jbsw y3dp ehpk 3pxp', 'totp', 'filled', { totp: 'JBSWY3DPEHPK3PXP' }],
      [{ totp: 'JBSWY3DPEHPK3PXP' }, 'jbsw-y3dp-ehpk-3pxp', 'totp', 'same', { totp: 'JBSWY3DPEHPK3PXP' }],
      [{ totp: 'ABCDEFGHIJ' }, 'JBSWY3DPEHPK3PXP', 'totp', 'left', { totp: 'ABCDEFGHIJ' }],
      [{}, 'ABCDEFG', 'totp', 'left', { totp: '' }],
    ];
    for (const [members, value, target, outcome, after] of cases) {
      const item = withFields([['Extra', value]], members);
      const result = reconcileFields([item], { field: 'extra', target });
      const counts = { filled: result.filled, same: result.same, left: result.left };
      assert.deepEqual(counts, { filled: 0, same: 0, left: 0, [outcome]: 1 }, `${target} ${value}`);
      const changed = result.changes[0]?.item ?? item;
      assert.deepEqual({ ...changed.login, ...after }, changed.login, `${target} ${value}`);
      assert.equal(changed.fields.length, outcome === 'left' ? 1 : 0);
    }
  });

  test('a later matching field is placed after the earlier ones', () => {
    const item = withFields([['Email', 'a@x'], ['E-mail', 'A@x'], ['Note', 'stays']]);
    const result = reconcileFields([item], { field: 'e-mail', target: 'username' });
    assert.deepEqual([result.filled, result.same, result.left], [1, 0, 0]);
    assert.equal(result.changes[0].item.login.username, 'a@x');
    assert.deepEqual(result.changes[0].item.fields.map((f) => f.name), ['Note']);
  });

  test('an unusable field name or target has nothing to do', () => {
    const items = [withFields([['Email', 'a@x']])];
    for (const options of [{ field: '--', target: 'username' }, { field: 'Email', target: 'notes' }, {}]) {
      assert.deepEqual(reconcileFields(items, options), { changes: [], filled: 0, same: 0, left: 0 });
    }
  });
});
