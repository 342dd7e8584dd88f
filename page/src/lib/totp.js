// One-time codes: Base32 keys, HOTP/TOTP over the platform's HMAC, and otpauth
// addresses. Every reader answers null for anything that is not a usable
// time-based setup, so callers never see half-valid settings.

const HASHES = { SHA1: 'SHA-1', SHA256: 'SHA-256', SHA512: 'SHA-512' };
const hashOf = (algorithm) => (Object.hasOwn(HASHES, algorithm) ? HASHES[algorithm] : null);
const DIGITS = [6, 7, 8];
const MAX_PERIOD = 300;

/** The cleaned form of a Base32 text: no white space or dashes, no trailing padding, upper case. */
export function normalSecret(secret) {
  return String(secret ?? '').replace(/[\s-]/gu, '').replace(/=+$/, '').toUpperCase();
}

/**
 * The key bytes of a Base32 text, or null. A text too short to fill one byte
 * (a single character) is refused too: an empty key is no secret, and HMAC
 * would refuse it later with an error of its own.
 */
export function base32Decode(secret) {
  const text = normalSecret(secret);
  if (!/^[A-Z2-7]+$/.test(text)) return null;
  const out = new Uint8Array(Math.floor((text.length * 5) / 8));
  let acc = 0;
  let bits = 0;
  let n = 0;
  for (const ch of text) {
    const v = ch <= 'Z' && ch >= 'A' ? ch.charCodeAt(0) - 65 : ch.charCodeAt(0) - 24; // '2' is 50 → 26
    acc = ((acc << 5) | v) & 0xfff; // at most 12 live bits ever matter
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (acc >> bits) & 0xff;
    }
  }
  return out.length ? out : null;
}

/** RFC 4226: the code of `key` (bytes) at `counter`, as text of `digits` digits. */
export async function hotp(key, counter, { digits = 6, algorithm = 'SHA1' } = {}) {
  if (!key || !key.length) throw new Error('bad-secret');
  const message = new Uint8Array(8);
  new DataView(message.buffer).setBigUint64(0, BigInt(counter));
  const hmacKey = await crypto.subtle.importKey(
    'raw', key, { name: 'HMAC', hash: hashOf(algorithm) ?? 'SHA-1' }, false, ['sign'],
  );
  const mac = new Uint8Array(await crypto.subtle.sign('HMAC', hmacKey, message));
  const offset = mac[mac.length - 1] & 0x0f;
  const value =
    ((mac[offset] & 0x7f) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  return String(value % 10 ** digits).padStart(digits, '0');
}

/** RFC 6238 with T0 = 0: the code reading of `config` at `at` seconds since the epoch. */
export async function totp(config, at = Date.now() / 1000) {
  const key = base32Decode(config?.secret);
  if (!key) throw new Error('bad-secret');
  const period = config.period || 30;
  const seconds = Math.floor(at);
  const code = await hotp(key, Math.floor(seconds / period), {
    digits: config.digits || 6,
    algorithm: config.algorithm || 'SHA1',
  });
  return { code, remaining: period - (seconds % period), period };
}

const OTPAUTH_PREFIX = /^(?:apple-)?otpauth:/i;

/** Whether a text is to be read as an otpauth address rather than a bare key. */
export function looksLikeOtpauth(text) {
  return OTPAUTH_PREFIX.test(text);
}

// Integers in otpauth parameters are read leniently from the start of the text
// ("08" is 8, " 30s" is 30), as parseInt does; absent or empty takes the default.
function intParam(params, name, fallback) {
  const raw = params.get(name);
  return raw == null || raw === '' ? fallback : parseInt(raw, 10);
}

/** The settings of an otpauth (or apple-otpauth) address, or null. */
export function parseOtpauth(uri) {
  let url;
  try {
    url = new URL(String(uri ?? '').trim());
  } catch {
    return null;
  }
  const scheme = url.protocol.slice(0, -1).toLowerCase();
  if (scheme !== 'otpauth' && scheme !== 'apple-otpauth') return null;

  // These schemes are not special, so the host keeps its case and an address
  // without one carries the type as the first path segment instead.
  let type;
  let rawLabel;
  if (url.hostname) {
    type = url.hostname.toLowerCase();
    rawLabel = url.pathname.replace(/^\//, '');
  } else {
    const path = url.pathname.replace(/^\/\//, '');
    const slash = path.indexOf('/');
    type = (slash < 0 ? path : path.slice(0, slash)).toLowerCase();
    rawLabel = slash < 0 ? '' : path.slice(slash + 1);
  }
  if (type !== 'totp') return null;

  let label;
  try {
    label = decodeURIComponent(rawLabel);
  } catch {
    return null;
  }

  const params = url.searchParams; // form-encoded; get() gives the first of repeats
  const secret = normalSecret(params.get('secret') ?? '');
  if (!secret || !base32Decode(secret)) return null;

  let issuer = params.get('issuer') ?? '';
  let account = label;
  const colon = label.indexOf(':');
  if (colon >= 0) {
    account = label.slice(colon + 1).trim();
    if (!issuer) issuer = label.slice(0, colon).trim();
  }

  const algorithm = (params.get('algorithm') || 'SHA1').toUpperCase();
  const digits = intParam(params, 'digits', 6);
  const period = intParam(params, 'period', 30);
  if (!hashOf(algorithm) || !DIGITS.includes(digits) || !(period >= 1 && period <= MAX_PERIOD)) {
    return null;
  }
  return { secret, issuer, account: account.trim(), algorithm, digits, period };
}

/** The settings of a bare Base32 key, with every default. */
export function bareKeySettings(secret) {
  return { secret, issuer: '', account: '', algorithm: 'SHA1', digits: 6, period: 30 };
}

/** The settings of what a person typed or a QR code held, or null. */
export function totpFromInput(value) {
  const text = String(value ?? '').trim();
  if (!text) return null;
  if (looksLikeOtpauth(text)) return parseOtpauth(text);
  const secret = normalSecret(text);
  return base32Decode(secret) ? bareKeySettings(secret) : null;
}

/** The otpauth address of `config`, for storing and for showing as a QR code. */
export function otpauthUri(config) {
  const issuer = config.issuer ?? '';
  const account = config.account ?? '';
  const labelText = issuer ? `${issuer}:${account}` : account || 'Tessary';
  const query = new URLSearchParams({ secret: config.secret ?? '' });
  if (issuer) query.append('issuer', issuer);
  if (config.algorithm && config.algorithm !== 'SHA1') query.append('algorithm', config.algorithm);
  if (config.digits && config.digits !== 6) query.append('digits', String(config.digits));
  if (config.period && config.period !== 30) query.append('period', String(config.period));
  // encodeURIComponent and URLSearchParams' serialiser keep exactly the
  // characters the two parts of the address may carry unescaped.
  return `otpauth://totp/${encodeURIComponent(labelText)}?${query}`;
}
