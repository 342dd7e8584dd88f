// The page protocol: every page message the vault page sends that the host does not answer
// itself is answered here, by one row per message type, through the vault service. Replies
// are handed over as they are, never copied: the page only reads them.
//
// Failures become refusals `{ error, message, details? }`. Errors of the vault service and
// of the server client keep their code and text; anything else is "failed", written to the
// console by its name, message and stack only, never with the page message that caused it
// (which may hold a password or an item).

import { VaultError } from './vault.js';
import { ApiError } from './api.js';
import { parseOtpauthLoose } from './items.js';
import { totp } from './totp.js';

export const FAILED = 'Something went wrong. Try again.';

/** A console line about a failure: the error's name, message and stack, nothing else. */
export function logError(out, context, error) {
  let text;
  if (error instanceof Error) {
    text = `${error.name}: ${error.message}`;
    if (typeof error.stack === 'string') text += `\n${error.stack}`;
  } else if (typeof error === 'string') {
    text = error; // a native command's failure text
  } else {
    text = `a thrown ${error === null ? 'null' : typeof error}`;
  }
  try {
    out?.error?.(`Tessary: ${context}: ${text}`);
  } catch {
    // A console that cannot write must not turn one failure into another.
  }
}

/** The refusal for a thrown error. `type` names the page message, for the console line. */
export function failure(error, { console: out = globalThis.console, type } = {}) {
  if (error instanceof VaultError || error instanceof ApiError) {
    const refusal = { error: error.code, message: error.message };
    if (error.details !== undefined) refusal.details = error.details;
    return refusal;
  }
  logError(out, typeof type === 'string' ? `"${type}" failed` : 'a request failed', error);
  return { error: 'failed', message: FAILED };
}

/** The current one-time code reading of an item, or null when it has no usable setting. */
export async function codeFor(item) {
  const config = parseOtpauthLoose(item?.login?.totp);
  return config ? totp(config) : null;
}

async function beginSignIn(vault, platform, intent, prompt) {
  const address = await vault.beginSignIn({
    intent, prompt, returnTo: platform.client.returnTo, device: platform.client.device,
  });
  await platform.openUrl(address);
  return {};
}

// A sign-in window still open shows the server of before, and its "Try again" would ask that
// one again: the sign-in starts anew on the server saved now, in that window's place. The
// server is saved whatever becomes of the window.
async function moveSignIn({ vault, platform, console: out }) {
  try {
    const address = await vault.restartSignIn();
    if (address) await platform.moveSignIn(address);
  } catch (error) {
    logError(out, 'the sign-in window did not move to the new server', error);
  }
}

const done = async (work) => {
  await work;
  return {};
};

// Each row gets the message and { vault, local, platform, console }. A Map, so that only the
// types written here answer ("constructor" and the like are nobody's).
const ROWS = new Map([
  ['status', async (m, { vault, platform }) => ({ ...(await vault.status()), platform: platform.name })],
  ['settings', (m, { vault }) => vault.settings()],
  ['update-settings', (m, { vault }) => vault.updateSettings(m.changes === undefined ? {} : m.changes)],
  ['set-server', async (m, context) => {
    const { vault, platform } = context;
    const before = await vault.server();
    await vault.setServer(m.server);
    if ((await vault.server()) !== before) await moveSignIn(context);
    return { ...(await vault.status()), platform: platform.name };
  }],
  ['sign-in', (m, { vault, platform }) => beginSignIn(vault, platform, 'link', '')],
  ['sign-up', (m, { vault, platform }) => beginSignIn(vault, platform, 'link', 'signup')],
  ['unlock-elvane', (m, { vault, platform }) => beginSignIn(vault, platform, 'unlock', '')],
  ['unlock-password', async (m, { vault }) => {
    await vault.unlockWithPassword(m.password);
    return vault.status();
  }],
  ['previous-password', async (m, { vault }) => {
    await vault.providePreviousPassword(m.password);
    return vault.status();
  }],
  ['start-over', async (m, { vault }) => {
    await vault.startOver();
    return vault.status();
  }],
  ['lock', async (m, { vault }) => {
    await vault.lock();
    return vault.status();
  }],
  ['sign-out', async (m, { vault }) => {
    await vault.signOut();
    return vault.status();
  }],
  ['sync', (m, { vault }) => done(vault.sync({ full: m.full === true }))],
  ['entries', async (m, { vault }) => {
    await vault.touch();
    return { entries: await vault.entries() };
  }],
  ['vaults', async (m, { vault, local }) => {
    const vaults = await vault.vaults();
    const account = await local.get('account');
    return { vaults, me: account ? account.user ?? null : null };
  }],
  ['save-item', async (m, { vault }) => ({ id: await vault.saveItem(m.entry) })],
  ['delete-item', (m, { vault }) => done(vault.deleteItem(m.id))],
  ['move-item', async (m, { vault }) => ({ id: await vault.moveItem(m.id, m.vault, m.to) })],
  ['import-items', (m, { vault }) => vault.importItems(m.vault, m.items)],
  ['reconcile-fields', (m, { vault }) => vault.reconcileFields(m.vaults, m.options)],
  ['create-vault', async (m, { vault }) => ({ id: await vault.createSharedVault(m.name, m.description) })],
  ['rename-vault', (m, { vault }) => done(vault.renameVault(m.id, m.name, m.description))],
  ['delete-vault', (m, { vault }) => done(vault.deleteVault(m.id))],
  ['leave-vault', (m, { vault }) => done(vault.leaveVault(m.id))],
  ['candidates', async (m, { vault }) => ({ people: await vault.candidates(m.id, m.q) })],
  ['add-member', (m, { vault }) => done(vault.addMember(m.id, m.person, m.role))],
  ['set-role', (m, { vault }) => done(vault.setRole(m.id, m.userId, m.role))],
  ['remove-member', (m, { vault }) => done(vault.removeMember(m.id, m.userId))],
  ['reshare', (m, { vault }) => done(vault.reshare(m.id, m.member))],
  ['rotate-vault', (m, { vault }) => done(vault.rotateVault(m.id))],
  ['site-icons', (m, { vault }) => vault.siteIcons(m.domains, { ask: m.ask !== false })],
  ['devices', async (m, { vault }) => ({ devices: await vault.devices() })],
  ['sign-out-device', (m, { vault }) => done(vault.signOutDevice(m.keyId))],
  ['totp', async (m, { vault }) => {
    const entry = await vault.entry(m.id);
    return entry ? { code: await codeFor(entry.item) } : {};
  }],
  ['copy', (m, { platform }) => done(platform.copy(m.text == null ? '' : String(m.text)))],
]);

/**
 * The reply to a page message, or undefined for a type no row answers (the host answers
 * that "unknown"). A message that is not an object with a text `type` is refused.
 */
export async function handlePageMessage(message, context) {
  if (message === null || typeof message !== 'object' || typeof message.type !== 'string') {
    throw new TypeError('A page message is an object with a text type.');
  }
  const row = ROWS.get(message.type);
  return row ? row(message, context) : undefined;
}
