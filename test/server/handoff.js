// The account console's side of a sign-in, shared by the fixture's sign-in page (in a
// browser, served as /account/link/handoff.js) and by Node tests that have no browser.
//
// It derives the account vault key from the e-mail address and password with the
// program's own crypto.js, proves the password to the fixture with the derived `auth`
// key, and writes the handoff values for the device's `vault_pk`. Web-platform globals
// only: the relative import below resolves to the same file on disk and when served.

import {
  HANDOFF_INFO, b64url, hkdfBits, normalEmail, passwordKeys, sha256, unb64,
} from '../../page/src/lib/crypto.js';

const ECDH = { name: 'ECDH', namedCurve: 'P-256' };
const utf8 = new TextEncoder();

// 600,000 PBKDF2 rounds per derivation: remember each e-mail and password pair so that
// the fixture and the tests pay for it once per run.
const derived = new Map();

export function accountKeys(email, password) {
  const key = `${normalEmail(email)}\n${password}`;
  if (!derived.has(key)) derived.set(key, passwordKeys(email, password));
  return derived.get(key);
}

// One handoff value: e-mail . ephemeral SPKI . IV . AES-256-GCM(account vault key),
// readable only with the private half of `vaultPk`.
export async function writeHandoff(vaultPk, email, vaultKey) {
  const recipient = await crypto.subtle.importKey('spki', unb64(vaultPk), ECDH, false, []);
  const ephemeral = await crypto.subtle.generateKey(ECDH, false, ['deriveBits']);
  const epk = new Uint8Array(await crypto.subtle.exportKey('spki', ephemeral.publicKey));
  const shared = await crypto.subtle.deriveBits({ name: 'ECDH', public: recipient }, ephemeral.privateKey, 256);
  const keyBytes = await hkdfBits(new Uint8Array(shared), HANDOFF_INFO, await sha256(epk));
  const key = await crypto.subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['encrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: utf8.encode(`${HANDOFF_INFO}|${normalEmail(email)}`) },
    key, vaultKey);
  return [b64url(utf8.encode(email)), b64url(epk), b64url(iv), b64url(new Uint8Array(sealed))].join('.');
}

// What the sign-in page does once the person sends the form: given the sign-in address the
// program opened (/account/link/?challenge=…&state=…&vault_pk=…), answers the address the
// page navigates to: tessary://link?state=…&code=…#vault=…&previous=….
//
// `remembered` stands for a console that is already signed in and shows no form: it has
// no password, so the answer carries no key. `signup` creates the account when it does not
// exist yet. `fetch` is the page's own, or the fixture's adapter in Node.
export async function signInAnswer(address, {
  email = '', password = '', remembered = false, signup = false, fetch = globalThis.fetch,
} = {}) {
  const url = new URL(address);
  const query = url.searchParams;
  const keys = remembered ? null : await accountKeys(email, password);
  const response = await fetch(`${url.origin}/account/link/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify({
      email,
      auth: keys?.auth ?? '',
      remembered,
      signup,
      challenge: query.get('challenge') ?? '',
      intent: query.get('intent') ?? 'link',
      previous: query.get('previous') === '1',
    }),
  });
  const reply = await response.json();
  if (!response.ok) throw new Error(reply.message || 'Signing in failed.');

  const answer = new URLSearchParams({ state: query.get('state') ?? '' });
  if (reply.code) answer.set('code', reply.code);
  const fragment = new URLSearchParams();
  const vaultPk = query.get('vault_pk') ?? '';
  if (keys) fragment.set('vault', await writeHandoff(vaultPk, reply.email, keys.vault));
  if (reply.previous) fragment.set('previous', await writeHandoff(vaultPk, reply.email, unb64(reply.previous)));
  const hash = String(fragment);
  return `tessary://link?${answer}${hash ? `#${hash}` : ''}`;
}
