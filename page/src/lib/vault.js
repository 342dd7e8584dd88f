// The vault service: one object that signs this device in, unlocks the vault, keeps
// the unlocked keys in the session area, syncs, opens and changes items and manages
// shared vaults and devices. It holds no DOM and runs unchanged in Node and the web view.
//
// What lives where: ciphertext, the account and the public identity on disk (`local`);
// private keys and unwrapped vault keys in memory only (`session`); the handoff key of a
// sign-in in flight in the key store. The object itself keeps only caches, and every
// cache that holds opened data belongs to one key generation, so a lock that lands while
// a method awaits leaves nothing opened behind.

import {
  b64, unb64, b64url, random, uuid, normalEmail, passwordKeys, deriveIdentity, importIdentity,
  sameIdentity, pkcePair, handoffStart, parseHandoffFragment, handoffOpen, wrapEnvelope,
  unwrapEnvelope, itemAad, metaAad, newVaultKey, seal, open, importVaultKey,
} from './crypto.js';
import { compareText, normalize, now } from './items.js';
import { DEFAULT_SETTINGS } from './store.js';
import { Api, ApiError } from './api.js';
import { IconStore, isFresh, BATCH } from './icons.js';
import { duplicateKey, reconcileFields as planFieldTidyUp } from './importers.js';

export const DEFAULT_SERVER = 'https://vault.tessary.app';

export const NEEDS_ELVANE =
  'Unlock with Elvane the first time. After that, your Elvane password unlocks Tessary here too.';
export const STALE_KEYS =
  'Your Elvane password changed since this computer kept your keys. Unlock with your Elvane password, then turn on Windows Hello again in Settings.';
export const CONFLICT = 'This item changed on another device. Save again to keep your version.';

const SIGNED_OUT = 'This device was signed out of Tessary. Sign in again.';
const LOCKED = 'Tessary is locked.';
const NO_VAULT_KEY = "You don't have the key to this vault yet.";
// A site name as the icon server knows it: a registrable domain, lower case.
const SITE = /^[a-z0-9.-]{1,253}$/;
// Uploads of an import or a tidy-up go up this many at a time.
const UPLOAD_GROUP = 6;

export class VaultError extends Error {
  constructor(code, message, details) {
    super(message);
    this.name = 'VaultError';
    this.code = code;
    if (details !== undefined) this.details = details;
  }
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const own = (map, key) => (isObject(map) && Object.hasOwn(map, key) ? map[key] : undefined);
const locked = () => new VaultError('locked', LOCKED);

// The caches of one key generation: imported AES keys by vault key, and opened items by id.
const openedState = () => ({ aes: new Map(), items: new Map() });

/**
 * An envelope is trusted only for what it claims to carry. The key that checks its
 * signature arrives beside it from the server, so the claims that can be checked
 * locally are: the key version the record is at, the identity version this device
 * holds, a wrapper identity at the version that signed, and for the personal vault,
 * which nobody else ever wraps, this account with its own identity as the wrapper.
 */
function envelopeUsable(record, me, identity) {
  const env = record.envelope;
  const wrapper = record.wrapper_identity;
  if (!isObject(env) || !isObject(wrapper)) return false;
  if (env.version !== record.key_version) return false;
  if (env.recipient_identity_version !== identity.version) return false;
  if (env.wrapper_identity_version !== wrapper.version) return false;
  if (record.kind === 'personal') {
    return String(env.wrapper) === String(me) && sameIdentity(wrapper, identity);
  }
  return true;
}

/** A sync reply this service can apply: an object with a `vaults` list and, if any, an `items` list. */
function checkSyncReply(reply) {
  if (!isObject(reply) || !Array.isArray(reply.vaults) || (reply.items != null && !Array.isArray(reply.items))) {
    throw new VaultError('bad-reply', "Tessary's server sent an answer it couldn't read. Try again in a moment.");
  }
}

/**
 * Uploads `list` `size` at a time: a group is sealed first and then sent all at once, and
 * the next group starts only when every request of this one has succeeded.
 */
async function inGroups(list, size, prepare, send) {
  for (let i = 0; i < list.length; i += size) {
    const group = await Promise.all(list.slice(i, i + size).map(prepare));
    await Promise.all(group.map(send));
  }
}

export class VaultService {
  constructor({ local, session, keyStore, makeApi, icons }) {
    this.local = local;
    this.session = session;
    this.keyStore = keyStore;
    this.makeApi = makeApi ?? ((server, token) => new Api(server, token));
    this.icons = icons ?? new IconStore();
    this.index = null;
    this.identityKeys = null;
    this.syncing = null;
    this.rotating = false;
    // Bumped whenever the session keys are replaced or removed: work that awaited across
    // such a change must not publish what it opened under the old keys.
    this.keyGen = 0;
    // Bumped whenever the opened entries must be rebuilt (cache or held keys changed).
    this.indexGen = 0;
    // Bumped when this device's sign-in ends or is replaced: server replies that arrive
    // afterwards belong to an account that is no longer here and are not written.
    this.accountGen = 0;
    this.unsealed = openedState();
    // The vault cache as this service last read or wrote it, so that a sync and the
    // listing after it do not each copy megabytes of ciphertext out of storage again.
    this.cacheCopy = null;
  }

  // ---- caches -------------------------------------------------------------------------

  dropIndex() {
    this.index = null;
    this.indexGen++;
  }

  forgetOpened() {
    this.keyGen++;
    this.identityKeys = null;
    this.unsealed = openedState();
    this.dropIndex();
  }

  /** The vault cache (null when there is none), from storage only when no copy is at hand. */
  async readCache() {
    const { accountGen, indexGen } = this;
    if (this.cacheCopy?.accountGen === accountGen) return this.cacheCopy.value;
    const value = await this.local.get('cache');
    // A sync that wrote meanwhile, or a sign-out, makes what was read here out of date.
    if (accountGen === this.accountGen && indexGen === this.indexGen) this.cacheCopy = { accountGen, value };
    return value;
  }

  /** The AES key object for a held vault key (base64 `k`), imported once per key generation. */
  aesKey(state, k) {
    let key = state.aes.get(k);
    if (!key) {
      key = importVaultKey(unb64(k));
      state.aes.set(k, key);
    }
    return key;
  }

  async openWith(state, k, aad, blob) {
    return open(await this.aesKey(state, k), aad, blob);
  }

  async sealWith(state, k, aad, value) {
    return seal(await this.aesKey(state, k), aad, value);
  }

  // ---- server address and settings ----------------------------------------------------

  async server() {
    const config = await this.local.get('config', {});
    return (isObject(config) && config.server) || DEFAULT_SERVER;
  }

  async setServer(server) {
    const text = String(server ?? '').trim().replace(/\/+$/, '');
    const origin = serverOrigin(text);
    if (!origin) {
      throw new VaultError('bad-server', `Enter the server's address, like ${DEFAULT_SERVER}.`);
    }
    // The device token is the server's; it must never travel to another origin.
    const device = await this.local.get('device');
    if (device?.token && origin !== (await this.server())) {
      throw new VaultError('signed-in', 'Sign out of Tessary before you change its server.');
    }
    const config = await this.local.get('config', {});
    await this.local.set('config', { ...(isObject(config) ? config : {}), server: origin });
  }

  async api() {
    const device = await this.local.get('device');
    return this.makeApi(await this.server(), device?.token || '');
  }

  async settings() {
    const stored = await this.local.get('settings', {});
    return { ...structuredClone(DEFAULT_SETTINGS), ...(isObject(stored) ? stored : {}) };
  }

  async updateSettings(changes) {
    const merged = { ...(await this.settings()), ...(isObject(changes) ? changes : {}) };
    await this.local.set('settings', merged);
    if (changes?.siteIcons === false) await this.forgetIcons();
    if (changes?.deviceUnlock === false) await this.local.remove('deviceUnlock');
    return merged;
  }

  async status() {
    const [device, keys, rekey, account] = await Promise.all([
      this.local.get('device'), this.session.get('keys'), this.session.get('rekey'), this.local.get('account'),
    ]);
    return {
      signedIn: Boolean(device?.token),
      locked: !keys,
      needsPrevious: Boolean(rekey),
      email: account?.user?.email ?? '',
      name: account?.user?.name ?? '',
      organization: account?.organization ?? null,
      server: await this.server(),
    };
  }

  async touch() {
    await this.session.set('activity', Date.now());
  }

  // ---- signing in -----------------------------------------------------------------------

  async beginSignIn({ intent = 'link', returnTo = '', device = '', extensionId = '', prompt = '' } = {}) {
    const { verifier, challenge } = await pkcePair();
    const state = b64url(random(24));
    const { privateKey, vaultPk } = await handoffStart();
    await this.keyStore.put('handoff', { key: privateKey, state });
    await this.session.set('pending', { state, verifier, intent, returnTo, device, extensionId, at: Date.now() });
    const query = new URLSearchParams();
    query.append('challenge', challenge);
    query.append('state', state);
    query.append('device', device);
    query.append('return', returnTo);
    query.append('vault_pk', vaultPk);
    query.append('previous', '1');
    if (intent === 'unlock') query.append('intent', 'unlock');
    if (prompt === 'login' || prompt === 'signup') query.append('prompt', prompt);
    return `${await this.server()}/account/link/?${query}`;
  }

  async completeSignIn({ search, hash } = {}) {
    const query = new URLSearchParams(String(search ?? '').replace(/^\?/, ''));
    const pending = await this.session.get('pending');
    const entry = await this.keyStore.get('handoff');
    if (!pending || !entry || query.get('state') !== pending.state || entry.state !== pending.state) {
      throw new VaultError('bad-state', 'That sign-in has expired. Start again from Tessary.');
    }
    // From here on the answer is used up: the same address cannot complete twice.
    await this.session.remove('pending');
    const fragment = parseHandoffFragment(String(hash ?? ''));

    if (pending.intent !== 'unlock') {
      const code = query.get('code');
      if (!code) throw new VaultError('no-code', "Signing in didn't finish. Try again.");
      const reply = await this.makeApi(await this.server(), '').exchange(code, pending.verifier, pending.device);
      this.accountGen++;
      await this.local.set('device', { token: reply.token, keyId: reply.device?.key_id, name: reply.device?.name });
      await this.refreshAccount();
    }

    if (!fragment.vault) {
      await this.keyStore.delete('handoff');
      if (pending.retried) {
        throw new VaultError('no-key', "Elvane didn't hand over your keys. Unlock with your Elvane password instead.");
      }
      const retry = await this.beginSignIn({
        intent: 'unlock', extensionId: pending.extensionId, returnTo: pending.returnTo, device: pending.device, prompt: 'login',
      });
      const next = await this.session.get('pending');
      await this.session.set('pending', { ...next, retried: true });
      return { retry };
    }

    const handed = await handoffOpen(fragment.vault, entry.key);
    let previous = null;
    if (fragment.previous) {
      previous = await handoffOpen(fragment.previous, entry.key).catch(() => null);
    }
    await this.keyStore.delete('handoff');

    let account = await this.local.get('account');
    if (account && normalEmail(account.user?.email) !== handed.email) {
      await this.refreshAccount().catch(() => {});
      account = (await this.local.get('account')) ?? account;
      if (normalEmail(account.user?.email) !== handed.email) {
        throw new VaultError('wrong-account',
          `You signed in to Elvane as ${handed.email}, but this extension belongs to ${account.user?.email}.`);
      }
    }
    await this.adoptVaultKey(handed.vault, previous?.vault ?? null);
    return { done: true };
  }

  /** This device was signed out elsewhere: lock and drop what belonged to the sign-in. */
  async signedOutHere(accountGen) {
    // A reply for a sign-in that has since ended or been replaced changes nothing here.
    if (accountGen === this.accountGen) {
      this.accountGen++;
      await this.lock();
      await this.local.remove('device', 'cache', 'deviceUnlock');
      await this.forgetIcons();
      this.accountGen++;
    }
    return new VaultError('signed-out', SIGNED_OUT);
  }

  async refreshAccount() {
    const gen = this.accountGen;
    let me;
    try {
      me = await (await this.api()).me();
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) throw await this.signedOutHere(gen);
      throw error;
    }
    if (gen !== this.accountGen) throw new VaultError('signed-out', 'Sign in first.');
    const before = await this.local.get('account');
    const email = normalEmail(me?.user?.email);
    let formerEmails = [];
    if (before && String(before.user?.id) === String(me?.user?.id)) {
      const seen = new Set([email, '']);
      for (const e of [normalEmail(before.user?.email), ...(before.formerEmails ?? [])]) {
        if (!seen.has(e)) { seen.add(e); formerEmails.push(e); }
      }
      formerEmails = formerEmails.slice(0, 5);
    }
    await this.local.set('account', { user: me.user, organization: me.organization ?? null, formerEmails });
    await this.local.set('identity', me.identity ?? null);
    return me;
  }

  // ---- unlocking ------------------------------------------------------------------------

  async formerVault(password, registered) {
    const account = await this.local.get('account');
    for (const email of account?.formerEmails ?? []) {
      const { vault } = await passwordKeys(email, password);
      if (sameIdentity(await deriveIdentity(vault), registered)) return vault;
    }
    return null;
  }

  async unlockWithPassword(password) {
    if (!(await this.local.get('account'))) throw new VaultError('signed-out', 'Sign in first.');
    let me = null;
    try {
      me = await this.refreshAccount();
    } catch (error) {
      if (error instanceof VaultError && error.code === 'signed-out') throw error;
    }
    const registered = me?.identity ?? (await this.local.get('identity'));
    if (!registered) throw new VaultError('needs-elvane', NEEDS_ELVANE);
    const account = await this.local.get('account');
    const { vault } = await passwordKeys(account.user?.email, password);
    if (sameIdentity(await deriveIdentity(vault), registered)) {
      await this.adoptVaultKey(vault, null);
      return;
    }
    const former = await this.formerVault(password, registered);
    if (!former) {
      throw new VaultError('wrong-password', "That isn't your Elvane password. If you changed it recently, use Unlock with Elvane.");
    }
    await this.adoptVaultKey(vault, former);
  }

  async adoptVaultKey(vaultBytes, previousBytes) {
    const identity = await deriveIdentity(vaultBytes);
    const api = await this.api();
    let registered;
    let offline = false;
    try {
      registered = (await this.refreshAccount()).identity;
    } catch (error) {
      const stored = error instanceof ApiError && error.status === 0 ? await this.local.get('identity') : null;
      if (!stored || !sameIdentity(stored, identity)) throw error;
      registered = stored;
      offline = true;
    }
    if (!registered) {
      const reply = await api.registerIdentity(identity, []);
      await this.local.set('identity', reply.identity);
      await this.setKeys(identity, reply.identity.version);
    } else if (sameIdentity(identity, registered)) {
      await this.setKeys(identity, registered.version);
    } else {
      const previous = previousBytes ? await deriveIdentity(previousBytes) : null;
      if (!sameIdentity(previous, registered)) {
        await this.session.set('rekey', { next: { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8 } });
        throw new VaultError('needs-previous',
          'Your Elvane password changed. Enter your previous Elvane password once to move your vault to the new one.');
      }
      await this.rekey(previous, registered.version, identity);
    }
    await this.opened(offline);
  }

  async unlockWithIdentity(kept) {
    if (!(await this.local.get('account'))) throw new VaultError('signed-out', 'Sign in first.');
    let registered;
    let offline = false;
    try {
      registered = (await this.refreshAccount()).identity;
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 0)) throw error;
      registered = await this.local.get('identity');
      offline = true;
    }
    if (!registered || !sameIdentity(kept, registered)) throw new VaultError('stale-keys', STALE_KEYS);
    await this.setKeys(kept, registered.version);
    await this.opened(offline);
  }

  async opened(offline) {
    await this.session.remove('rekey');
    await this.touch();
    if (offline) {
      const cache = await this.readCache();
      await this.unwrapVaultKeys(cache?.vaults ?? []);
      return;
    }
    // A sync that began while locked holds no keys for this unlock: run one of our own.
    await this.freshSync();
    await this.ensurePersonalVault();
  }

  async providePreviousPassword(password) {
    const rekey = await this.session.get('rekey');
    if (!rekey || !(await this.local.get('account'))) {
      throw new VaultError('nothing-pending', "There's nothing to move.");
    }
    const registered = (await this.refreshAccount()).identity;
    const account = await this.local.get('account');
    let previous = null;
    for (const email of [account.user?.email, ...(account.formerEmails ?? [])]) {
      const identity = await deriveIdentity((await passwordKeys(email, password)).vault);
      if (sameIdentity(identity, registered)) { previous = identity; break; }
    }
    if (!previous) throw new VaultError('wrong-password', "That isn't your previous Elvane password.");
    await this.rekey(previous, registered.version, rekey.next);
    await this.session.remove('rekey');
    await this.touch();
    await this.freshSync({ full: true });
    await this.ensurePersonalVault();
  }

  async startOver() {
    const rekey = await this.session.get('rekey');
    if (!rekey) throw new VaultError('nothing-pending', "There's nothing to reset.");
    const api = await this.api();
    const reply = await api.registerIdentity(rekey.next, []);
    await this.local.set('identity', reply.identity);
    await this.setKeys(rekey.next, reply.identity.version);
    await this.session.remove('rekey');
    await this.freshSync({ full: true });
    const cache = await this.readCache();
    const personal = (cache?.vaults ?? []).find((v) => v?.kind === 'personal');
    if (personal) await api.deleteVault(personal.id);
    await this.freshSync({ full: true });
    await this.ensurePersonalVault();
  }

  async rekey(previous, previousVersion, next) {
    const api = await this.api();
    const [old, fresh] = await Promise.all([importIdentity(previous.pkcs8), importIdentity(next.pkcs8)]);
    const me = (await this.local.get('account'))?.user?.id;
    const reply = await api.sync(0);
    checkSyncReply(reply);
    const nextVersion = previousVersion + 1;
    const envelopes = [];
    for (const record of reply.vaults) {
      if (!isObject(record) || !envelopeUsable(record, me, { ...previous, version: previousVersion })) continue;
      let vaultKey;
      try {
        vaultKey = await unwrapEnvelope({
          envelope: record.envelope, vaultId: record.id, me, myEcdh: old.ecdh, wrapperSign: record.wrapper_identity.sign,
        });
      } catch {
        continue;
      }
      const envelope = await wrapEnvelope({
        vaultKey, vaultId: record.id, version: record.key_version, recipient: me, recipientIdv: nextVersion,
        recipientEcdh: next.ecdh, wrapper: me, wrapperIdv: nextVersion, signKey: fresh.sign,
      });
      envelopes.push({ vault: record.id, envelope });
    }
    const registered = await api.registerIdentity(next, envelopes);
    // The envelopes name the version the server was expected to give; any other answer
    // would leave keys that open nothing, so nothing is stored.
    if (registered?.identity?.version !== nextVersion) {
      throw new VaultError('rekey-failed',
        "Tessary couldn't move your vault to your new Elvane password. Unlock with Elvane and try again.");
    }
    await this.local.set('identity', registered.identity);
    await this.setKeys(next, registered.identity.version);
  }

  async setKeys(identity, version) {
    this.forgetOpened();
    await this.session.set('keys', {
      identity: { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8, version },
      vaults: {},
    });
    this.forgetOpened();
  }

  async lock() {
    this.forgetOpened();
    await this.session.remove('keys', 'rekey', 'activity');
    this.forgetOpened();
  }

  async signOut() {
    const api = await this.api();
    this.accountGen++;
    try {
      await api.signOutDevice('current');
    } catch {
      // Signing out here matters more than the server hearing of it.
    }
    await this.lock();
    await this.local.remove('device', 'account', 'identity', 'cache', 'deviceUnlock');
    await this.forgetIcons();
    this.accountGen++;
  }

  async keys() {
    for (;;) {
      const gen = this.keyGen;
      const keys = await this.session.get('keys');
      if (!keys) throw locked();
      if (gen !== this.keyGen) continue;
      if (!this.identityKeys) {
        const imported = await importIdentity(keys.identity.pkcs8);
        if (gen !== this.keyGen) continue;
        this.identityKeys ??= imported;
      }
      return { ...keys, imported: this.identityKeys };
    }
  }

  // ---- sync -----------------------------------------------------------------------------

  async sync({ full = false } = {}) {
    if (this.syncing) return this.syncing;
    const run = this._sync(full).finally(() => {
      if (this.syncing === run) this.syncing = null;
    });
    this.syncing = run;
    const reply = await run;
    await this.rotatePending(reply);
    return reply;
  }

  /**
   * The sync that ends a change must see that change: one already in flight may have
   * asked the server before the change landed, so wait for it and run another.
   */
  async freshSync(options) {
    if (this.syncing) await this.syncing.catch(() => {});
    return this.sync(options);
  }

  async _sync(full) {
    const gen = this.accountGen;
    const api = await this.api();
    const stored = full ? null : await this.readCache();
    const cache = isObject(stored) ? stored : { cursor: 0, vaults: [], items: {} };
    let reply;
    try {
      reply = await api.sync(cache.cursor ?? 0);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) throw await this.signedOutHere(gen);
      throw error;
    }
    checkSyncReply(reply);

    const items = Object.create(null);
    if (!reply.full) Object.assign(items, cache.items);
    for (const record of reply.items ?? []) {
      if (!isObject(record) || typeof record.id !== 'string') continue;
      if (record.deleted) delete items[record.id];
      else items[record.id] = record;
    }
    const vaultIds = new Set(reply.vaults.filter(isObject).map((v) => v.id));
    for (const [id, record] of Object.entries(items)) {
      if (!vaultIds.has(record.vault)) delete items[id];
    }
    // A sign-out (or a 401 elsewhere) while this ran: the reply is no longer ours to keep.
    if (gen !== this.accountGen) throw new VaultError('signed-out', 'Sign in first.');
    const next = { cursor: reply.cursor, vaults: reply.vaults, items };
    await this.local.set('cache', next);
    this.cacheCopy = gen === this.accountGen ? { accountGen: gen, value: next } : null;
    if (reply.identity != null && gen === this.accountGen) await this.local.set('identity', reply.identity);
    this.dropIndex();
    if (await this.session.get('keys')) {
      try {
        await this.unwrapVaultKeys(reply.vaults);
      } catch (error) {
        if (!(error instanceof VaultError && error.code === 'locked')) throw error;
      }
    }
    return reply;
  }

  async unwrapVaultKeys(vaults) {
    const gen = this.keyGen;
    const keys = await this.keys();
    const me = (await this.local.get('account'))?.user?.id;
    const held = Object.assign(Object.create(null), keys.vaults);
    const listed = new Set();
    for (const record of vaults) {
      if (!isObject(record)) continue;
      listed.add(record.id);
      if (own(held, record.id)?.v === record.key_version) continue;
      delete held[record.id];
      if (!envelopeUsable(record, me, keys.identity)) continue;
      try {
        const key = await unwrapEnvelope({
          envelope: record.envelope, vaultId: record.id, me, myEcdh: keys.imported.ecdh,
          wrapperSign: record.wrapper_identity.sign,
        });
        held[record.id] = { v: record.key_version, k: b64(key) };
      } catch {
        // Not openable for this account (bad signature, another identity): not open.
      }
    }
    for (const id of Object.keys(held)) if (!listed.has(id)) delete held[id];
    const current = await this.session.get('keys');
    // Locked or unlocked anew while this ran: never undo a lock or mix in older keys.
    if (!current || gen !== this.keyGen) return;
    await this.session.set('keys', { ...current, vaults: { ...held } });
    this.dropIndex();
  }

  async vaultKey(vaultId, version) {
    const keys = await this.keys();
    const held = own(keys.vaults, vaultId);
    if (!held || (version !== undefined && held.v !== version)) throw new VaultError('no-key', NO_VAULT_KEY);
    return { key: unb64(held.k), version: held.v, k: held.k };
  }

  async myIdentity() {
    const keys = await this.keys();
    const me = (await this.local.get('account'))?.user?.id;
    return { me, keys };
  }

  /** This account's own envelope of a new vault key at version 1. */
  async ownEnvelope(vaultId, vaultKey) {
    const { me, keys } = await this.myIdentity();
    return wrapEnvelope({
      vaultKey, vaultId, version: 1, recipient: me, recipientIdv: keys.identity.version,
      recipientEcdh: keys.identity.ecdh, wrapper: me, wrapperIdv: keys.identity.version, signKey: keys.imported.sign,
    });
  }

  async ensurePersonalVault() {
    const cache = await this.readCache();
    if ((cache?.vaults ?? []).some((v) => v?.kind === 'personal')) return;
    const id = uuid();
    const envelope = await this.ownEnvelope(id, newVaultKey());
    await (await this.api()).createVault({ id, kind: 'personal', meta: '', envelope });
    await this.freshSync();
  }

  // ---- entries and vault views ----------------------------------------------------------

  async entries() {
    for (;;) {
      if (this.index) return this.index;
      const keyGen = this.keyGen;
      const indexGen = this.indexGen;
      const state = this.unsealed;
      const keys = await this.keys();
      const cache = await this.readCache();
      const records = Object.values(cache?.items ?? {});
      const opened = await Promise.all(records.map((record) => this.openEntry(state, keys.vaults, record)));
      // Locked, unlocked anew, or the cache moved on meanwhile: what was opened is not
      // published; the next round answers `locked` or rebuilds from the new state.
      if (keyGen !== this.keyGen || indexGen !== this.indexGen) continue;
      const list = opened.filter(Boolean);
      state.items = new Map(list.map((entry) => [entry.id, state.items.get(entry.id)]));
      this.index = list;
      return list;
    }
  }

  /** One item record opened into an entry, reused while its id, revision and key stay the same. */
  async openEntry(state, held, record) {
    if (!isObject(record)) return null;
    const key = own(held, record.vault);
    if (!key || key.v !== record.key_version || !record.ciphertext) return null;
    const hit = state.items.get(record.id);
    if (hit && hit.revision === record.revision && hit.vault === record.vault && hit.keyVersion === record.key_version
        && hit.k === key.k) {
      return hit.entry;
    }
    let item;
    try {
      item = normalize(await this.openWith(state, key.k, itemAad(record.vault, record.key_version, record.id), record.ciphertext));
    } catch {
      return null; // never shown half-read
    }
    const entry = {
      id: record.id, vault: record.vault, revision: record.revision, keyVersion: record.key_version,
      item, updatedAt: record.updated_at, updatedBy: record.updated_by,
    };
    state.items.set(record.id, {
      revision: record.revision, vault: record.vault, keyVersion: record.key_version, k: key.k, entry,
    });
    return entry;
  }

  async entry(id) {
    return (await this.entries()).find((e) => e.id === id) ?? null;
  }

  async vaults() {
    for (;;) {
      const gen = this.keyGen;
      const state = this.unsealed;
      const cache = await this.readCache();
      const keys = await this.session.get('keys');
      const records = (cache?.vaults ?? []).filter(isObject);
      const views = await Promise.all(records.map(async (record) => {
        const held = own(keys?.vaults, record.id);
        let meta = { name: record.kind === 'personal' ? 'Personal' : 'Shared vault', description: '' };
        if (record.meta && held) {
          try {
            const opened = await this.openWith(state, held.k, metaAad(record.id, record.key_version), record.meta);
            if (isObject(opened)) meta = { ...meta, ...opened };
          } catch {
            // The generic name stays.
          }
        }
        const role = record.role;
        return {
          id: record.id, kind: record.kind, name: meta.name, description: meta.description, role,
          keyVersion: record.key_version, organization: record.organization, open: Boolean(held),
          canEdit: role === 'owner' || role === 'manager' || role === 'editor',
          canManage: role === 'owner' || role === 'manager',
          members: record.members ?? [],
        };
      }));
      if (gen !== this.keyGen) continue;
      const personal = (v) => (v.kind === 'personal' ? 0 : 1);
      return views.sort((a, b) => personal(a) - personal(b) || compareText(String(a.name), String(b.name)));
    }
  }

  // ---- item changes ---------------------------------------------------------------------

  async saveItem({ id, vault, revision, item }) {
    const api = await this.api();
    // An existing item stays bound to the vault it is cached in: sealing it for another
    // vault's id would make it unreadable everywhere.
    let vaultId = vault;
    if (id) {
      const cached = own((await this.readCache())?.items, id);
      if (cached?.vault) vaultId = cached.vault;
    }
    const held = await this.vaultKey(vaultId);
    const state = this.unsealed;
    const complete = { ...normalize(item), updatedAt: now() };
    if (!id) {
      const newId = uuid();
      const ciphertext = await this.sealWith(state, held.k, itemAad(vaultId, held.version, newId), complete);
      await api.createItem({ id: newId, vault: vaultId, key_version: held.version, ciphertext });
      await this.freshSync();
      return newId;
    }
    const ciphertext = await this.sealWith(state, held.k, itemAad(vaultId, held.version, id), complete);
    try {
      await api.updateItem(id, { ciphertext, key_version: held.version, revision });
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 409)) throw error;
      await this.freshSync();
      if (error.code !== 'conflict') throw error;
      const serverRevision = error.body?.item?.revision
        ?? own((await this.readCache())?.items, id)?.revision;
      throw new VaultError('conflict', CONFLICT, { revision: serverRevision });
    }
    await this.freshSync();
    return id;
  }

  async deleteItem(id) {
    const entry = await this.entry(id);
    if (!entry) return;
    await (await this.api()).deleteItem(id, entry.revision);
    await this.freshSync();
  }

  async moveItem(id, targetVault) {
    const entry = await this.entry(id);
    if (!entry || entry.vault === targetVault) return id;
    const newId = await this.saveItem({ vault: targetVault, item: entry.item });
    await (await this.api()).deleteItem(id, entry.revision);
    await this.freshSync();
    return newId;
  }

  async importItems(vaultId, items) {
    const api = await this.api();
    const held = await this.vaultKey(vaultId);
    const state = this.unsealed;
    const seen = new Set((await this.entries()).filter((e) => e.vault === vaultId).map((e) => duplicateKey(e.item)));
    const given = Array.isArray(items) ? items : [];
    const kept = [];
    for (const raw of given) {
      const item = { ...normalize(raw), updatedAt: now() };
      const key = duplicateKey(item);
      if (seen.has(key)) continue;
      seen.add(key);
      kept.push(item);
    }
    let count = 0;
    try {
      await inGroups(kept, UPLOAD_GROUP, async (item) => {
        const id = uuid();
        return { id, ciphertext: await this.sealWith(state, held.k, itemAad(vaultId, held.version, id), item) };
      }, async ({ id, ciphertext }) => {
        await api.createItem({ id, vault: vaultId, key_version: held.version, ciphertext });
        count++;
      });
    } catch (error) {
      await this.freshSync().catch(() => {});
      throw new VaultError(error?.code || 'import-failed',
        `Imported ${count} of ${kept.length} before this went wrong: ${error?.message}`);
    }
    await this.freshSync();
    return { imported: count, duplicates: given.length - kept.length };
  }

  async reconcileFields(vaultIds, options) {
    const api = await this.api();
    const wanted = new Set(Array.isArray(vaultIds) ? vaultIds : []);
    const chosen = (await this.entries()).filter((e) => wanted.has(e.vault));
    const plan = planFieldTidyUp(chosen.map((e) => e.item), options);
    const state = this.unsealed;
    let updated = 0;
    let changedElsewhere = 0;
    try {
      await inGroups(plan.changes, UPLOAD_GROUP, async ({ index, item }) => {
        const entry = chosen[index];
        const held = await this.vaultKey(entry.vault);
        const complete = { ...normalize(item), updatedAt: now() };
        const aad = itemAad(entry.vault, held.version, entry.id);
        return { entry, version: held.version, ciphertext: await this.sealWith(state, held.k, aad, complete) };
      }, async ({ entry, version, ciphertext }) => {
        try {
          await api.updateItem(entry.id, { ciphertext, key_version: version, revision: entry.revision });
          updated++;
        } catch (error) {
          if (!(error instanceof ApiError && error.status === 409 && error.code === 'conflict')) throw error;
          changedElsewhere++;
        }
      });
    } catch (error) {
      await this.freshSync().catch(() => {});
      throw new VaultError(error?.code || 'update-failed',
        `Updated ${updated} of ${plan.changes.length} before this went wrong: ${error?.message}`);
    }
    await this.freshSync();
    return { filled: plan.filled, same: plan.same, left: plan.left, updated, changedElsewhere };
  }

  // ---- site icons -----------------------------------------------------------------------

  async siteIcons(domains, { ask = true } = {}) {
    const sites = [...new Set((Array.isArray(domains) ? domains : []).filter((d) => typeof d === 'string' && SITE.test(d)))];
    if (!sites.length || !(await this.settings()).siteIcons) return { icons: {}, missing: [] };
    let kept;
    try {
      kept = await this.icons.getMany(sites);
    } catch {
      kept = new Map();
    }
    const icons = {};
    let missing = [];
    const at = Date.now();
    for (const site of sites) {
      const record = kept.get(site);
      if (record) icons[site] = record.icon ?? null;
      if (!isFresh(record, at)) missing.push(site);
    }
    const device = await this.local.get('device');
    if (!ask || !missing.length || !device?.token) return { icons, missing };
    const batch = missing.slice(0, BATCH);
    let reply;
    try {
      reply = await (await this.api()).siteIcons(batch);
    } catch {
      return { icons, missing };
    }
    const answered = {};
    for (const site of batch) {
      if (!Object.hasOwn(reply?.icons ?? {}, site)) continue; // still being fetched there
      const value = reply.icons[site];
      // Only a picture carried inline; never an address the page would load from.
      const icon = typeof value === 'string' && value.startsWith('data:image/') ? value : null;
      answered[site] = { icon, at: Date.now() };
      icons[site] = icon;
    }
    try {
      await this.icons.putMany(answered);
    } catch {
      // Shown this time, asked for again next time.
    }
    missing = missing.filter((site) => !Object.hasOwn(answered, site));
    return { icons, missing };
  }

  async forgetIcons() {
    try {
      await this.icons.clear();
    } catch {
      // An icon cache that cannot be emptied now is emptied next time.
    }
  }

  // ---- shared vaults ----------------------------------------------------------------------

  async createSharedVault(name, description = '') {
    const id = uuid();
    const key = newVaultKey();
    const envelope = await this.ownEnvelope(id, key);
    const meta = await seal(key, metaAad(id, 1), { name, description });
    await (await this.api()).createVault({ id, kind: 'shared', meta, envelope });
    await this.freshSync();
    return id;
  }

  async renameVault(vaultId, name, description = '') {
    const held = await this.vaultKey(vaultId);
    const meta = await this.sealWith(this.unsealed, held.k, metaAad(vaultId, held.version), { name, description });
    await (await this.api()).updateVault(vaultId, meta);
    await this.freshSync();
  }

  async deleteVault(vaultId) {
    await (await this.api()).deleteVault(vaultId);
    await this.freshSync();
  }

  async candidates(vaultId, q = '') {
    return (await (await this.api()).candidates(vaultId, q)).people;
  }

  async envelopeFor(vaultId, person) {
    const { me, keys } = await this.myIdentity();
    const held = await this.vaultKey(vaultId);
    if (!person?.identity) throw new Error('The person has no identity to share with.');
    return wrapEnvelope({
      vaultKey: held.key, vaultId, version: held.version, recipient: person.user.id,
      recipientIdv: person.identity.version, recipientEcdh: person.identity.ecdh,
      wrapper: me, wrapperIdv: keys.identity.version, signKey: keys.imported.sign,
    });
  }

  async addMember(vaultId, person, role = 'editor') {
    const envelope = await this.envelopeFor(vaultId, person);
    await (await this.api()).putMember(vaultId, person.user.id, { role, envelope });
    await this.freshSync();
  }

  async reshare(vaultId, member) {
    const envelope = await this.envelopeFor(vaultId, member);
    await (await this.api()).putMember(vaultId, member.user.id, { envelope });
    await this.freshSync();
  }

  async setRole(vaultId, userId, role) {
    await (await this.api()).putMember(vaultId, userId, { role });
    await this.freshSync();
  }

  async removeMember(vaultId, userId) {
    const reply = await (await this.api()).removeMember(vaultId, userId);
    await this.freshSync();
    // What is saved from now on must be under a key the removed member never held.
    if (reply?.rotate === true) await this.rotateVault(vaultId);
  }

  async leaveVault(vaultId) {
    const me = (await this.local.get('account'))?.user?.id;
    await (await this.api()).removeMember(vaultId, me);
    await this.freshSync();
  }

  async rotateVault(vaultId) {
    await this.freshSync();
    const { me, keys } = await this.myIdentity();
    const cache = await this.readCache();
    const record = (cache?.vaults ?? []).find((v) => v?.id === vaultId);
    if (!record) throw new VaultError('gone', 'That vault is gone.');
    const old = await this.vaultKey(vaultId, record.key_version);
    const version = record.key_version + 1;
    const fresh = newVaultKey();
    const members = record.members ?? [];
    const lacking = members.find((m) => !m?.identity);
    if (lacking) throw new VaultError('member-no-identity', `${lacking.user?.email} has no identity yet.`);
    const envelopes = await Promise.all(members.map((m) => wrapEnvelope({
      vaultKey: fresh, vaultId, version, recipient: m.user.id, recipientIdv: m.identity.version,
      recipientEcdh: m.identity.ecdh, wrapper: me, wrapperIdv: keys.identity.version, signKey: keys.imported.sign,
    })));
    // The new key is used only for this request; a throwaway cache keeps it out of the
    // generation's caches until the sync after the rotation holds it properly.
    const scratch = openedState();
    const freshK = b64(fresh);
    const records = Object.values(cache.items ?? {}).filter((r) => isObject(r) && r.vault === vaultId);
    const items = await Promise.all(records.map(async (r) => {
      const value = await this.openWith(scratch, old.k, itemAad(vaultId, r.key_version, r.id), r.ciphertext);
      const ciphertext = await this.sealWith(scratch, freshK, itemAad(vaultId, version, r.id), value);
      return { id: r.id, revision: r.revision, ciphertext };
    }));
    let meta = null;
    if (record.meta) {
      const value = await this.openWith(scratch, old.k, metaAad(vaultId, record.key_version), record.meta);
      meta = await this.sealWith(scratch, freshK, metaAad(vaultId, version), value);
    }
    await (await this.api()).rotate(vaultId, { key_version: version, meta, envelopes, items });
    await this.freshSync();
  }

  async rotatePending(result) {
    if (this.rotating || !(await this.session.get('keys'))) return;
    const due = (result?.vaults ?? []).filter((v) =>
      isObject(v) && v.rotation_needed === true && (v.role === 'owner' || v.role === 'manager'));
    if (!due.length) return;
    this.rotating = true;
    try {
      for (const vault of due) {
        try {
          await this.rotateVault(vault.id);
        } catch (error) {
          console.warn(`Tessary: the key of vault ${vault.id} wasn't changed yet:`, error?.message || error);
        }
      }
    } finally {
      this.rotating = false;
    }
  }

  // ---- devices ----------------------------------------------------------------------------

  async devices() {
    return (await (await this.api()).devices()).devices;
  }

  async signOutDevice(keyId) {
    await (await this.api()).signOutDevice(keyId);
  }
}

/**
 * The origin a server address names, or null. Only an https origin (any host, any port)
 * or plain http to this computer itself is accepted, and only as a bare origin: user
 * information, a path, a query or a fragment would make the token go somewhere else
 * than it seems.
 */
function serverOrigin(text) {
  const https = /^https:\/\/[^/]+$/.test(text);
  const http = /^http:\/\/(localhost|127\.0\.0\.1)(:\d+)?$/.test(text);
  if (!https && !http) return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.username || url.password || url.pathname !== '/' || url.search || url.hash) return null;
  if (text.includes('?') || text.includes('#') || text.includes('@') || text.includes('\\')) return null;
  return url.origin;
}
