// The vault cryptography against standards' known answers and against node:crypto as an
// independent implementation of every format that another party reads or writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import nc from 'node:crypto';
import * as c from '../page/src/lib/crypto.js';

const N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;
const P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffffn;
const G = {
  x: '6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296',
  y: '4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5',
};

const fromHex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');
const int32 = (v) => fromHex(v.toString(16).padStart(64, '0'));
const bytesOf = (n, fill) => new Uint8Array(n).fill(fill);
const nodeSha256 = (data) => nc.createHash('sha256').update(data).digest();
const nodeHkdf = (ikm, info, salt = Buffer.alloc(0)) => Buffer.from(nc.hkdfSync('sha256', ikm, salt, info, 32));

// The SPKI of a raw point, encoded by node:crypto rather than by the module.
function nodeSpki(raw) {
  const key = { kty: 'EC', crv: 'P-256', x: raw.subarray(1, 33).toString('base64url'), y: raw.subarray(33).toString('base64url') };
  return nc.createPublicKey({ key, format: 'jwk' }).export({ type: 'spki', format: 'der' });
}

function nodeGcm(mode, key, iv, aad, data) {
  if (mode === 'seal') {
    const cipher = nc.createCipheriv('aes-256-gcm', key, iv).setAAD(Buffer.from(aad));
    return Buffer.concat([cipher.update(data), cipher.final(), cipher.getAuthTag()]);
  }
  const decipher = nc.createDecipheriv('aes-256-gcm', key, iv).setAAD(Buffer.from(aad));
  decipher.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
}

// ---------------------------------------------------------------------------------------
// Labels

test('labels: fixed values of the given lengths and form, all different', () => {
  const labels = [
    ['PASSWORD_SALT', 'tarns/keystamp/w4|', 18],
    ['AUTH_INFO', 'tarns/auth/v1', 13],
    ['VAULT_INFO', 'tarns/vault/v1', 14],
    ['IDENTITY_ECDH_INFO', 'tarns/identity/ecdh-seed/v1', 27],
    ['IDENTITY_SIGN_INFO', 'tarns/identity/ecdsa-seed/v1', 28],
    ['HANDOFF_INFO', 'tarns/login/handoff/v1', 22],
    ['WRAP_INFO', 'tessary/vk-wrap/v1', 18],
    ['ENVELOPE_SIGNED', 'tessary/vk-envelope/v1', 22],
    ['ITEM_AAD', 'tessary/item-ad/v1', 18],
    ['META_AAD', 'tessary/vault-meta-ad/v1', 24],
    ['HELLO_AAD', 'tessary/hello/sealed-key/v1', 27],
  ];
  for (const [name, value, length] of labels) {
    assert.equal(c[name], value, name);
    assert.equal(value.length, length, name);
    assert.match(value, /^[\x21-\x7e]+$/, name);
    if (name !== 'PASSWORD_SALT') assert.match(value, /^[^/|]+(\/[^/|]+)*\/v1$/, name);
  }
  assert.equal(new Set(labels.map((l) => l[1])).size, labels.length);
  assert.equal(c.PBKDF2_ITERATIONS, 600000);
});

test('bound texts: wrap, signed, item and vault-name texts join their values with "|"', () => {
  const env = {
    version: 3, recipient: '42', recipient_identity_version: 2, wrapper: '7', wrapper_identity_version: 1,
    epk: 'EPK+/=', iv: 'IV==', wrapped: 'W/+', signature: 'not part of it',
  };
  const cases = [
    [c.wrapInfo('v-1', 3, 42, 2), 'tessary/vk-wrap/v1|v-1|3|42|2'],
    [c.envelopeSigned('v-1', env), 'tessary/vk-envelope/v1|v-1|3|42|2|7|1|EPK+/=|IV==|W/+'],
    [c.itemAad('v-1', 4, 'i-9'), 'tessary/item-ad/v1|v-1|4|i-9'],
    [c.metaAad('v-1', 4), 'tessary/vault-meta-ad/v1|v-1|4'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

// ---------------------------------------------------------------------------------------
// Encodings

test('b64, b64url and unb64: RFC 4648 vectors', () => {
  const vectors = [
    ['', ''], ['f', 'Zg=='], ['fo', 'Zm8='], ['foo', 'Zm9v'],
    ['foob', 'Zm9vYg=='], ['fooba', 'Zm9vYmE='], ['foobar', 'Zm9vYmFy'],
  ];
  for (const [plain, encoded] of vectors) {
    const bytes = new TextEncoder().encode(plain);
    assert.equal(c.b64(bytes), encoded);
    assert.equal(c.b64url(bytes), encoded.replace(/=+$/, ''));
    assert.deepEqual(c.unb64(encoded), bytes);
    assert.deepEqual(c.unb64(encoded.replace(/=+$/, '')), bytes);
  }
});

test('b64 and b64url match node:crypto on every byte value and on megabytes', () => {
  const all = Uint8Array.from({ length: 256 * 3 }, (_, i) => (i * 7) & 255);
  for (const bytes of [all, nc.randomBytes(3 << 20), nc.randomBytes((3 << 20) + 1), nc.randomBytes((3 << 20) + 2)]) {
    const std = c.b64(bytes);
    assert.equal(std, Buffer.from(bytes).toString('base64'));
    assert.equal(c.b64url(bytes), Buffer.from(bytes).toString('base64url'));
    assert.deepEqual(c.unb64(std), new Uint8Array(bytes));
    assert.deepEqual(c.unb64(c.b64url(bytes)), new Uint8Array(bytes));
  }
  // An ArrayBuffer and a view into a larger buffer encode their own bytes only.
  assert.equal(c.b64(Uint8Array.of(1, 2, 3).buffer), 'AQID');
  assert.equal(c.b64(new Uint8Array(Uint8Array.of(9, 1, 2, 3, 9).buffer, 1, 3)), 'AQID');
});

test('unb64: forgiving base64 and base64url', () => {
  const ERR = null;
  const cases = [
    ['Zm9vYmE=', '666f6f6261'],
    ['Zm9vYmE', '666f6f6261'],
    ['Zm9vYg==', '666f6f62'],
    ['Zh==', '66'], // bits left over in the last character are ignored
    ['Zm9vYmF5\r\n Zm9v', '666f6f626179666f6f'],
    ['\u3000Zm9v\u00a0Yg\ufeff==\u2028\v', '666f6f62'],
    ['+/+/', 'fbffbf'],
    ['-_-_', 'fbffbf'],
    ['', ''], [undefined, ''], [null, ''], [' \n\t', ''],
    ['Zg=', ERR], // "=" is only dropped from a text whose length is a multiple of four
    ['Zg===', ERR],
    ['Zm=9', ERR],
    ['=Zm9', ERR],
    ['====', ERR],
    ['Z', ERR],
    ['Zm9vY', ERR],
    ['Zm9v!', ERR],
    ['Zm9v\u00e9', ERR],
    ['Zm9v\u200b', ERR], // a zero-width space is not white space
  ];
  for (const [text, want] of cases) {
    if (want === ERR) {
      assert.throws(() => c.unb64(text), { name: 'InvalidCharacterError' }, JSON.stringify(text));
    } else {
      assert.deepEqual(c.unb64(text), fromHex(want), JSON.stringify(text));
    }
  }
});

test('hex, concat, random, uuid and sha256', async () => {
  assert.equal(c.hex(Uint8Array.of(0, 1, 0x10, 0xab, 0xff)), '000110abff');
  assert.deepEqual(c.concat(Uint8Array.of(1), new Uint8Array(0), Uint8Array.of(2, 3).buffer), Uint8Array.of(1, 2, 3));
  assert.equal(c.random(0).length, 0);
  const big = c.random(70000); // more than one getRandomValues call can fill
  assert.equal(big.length, 70000);
  assert.ok(big.subarray(65536).some((b) => b !== 0));
  const ids = Array.from({ length: 200 }, () => c.uuid());
  for (const id of ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(new Set(ids).size, ids.length);
  assert.equal(toHex(await c.sha256('abc')), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.deepEqual(await c.sha256('é'), new Uint8Array(nodeSha256(Buffer.from('é'))));
  assert.deepEqual(await c.sha256(Uint8Array.of(0xc3, 0xa9)), await c.sha256('é'));
});

test('normalEmail trims the listed white space and lower-cases, nothing else', () => {
  const cases = [
    ['  Alice@Example.COM \n', 'alice@example.com'],
    ['\u3000\ufeff\u00a0Bob@X.io\u2029\u205f', 'bob@x.io'],
    ['A.B+Tag@Gmail.com', 'a.b+tag@gmail.com'],
    ['ﬁ@ＥＸ.com', 'ﬁ@ｅｘ.com'], // no NFKC
    ['\u200bzed@x.io', '\u200bzed@x.io'], // zero-width space is not trimmed
    ['a b@x.io', 'a b@x.io'],
    ['\u0130@x.io', 'i\u0307@x.io'], // full mapping, not the Turkish one
    ['\u1E9E@x.io', '\u00df@x.io'],
    [undefined, ''], [null, ''], [42, '42'],
  ];
  for (const [input, want] of cases) assert.equal(c.normalEmail(input), want, JSON.stringify(input));
});

// ---------------------------------------------------------------------------------------
// Key derivation

test('hkdfBits: RFC 5869 test case 3 and node:crypto with labels and salts', async () => {
  const ikm = bytesOf(22, 0x0b);
  assert.equal(toHex(await c.hkdfBits(ikm, '')),
    '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d');
  for (const [info, salt] of [[c.VAULT_INFO, undefined], ['x/ü/v1', nc.randomBytes(32)], ['', nc.randomBytes(7)]]) {
    const key = nc.randomBytes(32);
    assert.deepEqual(await c.hkdfBits(key, info, salt), new Uint8Array(nodeHkdf(key, info, salt)));
  }
});

function referencePasswordKeys(email, password) {
  const salt = 'tarns/keystamp/w4|' + (email ?? '').trim().toLowerCase();
  const root = nc.pbkdf2Sync(password.normalize('NFKC'), salt, 600000, 32, 'sha256');
  return { auth: nodeHkdf(root, c.AUTH_INFO).toString('base64url'), vault: new Uint8Array(nodeHkdf(root, c.VAULT_INFO)) };
}

test('passwordKeys: fixed output, and equal to PBKDF2 + HKDF of node:crypto', async () => {
  const golden = await c.passwordKeys('alice@example.com', 'correct horse battery staple');
  assert.deepEqual(golden, referencePasswordKeys('alice@example.com', 'correct horse battery staple'));
  assert.deepEqual(golden, {
    auth: '7rvwD0uEfNPW8EJI6dTXZuKsQ8F8DRGOZCvHM7Imko4',
    vault: fromHex('a9eb187a90af90de41f69661fc3e43ccc8ded21cc4330f31cf204df32465e1f4'),
  });
  // An empty password derives as the one zero byte, which must equal node's empty password.
  assert.deepEqual(await c.passwordKeys(undefined, ''), referencePasswordKeys('', ''));
});

test('passwordKeys: e-mail case and white space, and NFKC forms of the password, derive alike', async () => {
  const plain = await c.passwordKeys('bob@example.com', 'fine PASS 1');
  const typed = await c.passwordKeys('\t Bob@EXAMPLE.com\u00a0', '\ufb01ne \uff30\uff21\uff33\uff33 \u2460');
  assert.deepEqual(typed, plain);
});

// ---------------------------------------------------------------------------------------
// Scalars and point multiplication

test('scalarForSeed maps every seed into [1, n − 1]', () => {
  const max = (1n << 256n) - 1n;
  const cases = [
    [0n, 1n],
    [N - 1n, 1n],
    [N - 2n, N - 1n],
    [N, 2n],
    [max, (max % (N - 1n)) + 1n],
  ];
  for (const [seed, want] of cases) assert.deepEqual(c.scalarForSeed(int32(seed)), int32(want), seed.toString(16));
});

test('jwkForScalar: public point against known answers', () => {
  const cases = [
    [1n, G.x, G.y],
    [2n, '7cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978',
      '07775510db8ed040293d9ac69f7430dbba7dade63ce982299e04b79d227873d1'],
    // RFC 6979 appendix A.2.5
    [0xc9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721n,
      '60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6',
      '7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299'],
    [N - 1n, G.x, (P - BigInt('0x' + G.y)).toString(16).padStart(64, '0')],
  ];
  for (const [d, x, y] of cases) {
    const jwk = c.jwkForScalar(int32(d));
    assert.deepEqual(jwk, {
      kty: 'EC', crv: 'P-256', d: Buffer.from(int32(d)).toString('base64url'),
      x: Buffer.from(x, 'hex').toString('base64url'), y: Buffer.from(y, 'hex').toString('base64url'), ext: true,
    });
  }
  for (const d of [0n, N, N + 1n]) assert.throws(() => c.jwkForScalar(int32(d)), RangeError);
});

test('jwkForScalar: public point equals node:crypto ECDH for random scalars', async () => {
  const scalars = [int32(3n), int32(16n), int32(N - 16n), ...Array.from({ length: 40 }, () => c.scalarForSeed(nc.randomBytes(32)))];
  for (const d of scalars) {
    const ecdh = nc.createECDH('prime256v1');
    ecdh.setPrivateKey(d);
    const jwk = c.jwkForScalar(d);
    assert.equal(toHex(Buffer.concat([Buffer.of(4), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')])),
      ecdh.getPublicKey('hex'), toHex(d));
  }
  // The platform takes it as a signing key that node:crypto's public key verifies.
  const d = scalars[5];
  const key = await crypto.subtle.importKey('jwk', c.jwkForScalar(d), { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
  const sig = Buffer.from(await c.sign(key, 'hello'), 'base64');
  const ecdh = nc.createECDH('prime256v1');
  ecdh.setPrivateKey(d);
  assert.ok(nc.verify('sha256', Buffer.from('hello'), { key: nodeSpki(ecdh.getPublicKey()), format: 'der', type: 'spki', dsaEncoding: 'ieee-p1363' }, sig));
});

// ---------------------------------------------------------------------------------------
// The identity

const VAULT_A = Uint8Array.from({ length: 32 }, (_, i) => i);

test('deriveIdentity: fixed output, the same every time', async () => {
  const id = await c.deriveIdentity(VAULT_A);
  assert.equal(id.ecdh, 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEt2NYMTmhuX8TOjJOAdOJ/UZV9/lZs0QdnKEaZ2bNM+gb2f463Spbtn1R/FodkzE4qXgC4kEMPH0gKogfiwiCvQ==');
  assert.equal(id.sign, 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEyPai7buNAfL3lUemU6C4vwM+svT1liJyGly+N2WekWsSHBgJIyWJovSY/N8rzN4pXOc+cAfb4by/tE7joU6SpQ==');
  assert.equal(id.kid, '808e7b55e209');
  const again = await c.deriveIdentity(VAULT_A);
  assert.deepEqual([again.ecdh, again.sign, again.kid], [id.ecdh, id.sign, id.kid]);
});

test('deriveIdentity: keys equal HKDF + scalar + ECDH of node:crypto, PKCS#8 matches SPKI', async () => {
  const vault = nc.randomBytes(32);
  const id = await c.deriveIdentity(vault);
  for (const [field, label] of [['ecdh', c.IDENTITY_ECDH_INFO], ['sign', c.IDENTITY_SIGN_INFO]]) {
    const seed = BigInt('0x' + nodeHkdf(vault, label).toString('hex'));
    const ecdh = nc.createECDH('prime256v1');
    ecdh.setPrivateKey(int32((seed % (N - 1n)) + 1n));
    const spki = nodeSpki(ecdh.getPublicKey());
    assert.equal(id[field], spki.toString('base64'), field);
    assert.equal(id[field].length, 124);
    const priv = nc.createPrivateKey({ key: Buffer.from(id.pkcs8[field], 'base64'), format: 'der', type: 'pkcs8' });
    assert.deepEqual(nc.createPublicKey(priv).export({ type: 'spki', format: 'der' }), spki, field);
  }
  assert.equal(id.kid, nodeSha256(Buffer.from(id.ecdh, 'base64')).subarray(0, 6).toString('hex'));
});

test('importIdentity: non-exportable keys for one use each; bad input fails', async () => {
  const id = await c.deriveIdentity(VAULT_A);
  const keys = await c.importIdentity(id.pkcs8);
  assert.deepEqual([keys.ecdh.algorithm.name, keys.ecdh.usages, keys.ecdh.extractable], ['ECDH', ['deriveBits'], false]);
  assert.deepEqual([keys.sign.algorithm.name, keys.sign.usages, keys.sign.extractable], ['ECDSA', ['sign'], false]);
  assert.ok(await c.verify(id.sign, 'x', await c.sign(keys.sign, 'x')));
  const p384 = nc.generateKeyPairSync('ec', { namedCurve: 'secp384r1' }).privateKey.export({ type: 'pkcs8', format: 'der' });
  for (const bad of [{ ecdh: '!!', sign: id.pkcs8.sign }, { ecdh: id.pkcs8.ecdh, sign: 'AAAA' },
    { ecdh: p384.toString('base64'), sign: id.pkcs8.sign }]) {
    await assert.rejects(c.importIdentity(bad));
  }
});

test('sameIdentity compares the two public texts only', () => {
  const a = { ecdh: 'E', sign: 'S', kid: '1', pkcs8: { ecdh: 'x', sign: 'y' } };
  const cases = [
    [a, { ecdh: 'E', sign: 'S', version: 4 }, true],
    [a, { ecdh: 'E', sign: 'S', kid: 'other' }, true],
    [a, { ecdh: 'E', sign: 'T' }, false],
    [a, { ecdh: 'F', sign: 'S' }, false],
    [a, null, false],
    [undefined, a, false],
    [{}, {}, false],
  ];
  for (const [x, y, want] of cases) assert.equal(c.sameIdentity(x, y), want);
});

// ---------------------------------------------------------------------------------------
// The sign-in handoff

/** A handoff value as the sign-in page writes it, built with node:crypto. */
function writeHandoff(vaultPk, { email, vault, aadEmail = email.trim().toLowerCase(), ivLength = 12, encode = 'base64url' }) {
  const ephemeral = nc.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const epk = ephemeral.publicKey.export({ type: 'spki', format: 'der' });
  const recipient = nc.createPublicKey({ key: Buffer.from(vaultPk, 'base64url'), format: 'der', type: 'spki' });
  const shared = nc.diffieHellman({ privateKey: ephemeral.privateKey, publicKey: recipient });
  const key = nodeHkdf(shared, c.HANDOFF_INFO, nodeSha256(epk));
  const iv = nc.randomBytes(ivLength);
  const sealed = nodeGcm('seal', key, iv, `${c.HANDOFF_INFO}|${aadEmail}`, Buffer.from(vault));
  return [Buffer.from(email), epk, iv, sealed].map((b) => b.toString(encode)).join('.');
}

test('handoffStart: a fresh non-exportable ECDH key and its SPKI in base64url', async () => {
  const a = await c.handoffStart();
  const b = await c.handoffStart();
  assert.notEqual(a.vaultPk, b.vaultPk);
  assert.equal(a.vaultPk.length, 122);
  assert.deepEqual([a.privateKey.algorithm.name, a.privateKey.extractable], ['ECDH', false]);
  const spki = Buffer.from(a.vaultPk, 'base64url');
  const point = nc.createPublicKey({ key: spki, format: 'der', type: 'spki' }).export({ format: 'jwk' });
  assert.deepEqual(nodeSpki(Buffer.concat([Buffer.of(4), Buffer.from(point.x, 'base64url'), Buffer.from(point.y, 'base64url')])), spki);
});

test('handoffOpen opens values written with node:crypto', async () => {
  const { privateKey, vaultPk } = await c.handoffStart();
  const vault = nc.randomBytes(32);
  const previous = nc.randomBytes(32);
  const cases = [
    [{ email: 'alice@example.com', vault }, 'alice@example.com', vault],
    [{ email: '  Alice@Example.COM\n', vault }, 'alice@example.com', vault],
    [{ email: 'alice@example.com', vault: previous, ivLength: 16 }, 'alice@example.com', previous],
    [{ email: 'älice@example.com', vault, encode: 'base64' }, 'älice@example.com', vault],
  ];
  for (const [options, email, key] of cases) {
    assert.deepEqual(await c.handoffOpen(writeHandoff(vaultPk, options), privateKey), { email, vault: new Uint8Array(key) });
  }
});

test('handoffOpen refuses altered, misaddressed and malformed values', async () => {
  const { privateKey, vaultPk } = await c.handoffStart();
  const other = await c.handoffStart();
  const good = writeHandoff(vaultPk, { email: 'alice@example.com', vault: nc.randomBytes(32) });
  const parts = good.split('.');
  const flip = (part) => {
    const b = Buffer.from(part, 'base64url');
    b[b.length - 1] ^= 1;
    return b.toString('base64url');
  };
  const withPart = (i, v) => parts.map((p, j) => (j === i ? v : p)).join('.');
  const BAD = 'bad-handoff';
  const cases = [
    ['three parts', parts.slice(0, 3).join('.'), BAD],
    ['five parts', good + '.AAAA', BAD],
    ['missing value', undefined, BAD],
    ['another address', writeHandoff(vaultPk, { email: 'mallory@example.com', aadEmail: 'alice@example.com', vault: nc.randomBytes(32) }), BAD],
    ['e-mail part swapped', withPart(0, Buffer.from('mallory@example.com').toString('base64url')), BAD],
    ['altered iv', withPart(2, flip(parts[2])), BAD],
    ['altered ciphertext', withPart(3, flip(parts[3])), BAD],
    ['empty iv', withPart(2, ''), BAD],
    ['undecodable iv', withPart(2, 'a!b'), BAD],
    ['undecodable ciphertext', withPart(3, 'Z'), BAD],
    ['another device', [good, other.privateKey], BAD],
    ['ephemeral key not a point', withPart(1, 'AAAA'), 'platform'],
    ['e-mail part not base64', withPart(0, 'a!b'), 'platform'],
  ];
  for (const [name, input, want] of cases) {
    const [value, key] = Array.isArray(input) ? input : [input, privateKey];
    await assert.rejects(c.handoffOpen(value, key), (err) => {
      if (want === BAD) return err.message === BAD;
      return err.message !== BAD;
    }, name);
  }
});

test('parseHandoffFragment reads the form-encoded fragment', () => {
  const cases = [
    ['#vault=a.b.c.d&previous=e.f.g.h', 'a.b.c.d', 'e.f.g.h'],
    ['vault=a.b.c.d&previous=e.f.g.h', 'a.b.c.d', 'e.f.g.h'],
    ['#vault=x%2By+z&vault=second', 'x+y z', ''],
    ['#previous=p&vault=', '', 'p'],
    ['#other=1', '', ''],
    ['', '', ''],
    [undefined, '', ''],
    ['#?vault=x', '', ''], // "?" belongs to the first name
  ];
  for (const [hash, vault, previous] of cases) assert.deepEqual(c.parseHandoffFragment(hash), { vault, previous }, String(hash));
});

// ---------------------------------------------------------------------------------------
// Signatures

test('sign and verify agree with node:crypto; verify is false, never an error, on bad input', async () => {
  const pair = nc.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const spki = pair.publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  const privateKey = await crypto.subtle.importKey('pkcs8', pair.privateKey.export({ type: 'pkcs8', format: 'der' }),
    { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
  const ours = await c.sign(privateKey, 'grüße');
  assert.equal(ours.length, 88);
  assert.ok(nc.verify('sha256', Buffer.from('grüße'), { key: pair.publicKey, dsaEncoding: 'ieee-p1363' }, Buffer.from(ours, 'base64')));
  const theirs = nc.sign('sha256', Buffer.from('grüße'), { key: pair.privateKey, dsaEncoding: 'ieee-p1363' });
  const der = nc.sign('sha256', Buffer.from('grüße'), pair.privateKey);
  const stranger = nc.generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  const cases = [
    [spki, 'grüße', ours, true],
    [spki, 'grüße', theirs.toString('base64'), true],
    [spki, 'grüße', theirs.toString('base64url'), true],
    [spki, 'grüsse', ours, false],
    [stranger, 'grüße', ours, false],
    [spki, 'grüße', theirs.subarray(0, 63).toString('base64'), false],
    [spki, 'grüße', Buffer.concat([theirs, Buffer.of(0)]).toString('base64'), false],
    [spki, 'grüße', der.toString('base64'), false],
    [spki, 'grüße', 'a!b', false],
    [spki, 'grüße', undefined, false],
    ['AAAA', 'grüße', ours, false],
    ['a!b', 'grüße', ours, false],
    [undefined, undefined, undefined, false],
  ];
  for (const [key, text, sig, want] of cases) assert.equal(await c.verify(key, text, sig), want, `${key} ${text} ${sig}`);
});

test('verify imports each public key once, also for concurrent first uses and failed imports', async () => {
  const id = await c.deriveIdentity(nc.randomBytes(32));
  const keys = await c.importIdentity(id.pkcs8);
  const sig = await c.sign(keys.sign, 't');
  const before = c.publicCache.size;
  const results = await Promise.all([c.verify(id.sign, 't', sig), c.verify(id.sign, 't', sig), c.verify(id.sign, 'u', sig)]);
  assert.deepEqual(results, [true, true, false]);
  assert.equal(c.publicCache.size, before + 1);
  const entry = c.publicCache.get(id.sign);
  assert.equal(await c.verify(id.sign, 't', sig), true);
  assert.equal(c.publicCache.get(id.sign), entry);
  const broken = 'QUJD' + id.sign.slice(4);
  assert.equal(await c.verify(broken, 't', sig), false);
  await assert.rejects(c.publicCache.get(broken));
});

// ---------------------------------------------------------------------------------------
// Envelopes

async function member(fill) {
  const identity = await c.deriveIdentity(bytesOf(32, fill));
  return { identity, keys: await c.importIdentity(identity.pkcs8) };
}

test('wrapEnvelope: field order and sizes; node:crypto verifies and unwraps it', async () => {
  const [alice, bob] = await Promise.all([member(1), member(2)]);
  const vaultKey = c.newVaultKey();
  assert.equal(vaultKey.length, 32);
  const env = await c.wrapEnvelope({
    vaultKey, vaultId: 'v-1', version: 3, recipient: 42, recipientIdv: 2, recipientEcdh: bob.identity.ecdh,
    wrapper: 7, wrapperIdv: 1, signKey: alice.keys.sign,
  });
  assert.deepEqual(Object.keys(env), ['version', 'recipient', 'recipient_identity_version', 'wrapper',
    'wrapper_identity_version', 'epk', 'iv', 'wrapped', 'signature']);
  assert.deepEqual([env.version, env.recipient, env.recipient_identity_version, env.wrapper, env.wrapper_identity_version],
    [3, '42', 2, '7', 1]);
  assert.deepEqual([env.epk.length, env.iv.length, env.wrapped.length, env.signature.length], [124, 16, 64, 88]);

  const signed = `tessary/vk-envelope/v1|v-1|3|42|2|7|1|${env.epk}|${env.iv}|${env.wrapped}`;
  const aliceSign = nc.createPublicKey({ key: Buffer.from(alice.identity.sign, 'base64'), format: 'der', type: 'spki' });
  assert.ok(nc.verify('sha256', Buffer.from(signed), { key: aliceSign, dsaEncoding: 'ieee-p1363' }, Buffer.from(env.signature, 'base64')));
  const epk = Buffer.from(env.epk, 'base64');
  const shared = nc.diffieHellman({
    privateKey: nc.createPrivateKey({ key: Buffer.from(bob.identity.pkcs8.ecdh, 'base64'), format: 'der', type: 'pkcs8' }),
    publicKey: nc.createPublicKey({ key: epk, format: 'der', type: 'spki' }),
  });
  const info = 'tessary/vk-wrap/v1|v-1|3|42|2';
  const key = nodeHkdf(shared, info, nodeSha256(epk));
  assert.deepEqual(new Uint8Array(nodeGcm('open', key, Buffer.from(env.iv, 'base64'), info, Buffer.from(env.wrapped, 'base64'))), vaultKey);
});

test('unwrapEnvelope: opens for its recipient; every altered field or binding fails', async () => {
  const [alice, bob, carol] = await Promise.all([member(1), member(2), member(3)]);
  const vaultKey = c.newVaultKey();
  const wrapFor = (who, id, extra = {}) => c.wrapEnvelope({
    vaultKey, vaultId: 'v-1', version: 3, recipient: id, recipientIdv: 2, recipientEcdh: who.identity.ecdh,
    wrapper: '7', wrapperIdv: 1, signKey: alice.keys.sign, ...extra,
  });
  const env = await wrapFor(bob, 42);
  const unwrap = (over = {}) => c.unwrapEnvelope({
    envelope: env, vaultId: 'v-1', me: 42, myEcdh: bob.keys.ecdh, wrapperSign: alice.identity.sign, ...over,
  });
  assert.deepEqual(await unwrap(), vaultKey);
  // The recipient field is read nowhere but in place of `me`.
  assert.deepEqual(await unwrap({ envelope: { ...env, recipient: '99' }, me: '42' }), vaultKey);

  const other = await wrapFor(bob, 42);
  const SIG = 'bad-envelope-signature';
  const forCarol = await wrapFor(carol, 43);
  // Signed by alice over a wrap text that no longer matches the ciphertext.
  const resigned = { ...env, version: 4 };
  resigned.signature = await c.sign(alice.keys.sign, c.envelopeSigned('v-1', resigned));
  const cases = [
    ...['version', 'recipient_identity_version', 'wrapper', 'wrapper_identity_version']
      .map((field) => [`altered ${field}`, { envelope: { ...env, [field]: env[field] + '1' } }, SIG]),
    ...['epk', 'iv', 'wrapped', 'signature']
      .map((field) => [`swapped ${field}`, { envelope: { ...env, [field]: other[field] } }, SIG]),
    ['another vault', { vaultId: 'v-2' }, SIG],
    ['another reader', { me: 43, myEcdh: carol.keys.ecdh }, SIG],
    ['another wrapper key', { wrapperSign: bob.identity.sign }, SIG],
    ['signed for carol, recipient rewritten', { envelope: { ...forCarol, recipient: '42' } }, SIG],
    ['re-signed over another version', { envelope: resigned }, 'OperationError'],
    ['wrong private key', { myEcdh: carol.keys.ecdh }, 'OperationError'],
  ];
  for (const [name, over, want] of cases) {
    await assert.rejects(unwrap(over), (err) => (want === SIG ? err.message === SIG : err.name === want), name);
  }
});

// ---------------------------------------------------------------------------------------
// Sealed blobs

test('seal: node:crypto opens the blob; open reads node:crypto blobs', async () => {
  const key = c.newVaultKey();
  const aad = c.itemAad('v-1', 2, 'i-1');
  const value = { title: 'Bank — ünïcødé 🔑', n: [1, 2.5, null], ok: true };
  const json = JSON.stringify(value);
  const blob = await c.seal(key, aad, value);
  const bytes = Buffer.from(blob, 'base64');
  assert.equal(bytes.length, 28 + Buffer.byteLength(json));
  assert.equal(nodeGcm('open', key, bytes.subarray(0, 12), aad, bytes.subarray(12)).toString(), json);

  for (const v of [value, 'text', 0, null, [], { nested: { deep: [{}] } }]) {
    const iv = nc.randomBytes(12);
    const theirs = Buffer.concat([iv, nodeGcm('seal', key, iv, aad, Buffer.from(JSON.stringify(v)))]).toString('base64');
    assert.deepEqual(await c.open(key, aad, theirs), v);
  }
});

test('seal gives a new blob each time; open fails for any other key, text or byte', async () => {
  const key = c.newVaultKey();
  const aad = c.itemAad('v-1', 2, 'i-1');
  const a = await c.seal(key, aad, { p: 'x' });
  const b = await c.seal(key, aad, { p: 'x' });
  assert.notEqual(a, b);
  assert.deepEqual([await c.open(key, aad, a), await c.open(key, aad, b)], [{ p: 'x' }, { p: 'x' }]);
  const flipped = Buffer.from(a, 'base64');
  flipped[20] ^= 1;
  const iv = nc.randomBytes(12);
  const notJson = Buffer.concat([iv, nodeGcm('seal', key, iv, aad, Buffer.from('{oops'))]).toString('base64');
  const cases = [
    ['another item', key, c.itemAad('v-1', 2, 'i-2'), a],
    ['another vault', key, c.itemAad('v-2', 2, 'i-1'), a],
    ['another key version', key, c.itemAad('v-1', 3, 'i-1'), a],
    ['vault-name text', key, c.metaAad('v-1', 2), a],
    ['another key', c.newVaultKey(), aad, a],
    ['altered byte', key, aad, flipped.toString('base64')],
    ['truncated', key, aad, a.slice(0, 20)],
    ['not base64', key, aad, 'a!b'],
    ['not JSON', key, aad, notJson],
  ];
  for (const [name, k, text, blob] of cases) await assert.rejects(c.open(k, text, blob), name);
  await assert.rejects(c.seal(key, aad, undefined), TypeError);
});

test('seal and open take an imported key object alike', async () => {
  const bytes = c.newVaultKey();
  const key = await crypto.subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt', 'decrypt']);
  const aad = c.metaAad('v-1', 1);
  const value = { name: 'Family', description: '' };
  assert.deepEqual(await c.open(bytes, aad, await c.seal(key, aad, value)), value);
  assert.deepEqual(await c.open(key, aad, await c.seal(bytes, aad, value)), value);
});

// ---------------------------------------------------------------------------------------
// PKCE

test('pkcePair: RFC 7636 appendix B, and fresh S256 pairs', async () => {
  const octets = Uint8Array.of(116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212,
    37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121);
  const verifier = c.b64url(octets);
  assert.equal(verifier, 'dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk');
  assert.equal(c.b64url(await c.sha256(verifier)), 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');

  const a = await c.pkcePair();
  const b = await c.pkcePair();
  assert.notEqual(a.verifier, b.verifier);
  assert.match(a.verifier, /^[A-Za-z0-9_-]{64}$/);
  assert.equal(a.challenge, nodeSha256(a.verifier).toString('base64url'));
  assert.equal(a.challenge.length, 43);
});
