// The vault's byte formats and key derivations: encodings, the password-derived account
// vault key, the deterministic P-256 identity, the sign-in handoff, signed vault-key
// envelopes, sealed items and names, and PKCE.
//
// Everything here must give the same bytes on every device of an account and on the account
// console's sign-in page, so the labels below are part of the format: changing one is a new
// format version everywhere at once. The module uses only web-platform globals (WebCrypto,
// TextEncoder/TextDecoder, URLSearchParams) and runs unchanged in Node and in the web view.

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();
const decoder = new TextDecoder(); // not fatal: an invalid sequence becomes U+FFFD

// ---------------------------------------------------------------------------------------
// Labels and constants

/** Put before the normalised e-mail address to make the PBKDF2 salt. */
export const PASSWORD_SALT = 'tarns/keystamp/w4|';
export const AUTH_INFO = 'tarns/auth/v1';
export const VAULT_INFO = 'tarns/vault/v1';
export const IDENTITY_ECDH_INFO = 'tarns/identity/ecdh-seed/v1';
export const IDENTITY_SIGN_INFO = 'tarns/identity/ecdsa-seed/v1';
export const HANDOFF_INFO = 'tarns/login/handoff/v1';
export const WRAP_INFO = 'tessary/vk-wrap/v1';
export const ENVELOPE_SIGNED = 'tessary/vk-envelope/v1';
export const ITEM_AAD = 'tessary/item-ad/v1';
export const META_AAD = 'tessary/vault-meta-ad/v1';
export const HELLO_AAD = 'tessary/hello/sealed-key/v1';
export const IMPORT_ROW_INFO = 'tessary/import-row/v1';

export const PBKDF2_ITERATIONS = 600_000;

// P-256 domain parameters (FIPS 186-4, SEC 2).
const P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffffn;
const N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;
const GX = 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296n;
const GY = 0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5n;

const ECDH = { name: 'ECDH', namedCurve: 'P-256' };
const ECDSA = { name: 'ECDSA', namedCurve: 'P-256' };
const ECDSA_SHA256 = { name: 'ECDSA', hash: 'SHA-256' };

// SubjectPublicKeyInfo header for an uncompressed P-256 point: SEQUENCE { SEQUENCE {
// id-ecPublicKey, prime256v1 }, BIT STRING (0 unused bits) }. The 65-byte point follows.
// Written out here so the public-key texts never depend on an engine's export.
const SPKI_PREFIX = Uint8Array.of(
  0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
  0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00,
);

// White space trimmed from e-mail addresses and dropped from base64 texts.
const SPACE = '\\t\\n\\v\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff';
const EDGE_SPACE = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, 'g');
const ANY_SPACE = new RegExp(`[${SPACE}]`, 'g');

// ---------------------------------------------------------------------------------------
// Bytes and encodings

/** A Uint8Array over the same memory as any buffer or view (no copy). */
function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(data);
}

const utf8 = (text) => encoder.encode(text);

const B64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_CODES = Uint8Array.from(B64_ALPHABET, (c) => c.charCodeAt(0));
const B64_VALUES = new Int8Array(128).fill(-1);
for (let i = 0; i < 64; i++) B64_VALUES[B64_CODES[i]] = i;
const PAD = 0x3d; // "="

/** Standard base64 with "=" padding. Linear in the input, so megabytes are fine. */
export function b64(bytes) {
  const src = asBytes(bytes);
  const len = src.length;
  const out = new Uint8Array(Math.ceil(len / 3) * 4);
  let o = 0;
  let i = 0;
  for (; i + 2 < len; i += 3) {
    const v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    out[o++] = B64_CODES[v >> 18];
    out[o++] = B64_CODES[(v >> 12) & 63];
    out[o++] = B64_CODES[(v >> 6) & 63];
    out[o++] = B64_CODES[v & 63];
  }
  if (i < len) {
    const v = (src[i] << 16) | (i + 1 < len ? src[i + 1] << 8 : 0);
    out[o++] = B64_CODES[v >> 18];
    out[o++] = B64_CODES[(v >> 12) & 63];
    out[o++] = i + 1 < len ? B64_CODES[(v >> 6) & 63] : PAD;
    out[o++] = PAD;
  }
  // The output is ASCII, so decoding it as UTF-8 is exact and avoids building a string
  // character by character.
  return decoder.decode(out);
}

/** base64url without padding: the form of values carried in addresses. */
export function b64url(bytes) {
  return b64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function badBase64() {
  return new DOMException('The string to be decoded is not correctly encoded.', 'InvalidCharacterError');
}

/**
 * Reads standard base64 or base64url, padded or not, with white space anywhere, by the
 * forgiving-base64 rules of the HTML standard. A missing value reads as zero bytes.
 */
export function unb64(text) {
  let s = (text == null ? '' : String(text))
    .replace(/-/g, '+').replace(/_/g, '/').replace(ANY_SPACE, '');
  if (s.length % 4 === 0) s = s.replace(/={1,2}$/, '');
  if (s.length % 4 === 1) throw badBase64();
  const out = new Uint8Array(Math.floor((s.length * 3) / 4));
  let acc = 0;
  let bits = 0;
  let o = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    const v = c < 128 ? B64_VALUES[c] : -1;
    if (v < 0) throw badBase64();
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  // Bits left over in the last character are ignored.
  return out;
}

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

/** Lower-case hex, two digits a byte. */
export function hex(bytes) {
  const src = asBytes(bytes);
  let s = '';
  for (let i = 0; i < src.length; i++) s += HEX[src[i]];
  return s;
}

/** `n` bytes from the platform's cryptographic random source. */
export function random(n) {
  const out = new Uint8Array(n);
  // getRandomValues fills at most 65,536 bytes per call.
  for (let i = 0; i < n; i += 65536) globalThis.crypto.getRandomValues(out.subarray(i, i + 65536));
  return out;
}

export function concat(...parts) {
  const arrays = parts.map(asBytes);
  const out = new Uint8Array(arrays.reduce((sum, a) => sum + a.length, 0));
  let o = 0;
  for (const a of arrays) {
    out.set(a, o);
    o += a.length;
  }
  return out;
}

/** SHA-256 of a text (as UTF-8) or of bytes. */
export async function sha256(data) {
  const bytes = typeof data === 'string' ? utf8(data) : asBytes(data);
  return new Uint8Array(await subtle.digest('SHA-256', bytes));
}

/** A random version-4 UUID, lower-case. */
export function uuid() {
  const b = random(16);
  b[6] = (b[6] & 0x0f) | 0x40; // version 4
  b[8] = (b[8] & 0x3f) | 0x80; // RFC 4122 variant
  const h = hex(b);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/**
 * The e-mail address as every derivation sees it: trimmed and lower-cased by the Unicode
 * default rules, nothing else (no normalisation, dots and "+" parts kept).
 */
export function normalEmail(email) {
  return (email == null ? '' : String(email)).replace(EDGE_SPACE, '').toLowerCase();
}

// ---------------------------------------------------------------------------------------
// Key derivation

/** HKDF-SHA-256 with a text label as info; an empty salt acts as 32 zero bytes. 32 bytes out. */
export async function hkdfBits(key, info, salt = new Uint8Array(0)) {
  const ikm = await subtle.importKey('raw', asBytes(key), 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: asBytes(salt), info: utf8(info) }, ikm, 256);
  return new Uint8Array(bits);
}

/**
 * The account vault key (`vault`, 32 bytes) and the account console's authentication key
 * (`auth`, base64url) from the e-mail address and the password.
 */
export async function passwordKeys(email, password) {
  let pw = utf8(password.normalize('NFKC'));
  // Some engines refuse an empty PBKDF2 password. HMAC pads its key with zeros, so the
  // one-byte password 0x00 gives exactly the bytes an empty one would, everywhere.
  if (pw.length === 0) pw = new Uint8Array(1);
  const salt = utf8(PASSWORD_SALT + normalEmail(email));
  const base = await subtle.importKey('raw', pw, 'PBKDF2', false, ['deriveBits']);
  pw.fill(0);
  const root = new Uint8Array(await subtle.deriveBits(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ITERATIONS }, base, 256));
  try {
    const vault = await hkdfBits(root, VAULT_INFO);
    const auth = b64url(await hkdfBits(root, AUTH_INFO));
    return { auth, vault };
  } finally {
    root.fill(0);
  }
}

// ---------------------------------------------------------------------------------------
// P-256 point multiplication
//
// The platform imports a private key only together with its public point and has no way
// to compute that point, so Q = d·G is done here with BigInt. Jacobian coordinates keep
// every step free of inversions; the single inversion at the end (Fermat) maps back to
// affine. The scalar is walked in 4-bit windows over a table of 0·G … 15·G, so each
// multiplication costs 252 doublings and 64 additions whatever the scalar's bits.

const mod = (a) => {
  const r = a % P;
  return r < 0n ? r + P : r;
};

function powMod(base, exp) {
  let result = 1n;
  let b = mod(base);
  for (let e = exp; e > 0n; e >>= 1n) {
    if (e & 1n) result = (result * b) % P;
    b = (b * b) % P;
  }
  return result;
}

// Points are [X, Y, Z] with x = X/Z², y = Y/Z³; Z = 0 is the point at infinity.
const INFINITY = [1n, 1n, 0n];

function double([x, y, z]) {
  if (z === 0n || y === 0n) return INFINITY;
  // dbl-2001-b, using a = −3.
  const delta = (z * z) % P;
  const gamma = (y * y) % P;
  const beta = (x * gamma) % P;
  const alpha = mod(3n * (x - delta) * (x + delta));
  const x3 = mod(alpha * alpha - 8n * beta);
  const z3 = mod((y + z) * (y + z) - gamma - delta);
  const y3 = mod(alpha * (4n * beta - x3) - 8n * ((gamma * gamma) % P));
  return [x3, y3, z3];
}

function add(p1, p2) {
  const [x1, y1, z1] = p1;
  const [x2, y2, z2] = p2;
  if (z1 === 0n) return p2;
  if (z2 === 0n) return p1;
  // add-2007-bl
  const z1z1 = (z1 * z1) % P;
  const z2z2 = (z2 * z2) % P;
  const u1 = (x1 * z2z2) % P;
  const u2 = (x2 * z1z1) % P;
  const s1 = (((y1 * z2) % P) * z2z2) % P;
  const s2 = (((y2 * z1) % P) * z1z1) % P;
  const h = mod(u2 - u1);
  const r = mod(2n * (s2 - s1));
  if (h === 0n) return r === 0n ? double(p1) : INFINITY;
  const i = (4n * h * h) % P;
  const j = (h * i) % P;
  const v = (u1 * i) % P;
  const x3 = mod(r * r - j - 2n * v);
  const y3 = mod(r * (v - x3) - 2n * ((s1 * j) % P));
  const z3 = mod(((z1 + z2) * (z1 + z2) - z1z1 - z2z2) * h);
  return [x3, y3, z3];
}

let baseTable = null;

/** d·G in affine coordinates, d in [1, n − 1]. */
function multiplyBase(d) {
  if (!baseTable) {
    baseTable = [INFINITY, [GX, GY, 1n]];
    for (let k = 2; k < 16; k++) baseTable.push(add(baseTable[k - 1], baseTable[1]));
  }
  let q = INFINITY;
  for (let shift = 252n; shift >= 0n; shift -= 4n) {
    q = double(double(double(double(q))));
    q = add(q, baseTable[Number((d >> shift) & 15n)]);
  }
  const zInv = powMod(q[2], P - 2n);
  const zInv2 = (zInv * zInv) % P;
  return { x: (q[0] * zInv2) % P, y: (((q[1] * zInv2) % P) * zInv) % P };
}

const toBigInt = (bytes) => BigInt('0x' + (hex(bytes) || '0'));

function toBytes32(value) {
  const h = value.toString(16).padStart(64, '0');
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++) out[i] = parseInt(h.slice(2 * i, 2 * i + 2), 16);
  return out;
}

/** Maps 32 seed bytes to a P-256 private scalar in [1, n − 1], 32 bytes big-endian. */
export function scalarForSeed(seed) {
  return toBytes32((toBigInt(seed) % (N - 1n)) + 1n);
}

/** The private key of a scalar, with its public point, as the platform's JWK import form. */
export function jwkForScalar(scalar) {
  const d = toBigInt(scalar);
  if (d < 1n || d >= N) throw new RangeError('The scalar is not a P-256 private key.');
  const { x, y } = multiplyBase(d);
  return {
    kty: 'EC',
    crv: 'P-256',
    d: b64url(toBytes32(d)),
    x: b64url(toBytes32(x)),
    y: b64url(toBytes32(y)),
    ext: true,
  };
}

// ---------------------------------------------------------------------------------------
// Public-key forms

/** The SPKI bytes of an uncompressed P-256 point (0x04 || X || Y, 65 bytes). */
export function spkiFromPoint(point) {
  const raw = asBytes(point);
  if (raw.length !== 65 || raw[0] !== 0x04) throw new TypeError('Not an uncompressed P-256 point.');
  return concat(SPKI_PREFIX, raw);
}

/** The SPKI bytes of a P-256 public key object. */
export async function exportSpki(publicKey) {
  return spkiFromPoint(new Uint8Array(await subtle.exportKey('raw', publicKey)));
}

function importEcdhPublic(spki) {
  return subtle.importKey('spki', spki, ECDH, false, []);
}

function aesKey(keyBytes, usage) {
  return subtle.importKey('raw', asBytes(keyBytes), 'AES-GCM', false, [usage]);
}

/**
 * A vault key as a non-exportable AES-GCM key object for both `seal` and `open`: a caller
 * that opens thousands of items imports the vault key once instead of once per item.
 */
export function importVaultKey(keyBytes) {
  return subtle.importKey('raw', asBytes(keyBytes), 'AES-GCM', false, ['encrypt', 'decrypt']);
}

// seal and open take key bytes or a key object from importVaultKey.
const sealingKey = (vaultKey, usage) => (vaultKey instanceof CryptoKey ? vaultKey : aesKey(vaultKey, usage));

// ---------------------------------------------------------------------------------------
// The identity

/** The account's two P-256 key pairs, derived from the account vault key. */
export async function deriveIdentity(vaultBytes) {
  const ecdhSeed = await hkdfBits(vaultBytes, IDENTITY_ECDH_INFO);
  const signSeed = await hkdfBits(vaultBytes, IDENTITY_SIGN_INFO);
  const ecdhScalar = scalarForSeed(ecdhSeed);
  const signScalar = scalarForSeed(signSeed);
  ecdhSeed.fill(0);
  signSeed.fill(0);
  let ecdhJwk, signJwk;
  try {
    ecdhJwk = jwkForScalar(ecdhScalar);
    signJwk = jwkForScalar(signScalar);
  } finally {
    ecdhScalar.fill(0);
    signScalar.fill(0);
  }
  const ecdhKey = await subtle.importKey('jwk', ecdhJwk, ECDH, true, ['deriveBits']);
  const signKey = await subtle.importKey('jwk', signJwk, ECDSA, true, ['sign']);
  const spki = (jwk) => spkiFromPoint(concat([0x04], unb64(jwk.x), unb64(jwk.y)));
  const ecdhSpki = spki(ecdhJwk);
  return {
    ecdh: b64(ecdhSpki),
    sign: b64(spki(signJwk)),
    kid: hex((await sha256(ecdhSpki)).subarray(0, 6)),
    pkcs8: {
      ecdh: b64(await subtle.exportKey('pkcs8', ecdhKey)),
      sign: b64(await subtle.exportKey('pkcs8', signKey)),
    },
  };
}

/** The identity's private keys as non-exportable key objects: `ecdh` for agreement, `sign` for signing. */
export async function importIdentity(pkcs8) {
  const [ecdh, signKey] = await Promise.all([
    subtle.importKey('pkcs8', unb64(pkcs8.ecdh), ECDH, false, ['deriveBits']),
    subtle.importKey('pkcs8', unb64(pkcs8.sign), ECDSA, false, ['sign']),
  ]);
  return { ecdh, sign: signKey };
}

/** Whether two identities (or identity records) hold the same public keys. */
export function sameIdentity(a, b) {
  return Boolean(a && b)
    && typeof a.ecdh === 'string' && a.ecdh === b.ecdh
    && typeof a.sign === 'string' && a.sign === b.sign;
}

// ---------------------------------------------------------------------------------------
// The sign-in handoff

/** A fresh ECDH pair for one sign-in: the private key never leaves the key object. */
export async function handoffStart() {
  const pair = await subtle.generateKey(ECDH, false, ['deriveBits']);
  return { privateKey: pair.privateKey, vaultPk: b64url(await exportSpki(pair.publicKey)) };
}

/**
 * The AES-256-GCM key of an ECDH exchange between a private key and a public key (SPKI),
 * stretched by HKDF with the label and salted with the hash of the ephemeral key's SPKI.
 */
async function agreedKey(privateKey, publicSpki, epk, info, usage) {
  const publicKey = await importEcdhPublic(publicSpki);
  const shared = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: publicKey }, privateKey, 256));
  const keyBytes = await hkdfBits(shared, info, await sha256(epk));
  shared.fill(0);
  try {
    return await aesKey(keyBytes, usage);
  } finally {
    keyBytes.fill(0);
  }
}

/**
 * Opens a handoff value "email.epk.iv.ciphertext" written by the sign-in page for this
 * device's handoff key: { email (normalised), vault (the account vault key) }.
 */
export async function handoffOpen(value, privateKey) {
  const parts = (value == null ? '' : String(value)).split('.');
  if (parts.length !== 4) throw new Error('bad-handoff');
  const email = normalEmail(decoder.decode(unb64(parts[0])));
  const epk = unb64(parts[1]);
  const key = await agreedKey(privateKey, epk, epk, HANDOFF_INFO, 'decrypt');
  try {
    const plain = await subtle.decrypt(
      { name: 'AES-GCM', iv: unb64(parts[2]), additionalData: utf8(`${HANDOFF_INFO}|${email}`) },
      key, unb64(parts[3]));
    return { email, vault: new Uint8Array(plain) };
  } catch {
    throw new Error('bad-handoff');
  }
}

/** The `vault` and `previous` handoff values of the answer address's fragment ("" when absent). */
export function parseHandoffFragment(hash) {
  let text = hash == null ? '' : String(hash);
  if (text.startsWith('#')) text = text.slice(1);
  // URLSearchParams would drop a leading "?", which plain form decoding keeps as part of
  // the first name; an empty first pair keeps it.
  const params = new URLSearchParams(text.startsWith('?') ? '&' + text : text);
  return { vault: params.get('vault') || '', previous: params.get('previous') || '' };
}

// ---------------------------------------------------------------------------------------
// Signatures

/** ECDSA P-256 / SHA-256 over the UTF-8 text; the 64-byte r || s signature in base64. */
export async function sign(privateKey, text) {
  return b64(await subtle.sign(ECDSA_SHA256, privateKey, utf8(text)));
}

/**
 * Verification keys by their base64 SPKI text, character for character: each distinct key
 * is imported once for the page's life. Entries are promises, so concurrent first uses
 * share one import; a text that failed to import stays and verifies nothing.
 */
export const publicCache = new Map();

function verificationKey(spkiB64) {
  let pending = publicCache.get(spkiB64);
  if (!pending) {
    pending = (async () => subtle.importKey('spki', unb64(spkiB64), ECDSA, false, ['verify']))();
    pending.catch(() => {}); // a failed import is reported to each verify, not as unhandled
    publicCache.set(spkiB64, pending);
  }
  return pending;
}

/** Whether the base64 signature is the SPKI key's over the text. Never throws. */
export async function verify(spkiB64, text, signatureB64) {
  try {
    const signature = unb64(signatureB64);
    if (signature.length !== 64) return false;
    const key = await verificationKey(spkiB64);
    return await subtle.verify(ECDSA_SHA256, key, signature, utf8(text));
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// Envelopes

/** The wrap text: both the HKDF info and the associated data of an envelope. */
export function wrapInfo(vaultId, version, recipient, recipientIdv) {
  return [WRAP_INFO, vaultId, version, recipient, recipientIdv].join('|');
}

/** The text an envelope's signature covers; the vault id binds it to its own vault. */
export function envelopeSigned(vaultId, env) {
  return [
    ENVELOPE_SIGNED, vaultId, env.version, env.recipient, env.recipient_identity_version,
    env.wrapper, env.wrapper_identity_version, env.epk, env.iv, env.wrapped,
  ].join('|');
}

/** Wraps a vault key to the recipient identity's ECDH key and signs it with the wrapper's key. */
export async function wrapEnvelope({
  vaultKey, vaultId, version, recipient, recipientIdv, recipientEcdh, wrapper, wrapperIdv, signKey,
}) {
  const info = wrapInfo(vaultId, version, recipient, recipientIdv);
  const ephemeral = await subtle.generateKey(ECDH, false, ['deriveBits']);
  const epk = await exportSpki(ephemeral.publicKey);
  const key = await agreedKey(ephemeral.privateKey, unb64(recipientEcdh), epk, info, 'encrypt');
  const iv = random(12);
  const wrapped = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: utf8(info) }, key, asBytes(vaultKey));
  const envelope = {
    version,
    recipient: String(recipient),
    recipient_identity_version: recipientIdv,
    wrapper: String(wrapper),
    wrapper_identity_version: wrapperIdv,
    epk: b64(epk),
    iv: b64(iv),
    wrapped: b64(wrapped),
  };
  envelope.signature = await sign(signKey, envelopeSigned(vaultId, envelope));
  return envelope;
}

/**
 * The vault key of an envelope addressed to this account (`me`). The signature is checked
 * over the text as it would read for `me`, so a copy signed for anybody else fails whatever
 * its own `recipient` field says.
 */
export async function unwrapEnvelope({ envelope, vaultId, me, myEcdh, wrapperSign }) {
  const signed = envelopeSigned(vaultId, { ...envelope, recipient: String(me) });
  if (!(await verify(wrapperSign, signed, envelope.signature))) throw new Error('bad-envelope-signature');
  const info = wrapInfo(vaultId, envelope.version, me, envelope.recipient_identity_version);
  const epk = unb64(envelope.epk);
  const key = await agreedKey(myEcdh, epk, epk, info, 'decrypt');
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv: unb64(envelope.iv), additionalData: utf8(info) }, key, unb64(envelope.wrapped));
  return new Uint8Array(plain);
}

// ---------------------------------------------------------------------------------------
// Sealed items and names

export function itemAad(vaultId, keyVersion, itemId) {
  return [ITEM_AAD, vaultId, keyVersion, itemId].join('|');
}

export function metaAad(vaultId, keyVersion) {
  return [META_AAD, vaultId, keyVersion].join('|');
}

/**
 * A keyed digest of texts: HMAC-SHA-256 under a key drawn from `keyBytes` with the label
 * `info`, as base64. It names a text without holding it, and without the key nobody can
 * test a guess against it.
 */
export async function textMac(keyBytes, info) {
  const key = await subtle.importKey('raw', await hkdfBits(keyBytes, info), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return async (text) => b64(new Uint8Array(await subtle.sign('HMAC', key, utf8(text))));
}

export function newVaultKey() {
  return random(32);
}

/**
 * Seals a JSON value under a vault key (bytes or an imported AES-GCM key): base64 of
 * IV (12) || AES-256-GCM ciphertext || tag (16).
 */
export async function seal(vaultKey, aad, value) {
  const json = JSON.stringify(value);
  // undefined, functions and symbols have no JSON text: sealing them would store a blob
  // that can never be opened.
  if (json === undefined) throw new TypeError('Only a JSON value can be sealed.');
  const key = await sealingKey(vaultKey, 'encrypt');
  const iv = random(12);
  const sealed = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: utf8(aad) }, key, utf8(json));
  return b64(concat(iv, new Uint8Array(sealed)));
}

/** Opens a sealed blob under its key and associated-data text; throws rather than half-open. */
export async function open(vaultKey, aad, blob) {
  const bytes = unb64(blob);
  const key = await sealingKey(vaultKey, 'decrypt');
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv: bytes.subarray(0, 12), additionalData: utf8(aad) }, key, bytes.subarray(12));
  return JSON.parse(decoder.decode(plain));
}

// ---------------------------------------------------------------------------------------
// PKCE

/** The S256 pair of a sign-in: a 64-character verifier and its 43-character challenge. */
export async function pkcePair() {
  const verifier = b64url(random(48));
  const challenge = b64url(await sha256(verifier));
  return { verifier, challenge };
}
