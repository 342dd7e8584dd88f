import test from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, randomBytes } from 'node:crypto';
import {
  base32Decode, normalSecret, hotp, totp, parseOtpauth, totpFromInput, otpauthUri,
} from '../page/src/lib/totp.js';
import { parseOtpauthLoose } from '../page/src/lib/items.js';

// An encoder written independently of the decoder under test.
function base32(bytes) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const b of bytes) bits += b.toString(2).padStart(8, '0');
  let out = '';
  for (let i = 0; i < bits.length; i += 5) out += alphabet[parseInt(bits.slice(i, i + 5).padEnd(5, '0'), 2)];
  return out;
}

const ascii = (s) => new TextEncoder().encode(s);
const KEY = 'JBSWY3DPEHPK3PXP';
const bare = (secret) => ({ secret, issuer: '', account: '', algorithm: 'SHA1', digits: 6, period: 30 });

test('Base32 decodes the RFC 4648 section 10 vectors, cleaned of case, spaces, dashes and padding', () => {
  const vectors = [
    ['f', 'MY======'], ['fo', 'MZXQ===='], ['foo', 'MZXW6==='], ['foob', 'MZXW6YQ='],
    ['fooba', 'MZXW6YTB'], ['foobar', 'MZXW6YTBOI======'],
  ];
  for (const [plain, encoded] of vectors) {
    assert.deepEqual(base32Decode(encoded), ascii(plain), encoded);
    assert.deepEqual(base32Decode(encoded.toLowerCase().replace(/(.{3})/g, '$1 -')), ascii(plain), encoded);
  }
  assert.equal(normalSecret(' mzx-w6\tyq\n= '), 'MZXW6YQ');
  assert.equal(normalSecret('mz=xw=='), 'MZ=XW', 'only trailing padding is cleaned off');
  assert.equal(normalSecret(undefined), '');
});

test('Base32 refuses empty text, foreign characters, inner padding and a key too short for one byte', () => {
  for (const bad of ['', '   ', '====', 'MZXW1', 'MZ=XW', 'MZXW6!', 'A', 'a=======']) {
    assert.equal(base32Decode(bad), null, JSON.stringify(bad));
  }
});

test('HOTP gives the RFC 4226 appendix D values for counters 0 to 9', async () => {
  const expected = ['755224', '287082', '359152', '969429', '338314', '254676', '287922', '162583', '399871', '520489'];
  const key = ascii('12345678901234567890');
  assert.deepEqual(await Promise.all(expected.map((_, counter) => hotp(key, counter))), expected);
  for (const algorithm of ['MD5', 'sha256', 'constructor']) {
    assert.equal(await hotp(key, 1, { algorithm }), expected[1], `${algorithm} falls back to SHA-1`);
  }
});

test('HOTP agrees with an independent HMAC over 64-bit counters, every algorithm and digit count', async () => {
  const names = { SHA1: 'sha1', SHA256: 'sha256', SHA512: 'sha512' };
  for (const [algorithm, name] of Object.entries(names)) {
    for (const counter of [0n, 2n ** 32n + 5n, 2n ** 63n + 12345n, 2n ** 64n - 1n]) {
      for (const digits of [6, 7, 8]) {
        const key = randomBytes(algorithm === 'SHA1' ? 20 : 37);
        const msg = Buffer.alloc(8);
        msg.writeBigUInt64BE(counter);
        const mac = createHmac(name, key).update(msg).digest();
        const off = mac[mac.length - 1] & 15;
        const want = String((mac.readUInt32BE(off) & 0x7fffffff) % 10 ** digits).padStart(digits, '0');
        assert.equal(await hotp(key, counter, { digits, algorithm }), want, `${algorithm} ${counter} ${digits}`);
      }
    }
  }
});

test('TOTP gives the RFC 6238 appendix B values for SHA-1, SHA-256 and SHA-512', async () => {
  const seed = '1234567890'.repeat(7);
  const secrets = {
    SHA1: base32(ascii(seed.slice(0, 20))),
    SHA256: base32(ascii(seed.slice(0, 32))),
    SHA512: base32(ascii(seed.slice(0, 64))),
  };
  const table = [
    [59, '94287082', '46119246', '90693936'],
    [1111111109, '07081804', '68084774', '25091201'],
    [1111111111, '14050471', '67062674', '99943326'],
    [1234567890, '89005924', '91819424', '93441116'],
    [2000000000, '69279037', '90698825', '38618901'],
    [20000000000, '65353130', '77737706', '47863826'],
  ];
  for (const [at, ...codes] of table) {
    for (const [i, algorithm] of ['SHA1', 'SHA256', 'SHA512'].entries()) {
      const reading = await totp({ secret: secrets[algorithm], algorithm, digits: 8, period: 30 }, at);
      assert.equal(reading.code, codes[i], `${algorithm} at ${at}`);
    }
  }
});

test('TOTP counts down within a period and turns over at its end', async () => {
  const config = bare(KEY);
  const last = await totp(config, 59.999);
  const next = await totp(config, 60);
  assert.deepEqual([last.remaining, last.period, next.remaining], [1, 30, 30]);
  assert.notEqual(last.code, next.code);
  assert.match(last.code, /^\d{6}$/);
  assert.equal((await totp({ secret: KEY, period: 0, digits: 0 }, 61)).remaining, 29, 'zero means the default');
  assert.equal((await totp({ ...config, period: 7 }, 14)).remaining, 7);
});

test('an unusable key fails with "bad-secret", never with the platform HMAC error', async () => {
  for (const secret of ['', 'A', 'not base32!', undefined]) {
    await assert.rejects(totp({ secret }, 0), { message: 'bad-secret' }, String(secret));
  }
  await assert.rejects(hotp(new Uint8Array(0), 0), { message: 'bad-secret' });
});

const uri = (rest) => `otpauth://totp/${rest}`;
const read = (label, params) => uri(`${label}?secret=${KEY}${params ?? ''}`);

test('parseOtpauth reads usable time-based setups', () => {
  const table = [
    [read('Acme:alice'), { issuer: 'Acme', account: 'alice' }],
    ['otpauth://TOTP/Acme:alice?secret=' + KEY, { issuer: 'Acme', account: 'alice' }],
    ['apple-otpauth://totp/alice?secret=' + KEY, { account: 'alice' }],
    ['  ' + read('alice') + '\n', { account: 'alice' }],
    [read('Label%20Co:%20bob%20', '&issuer=Param+Co'), { issuer: 'Param Co', account: 'bob' }],
    [read('a:b:c'), { issuer: 'a', account: 'b:c' }],
    [read('Caf%C3%A9'), { account: 'Café' }],
    [read(''), { account: '' }],
    [uri('?secret=jbsw%20y3dp-ehpk3pxp%3D%3D'), { account: '' }],
    [read('x', '&secret=AAAAAAAA'), { account: 'x' }],
    [read('x', '&algorithm=sha256'), { account: 'x', algorithm: 'SHA256' }],
    [read('x', '&algorithm=SHA512&digits=8&period=60'), { account: 'x', algorithm: 'SHA512', digits: 8, period: 60 }],
    [read('x', '&digits=08&period=300'), { account: 'x', digits: 8, period: 300 }],
    [read('x', '&digits=7&period=1'), { account: 'x', digits: 7, period: 1 }],
    [read('x', '&digits=&period=&algorithm='), { account: 'x' }],
    // without a host the type is the first path segment
    ['otpauth:totp/Acme:alice?secret=' + KEY, { issuer: 'Acme', account: 'alice' }],
    ['otpauth:////totp/alice?secret=' + KEY, { account: 'alice' }],
  ];
  for (const [address, want] of table) {
    assert.deepEqual(parseOtpauth(address), { ...bare(KEY), ...want }, address);
  }
});

test('parseOtpauth answers null for anything that is not a usable time-based setup', () => {
  const table = [
    'not an address', 'https://totp/x?secret=' + KEY, uri('x'), read('x').replace('totp', 'hotp') + '&counter=1',
    read('%E0%A4%A'), uri('x?secret=A'), uri('x?secret=MZXW1'), uri('x?secret=='),
    read('x', '&algorithm=SHA-256'), read('x', '&algorithm=MD5'),
    read('x', '&digits=5'), read('x', '&digits=9'), read('x', '&digits=six'),
    read('x', '&period=0'), read('x', '&period=301'), read('x', '&period=-30'),
    'otpauth:///totp/x?secret=' + KEY, undefined,
  ];
  for (const address of table) assert.equal(parseOtpauth(address), null, String(address));
});

test('bare keys: the stored reader keeps padding, the input reader cleans it; both refuse what is not a key', () => {
  const table = [
    // value, parseOtpauthLoose secret, totpFromInput secret
    ['JBSWY3DPEHPK3PXP', KEY, KEY],
    ['jbsw y3dp-ehpk\t3pxp', KEY, KEY],
    ['MZXW6YQ=', 'MZXW6YQ=', 'MZXW6YQ'],
    ['  MZXW6YQ  ', 'MZXW6YQ', 'MZXW6YQ'],
    ['MZXW6YQ0', null, null],
    ['MZXW6YQ1', null, null],
    ['MZXW6Y8', null, null],
    ['MZXW6Y9', null, null],
    ['MZ=XW6', null, null],
    ['A', null, null],
    ['A===', null, null],
    ['', null, null],
    [' ', null, null],
  ];
  for (const [value, loose, input] of table) {
    assert.deepEqual(parseOtpauthLoose(value), loose && bare(loose), `loose ${JSON.stringify(value)}`);
    assert.deepEqual(totpFromInput(value), input && bare(input), `input ${JSON.stringify(value)}`);
  }
  assert.equal(parseOtpauthLoose(undefined), null);
  assert.equal(totpFromInput(null), null);
  // addresses go to the address reader; only the input reader trims first
  assert.equal(parseOtpauthLoose('OTPAUTH://totp/x?secret=' + KEY).account, 'x');
  assert.equal(totpFromInput('  Apple-OTPAUTH://totp/x?secret=' + KEY).account, 'x');
  assert.equal(parseOtpauthLoose(' otpauth://totp/x?secret=' + KEY), null);
});

test('otpauthUri writes the label and only the parameters that differ from the defaults', () => {
  const table = [
    [bare(KEY), `otpauth://totp/Tessary?secret=${KEY}`],
    [{ ...bare(KEY), account: 'alice@example.com' }, `otpauth://totp/alice%40example.com?secret=${KEY}`],
    [{ ...bare(KEY), issuer: 'Acme Co' }, `otpauth://totp/Acme%20Co%3A?secret=${KEY}&issuer=Acme+Co`],
    [
      { secret: KEY, issuer: 'A&B/C', account: "o'neil (x)", algorithm: 'SHA256', digits: 8, period: 60 },
      `otpauth://totp/A%26B%2FC%3Ao'neil%20(x)?secret=${KEY}&issuer=A%26B%2FC&algorithm=SHA256&digits=8&period=60`,
    ],
    [{ secret: KEY }, `otpauth://totp/Tessary?secret=${KEY}`],
  ];
  for (const [config, want] of table) assert.equal(otpauthUri(config), want);
});

test('otpauthUri and parseOtpauth round-trip settings', () => {
  const table = [
    { ...bare(KEY), issuer: 'Acme', account: 'alice' },
    { ...bare(KEY), issuer: 'Zürich Bank + Co', account: 'ünïcödé user 😀', algorithm: 'SHA512', digits: 7, period: 45 },
    { ...bare(KEY), account: 'just account', algorithm: 'SHA256', digits: 8 },
    { ...bare(KEY), issuer: '100% ~*_.-', account: 'a:b' },
  ];
  for (const config of table) assert.deepEqual(parseOtpauth(otpauthUri(config)), config);
});
