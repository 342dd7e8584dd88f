// The vault service: one object that signs this device in, unlocks the vault, keeps
// the unlocked keys in the session area, syncs, opens and changes items and manages
// shared vaults and devices. It holds no DOM and runs unchanged in Node and the web view.
//
// What lives where: ciphertext, the account and the public identity on disk (`local`);
// private keys and unwrapped vault keys in memory only (`session`); the handoff key of a
// sign-in in flight in the key store. The object itself keeps only caches, all of them
// hung on the session lifetime below.

import {
  b64, unb64, b64url, random, uuid, normalEmail, passwordKeys, deriveIdentity, importIdentity,
  sameIdentity, pkcePair, handoffStart, parseHandoffFragment, handoffOpen, wrapEnvelope,
  unwrapEnvelope, itemAad, metaAad, newVaultKey, seal, open, importVaultKey, textMac, IMPORT_ROW_INFO, sha256, hex,
} from './crypto.js';
import { asText, compareText, normalize, now } from './items.js';
import { DEFAULT_SETTINGS } from './store.js';
import { Api, ApiError } from './api.js';
import { IconStore, isFresh, BATCH } from './icons.js';
import { duplicateIndex, reconcileFields as planFieldTidyUp } from './importers.js';

export const DEFAULT_SERVER = 'https://vault.tessary.app';

export const NEEDS_ELVANE =
  'Unlock with Elvane the first time. After that, your Elvane password unlocks Tessary here too.';
export const STALE_KEYS =
  'Your Elvane password changed since this computer kept your keys. Unlock with your Elvane password, then turn on Windows Hello again in Settings.';
export const CONFLICT = 'This item changed on another device. Save again to keep your version.';

export const SIGNED_OUT = 'This device was signed out of Tessary. Sign in again.';
export const PASSWORD_MOVED = 'Your Elvane password changed. Unlock with your new Elvane password.';
const SIGN_IN_FIRST = 'Sign in first.';
const LOCKED = 'Tessary is locked.';
const NO_VAULT_KEY = "You don't have the key to this vault yet.";
const REKEY_FAILED = "Tessary couldn't move your vault to your new Elvane password. Unlock with Elvane and try again.";
const DISK_FAILED = "Tessary couldn't write to this computer's disk. Free some space and try again.";
const ITEM_GONE = 'This item was deleted on another device.';
const VAULT_GONE = 'That vault is gone.';
// How many times one Save writes on top of this device's own upload before it gives up.
const OWN_TRIES = 3;
// How many times a sign-in asks for its account when no usable answer comes.
const ACCOUNT_TRIES = 3;
const BAD_REPLY = "Tessary's server sent an answer it couldn't read. Try again in a moment.";
const IDENTITY_GONE =
  "Tessary's server answered that your account has no keys, but this computer knows it has, so nothing was changed. To go on, sign out of Tessary on this computer and sign in again.";
// A site name as the icon server knows it: a registrable domain, lower case.
const SITE = /^[a-z0-9.-]{1,253}$/;
// Uploads of an import or a tidy-up go up this many at a time.
const UPLOAD_GROUP = 6;
// The key changes this device owes after removing a member, on disk by account, so that a
// lock, a restart or a sign-out in the middle never leaves one undone:
// { [user id]: [vault id, …] }.
const OWED = 'keyChangesOwed';
// The moves this device began and has not yet finished (the original removed) or undone
// (the copy removed, or found to be the person's item), on disk by account the same way,
// each written before its copy's upload is sent, so that a lock, a reload, a restart or a
// sign-out in the middle never leaves an item in two vaults for good:
// { [user id]: [{ id, vault, copy: { id, vault, uploads: [SHA-256 of a ciphertext, hex, …] } }, …] }.
// Only ids and digests: nothing of an item can be read from it.
const MOVES = 'movesOwed';
// How many times one key change is made when the server refuses it because the vault
// changed under it (an item, a member, another device's key change) before it is reported.
const KEY_CHANGE_TRIES = 3;
const MANAGING = ['owner', 'manager'];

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
const badReply = () => new VaultError('bad-reply', BAD_REPLY);
const signInFirst = () => new VaultError('signed-out', SIGN_IN_FIRST);
const isText = (v) => typeof v === 'string';
const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const accountId = (account) => (isObject(account) && isObject(account.user) ? account.user.id : undefined);
// How a move knows its own uploads again without keeping them: their SHA-256, in hex.
const uploadDigest = async (ciphertext) => hex(await sha256(ciphertext));

/**
 * The on-disk area as the service uses it: a write that fails (a full disk, a storage
 * error) is told as what it is, apart from the server's failures, in words a person can act on.
 */
function onDisk(area) {
  const written = (op) => async (...args) => {
    try {
      return await op.apply(area, args);
    } catch {
      throw new VaultError('disk-failed', DISK_FAILED);
    }
  };
  return { get: (...args) => area.get(...args), set: written(area.set), remove: written(area.remove) };
}

/**
 * Whether a failure means the server gave no usable answer: none at all or none in time
 * (status 0), a fault of its own (5xx), or a reply of the wrong shape (a captive portal's
 * page). Work that this device can do alone goes on without it; an explicit refusal (401,
 * 403, 410 and the like) keeps its meaning.
 */
const noUsableAnswer = (error) => (error instanceof ApiError && (error.status === 0 || error.status >= 500))
  || (error instanceof VaultError && error.code === 'bad-reply');

/**
 * The session lifetime: one object stands for "this account, these keys", and every cache
 * of opened data hangs on it (imported vault keys, opened items, the entries, the imported
 * identity keys). The rule, for every method of the service:
 *
 *  - capture `this.life` at the start, before the first await;
 *  - before writing opened state (session keys, held vault keys, the entries), check that
 *    the captured lifetime is still the current one (`ours`);
 *  - before writing account state (the vault cache, the account record, the identity, the
 *    device record), check that it still belongs to the current, live account
 *    (`accountOurs`): a lock leaves the account alone, a sign-out does not;
 *  - send a request that carries anything sealed under a vault key, or a vault key itself
 *    wrapped in an envelope, only through `sendSealed` with the captured lifetime: once the
 *    vault locks, nothing of its keys leaves this device any more.
 *
 * A lifetime is replaced on unlock (after the new session keys are stored), on lock (before
 * they are removed, with `locked` set so nothing reads them meanwhile) and when a sign-in
 * ends or a new one is stored. A sign-out or a 401 clean-up first installs an ended account,
 * so that nothing started before or during it can write anything of the account it removes.
 * A replaced lifetime is never current again, so what lands in its own caches afterwards
 * (an item opened late) is never read and goes with it.
 */
class Lifetime {
  constructor(account = { ended: false, cache: undefined }, { locked: isLocked = false } = {}) {
    // Shared by the lifetimes of one sign-in; `cache` is the vault cache as last read or
    // written (undefined until then), so a sync and the listing after it do not each
    // copy megabytes of ciphertext out of storage again.
    this.account = account;
    this.locked = isLocked;
    this.aes = new Map(); // imported AES key objects by held vault key (base64)
    this.items = new Map(); // opened entries by item id, with what they were opened from
    this.identityKeys = null;
    this.index = null;
    this.listing = null; // the entries being opened, shared by concurrent callers
    // By item id, every ciphertext this device sent for it (to create it or to change it):
    // how a Save tried again after an answer it never heard tells its own earlier upload on
    // the server from another device's change.
    this.sent = new Map();
    // By item id, the copy this device moves it to ({ id, vault, uploads }): once the
    // original's removal is on its way, a Save of the original is a Save of that copy.
    // `uploads` holds the digests (see `uploadDigest`) of the ciphertexts the move itself
    // sent for the copy, as its record on disk does (see MOVES): while the server's
    // record of the copy is one of them, the copy is only the move's leftover; once it was
    // saved again, here or on another device, it is the person's item.
    this.moved = new Map();
    // The ids of items whose move was given up (Cancel) before its copy could be removed:
    // every sync tries again until it is done, or the item is moved anew.
    this.abandoned = new Set();
    // The ids of the items a move of this lifetime began on: their records on disk are
    // that move's, carried on or settled by it, never taken up as given up.
    this.relocated = new Set();
  }
}

const endedAccount = () => new Lifetime({ ended: true, cache: undefined }, { locked: true });

// ---- what the server sends ------------------------------------------------------------
//
// The trust boundary: every server reply the service reads a field of passes the check of
// its kind here before anything is read from it. A reply of another shape (a captive
// portal's or a proxy's page read as nothing, a server fault) is refused with `bad-reply`
// and nothing is written. Records inside a list that the service cannot use are left out.

const isIdentityRecord = (v) => isObject(v) && isText(v.ecdh) && v.ecdh !== '' && isText(v.sign) && v.sign !== ''
  && isNumber(v.version);
const isUserId = (v) => (isText(v) && v !== '') || isNumber(v);
const isCursor = (v) => isText(v) || isNumber(v);
// Vault and item records are keyed by their id: anything but a text id is ignored.
const isRecord = (v) => isObject(v) && isText(v.id) && v.id !== '';

/** GET me: `user` with an id and a text e-mail; `identity` null (nothing registered) or a record. */
function checkMe(reply) {
  if (!isObject(reply) || !isObject(reply.user) || !isUserId(reply.user.id) || !isText(reply.user.email)
      || !(reply.identity === null || isIdentityRecord(reply.identity))) {
    throw badReply();
  }
  return reply;
}

/** The code exchange: this device's token and its device record. */
function checkExchange(reply) {
  if (!isObject(reply) || !isText(reply.token) || reply.token === '' || !isObject(reply.device)) throw badReply();
  return reply;
}

/** A registered identity: the record of exactly the identity that was sent. */
function checkRegistered(reply, identity) {
  if (!isObject(reply) || !isIdentityRecord(reply.identity) || !sameIdentity(reply.identity, identity)) {
    throw badReply();
  }
  return reply;
}

/** A sync reply: the lists and the cursor this service stores, and an identity record if any. */
function checkSync(reply) {
  if (!isObject(reply) || !Array.isArray(reply.vaults) || (reply.items != null && !Array.isArray(reply.items))
      || !isCursor(reply.cursor) || (reply.identity != null && !isIdentityRecord(reply.identity))) {
    throw badReply();
  }
  return {
    cursor: reply.cursor,
    full: reply.full === true,
    vaults: reply.vaults.filter(isRecord),
    items: (reply.items ?? []).filter(isRecord),
    identity: reply.identity ?? null,
  };
}

/** People who could join a vault. */
function checkPeople(reply) {
  if (!isObject(reply) || !Array.isArray(reply.people)) throw badReply();
  return reply.people;
}

/** This account's devices. */
function checkDevices(reply) {
  if (!isObject(reply) || !Array.isArray(reply.devices)) throw badReply();
  return reply.devices;
}

/** Icon answers by site. */
function checkIcons(reply) {
  if (!isObject(reply) || !isObject(reply.icons)) throw badReply();
  return reply.icons;
}

// ---- the vault cache on disk ----------------------------------------------------------
//
// In memory the cache is `{ cursor, vaults, items }`, with `items` the item records by id.
// On disk the item records are kept in columns, one list per record field, so that the
// storage area copies a handful of lists of texts and numbers rather than an object per
// item (a first sync of a large vault writes megabytes at once). A record with any other
// set of fields is kept whole in `others`. A cache written before columns (with `items`
// by id, as in memory) still reads; a version that knows only that form reads this one as
// no cache, so its next sync is a whole one.

// The fields of an item record as the server sends them, in its order.
const COLUMNS = ['id', 'vault', 'key_version', 'revision', 'updated_at', 'updated_by', 'deleted', 'ciphertext'];

const IN_COLUMNS = new Set(COLUMNS);

// Whether the record has exactly the column fields, all its own.
function inColumns(record) {
  let count = 0;
  for (const key in record) {
    if (!IN_COLUMNS.has(key) || !Object.hasOwn(record, key)) return false;
    count++;
  }
  return count === COLUMNS.length;
}

/** The cache as written to disk. */
function packCache(cache) {
  const lists = COLUMNS.map(() => []);
  const others = [];
  for (const record of Object.values(cache.items)) {
    if (!inColumns(record)) {
      others.push(record);
      continue;
    }
    for (let k = 0; k < COLUMNS.length; k++) lists[k].push(record[COLUMNS[k]]);
  }
  const columns = {};
  COLUMNS.forEach((key, k) => { columns[key] = lists[k]; });
  return { cursor: cache.cursor, vaults: cache.vaults, columns, others };
}

/** The item records of a cache in columns by id, or null when the columns are not of the written shape. */
function unpackItems(columns, others) {
  if (!isObject(columns) || !Array.isArray(others)) return null;
  const lists = COLUMNS.map((key) => own(columns, key));
  const count = lists[0]?.length;
  if (!lists.every((list) => Array.isArray(list) && list.length === count)) return null;
  const items = Object.create(null);
  for (let i = 0; i < count; i++) {
    const record = {};
    for (let k = 0; k < COLUMNS.length; k++) record[COLUMNS[k]] = lists[k][i];
    if (isRecord(record)) items[record.id] = record;
  }
  for (const record of others) if (isRecord(record)) items[record.id] = record;
  return items;
}

/** The vault cache as stored, or null when there is none or it is not of a shape this service writes. */
function usableCache(stored) {
  if (!isObject(stored) || !isCursor(stored.cursor) || !Array.isArray(stored.vaults)) return null;
  const items = Object.hasOwn(stored, 'columns') ? unpackItems(stored.columns, stored.others)
    : isObject(stored.items) ? stored.items : null;
  if (!items) return null;
  return { cursor: stored.cursor, vaults: stored.vaults.filter(isRecord), items };
}

const emptyCache = () => ({ cursor: 0, vaults: [], items: {} });

/**
 * Whether the cache a sync made is the one stored: the same cursor, the same vault records,
 * no item record in the reply and as many item records as stored. Without records from the
 * reply the new map holds only records kept from the stored one (none after a whole sync),
 * so the same count is the same records. Writing such a cache back would store what is
 * already stored, which for a large vault costs more than the whole sync.
 */
function sameCache(stored, next, reply) {
  return stored !== null && reply.items.length === 0 && next.cursor === stored.cursor
    && Object.keys(next.items).length === Object.keys(stored.items).length
    && JSON.stringify(next.vaults) === JSON.stringify(stored.vaults);
}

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
  if (!isObject(env) || !isObject(wrapper) || !isText(wrapper.sign)) return false;
  if (env.version !== record.key_version) return false;
  if (env.recipient_identity_version !== identity.version) return false;
  if (env.wrapper_identity_version !== wrapper.version) return false;
  if (record.kind === 'personal') {
    return isUserId(me) && asText(env.wrapper) === asText(me) && sameIdentity(wrapper, identity);
  }
  return true;
}

/**
 * The personal vault that a Start over gave up but could not remove, cut off after its new
 * identity was registered: the listed personal vault whose own envelope names an older
 * identity version of this account (`me`), whose wrapper at that version is another key
 * pair than `identity` (the session's, with its version). Nothing else is that: a password
 * change carries the personal vault over in the request that registers the new identity,
 * and a vault sealed to the same key pairs under another version still opens for them.
 * Answers the record, or null.
 */
function leftoverPersonal(vaults, me, identity) {
  const record = vaults.find((v) => isRecord(v) && v.kind === 'personal');
  const env = record?.envelope;
  const wrapper = record?.wrapper_identity;
  if (!isObject(env) || !isIdentityRecord(wrapper) || !isUserId(me) || asText(env.wrapper) !== asText(me)) return null;
  const version = env.recipient_identity_version;
  if (!isNumber(version) || version >= identity.version) return null;
  if (env.wrapper_identity_version !== version || wrapper.version !== version) return null;
  return sameIdentity(wrapper, identity) ? null : record;
}

/**
 * The record of item `id` in `cache`, or, when it is gone, of the copy this device moved it
 * to (following moves of moves), with the id it is under; null when there is neither.
 */
function movedCopy(cache, life, id) {
  const seen = new Set();
  let at = id;
  while (!own(cache?.items, at) && life.moved.has(at) && !seen.has(at)) {
    seen.add(at);
    at = life.moved.get(at).id;
  }
  const record = own(cache?.items, at);
  return record ? { id: at, record } : null;
}

/**
 * Whether a copy's creation was refused because its id holds something that is not that
 * copy as this device uploaded it: an item removed since (its id stays taken) or one
 * changed since on another device.
 */
const takenElsewhere = (error) => (error instanceof ApiError && error.status === 409 && error.code === 'exists')
  || (error instanceof VaultError && error.code === 'conflict');

/**
 * Uploads `list` `size` at a time: a group is sealed first and then sent all at once, and
 * the next group starts only when every request of this one has succeeded. `open()`
 * throws once the upload may go on no longer; it is asked before each group is sealed.
 */
async function inGroups(list, size, open, prepare, send) {
  for (let i = 0; i < list.length; i += size) {
    open();
    const group = await Promise.all(list.slice(i, i + size).map(prepare));
    await Promise.all(group.map(send));
  }
}

/** A row of an import as its print sees it: everything it holds but the times it was read at. */
function rowText(item) {
  const { createdAt, updatedAt, ...held } = item;
  return JSON.stringify(held);
}

export class VaultService {
  constructor({ local, session, keyStore, makeApi, icons }) {
    this.local = onDisk(local);
    this.session = session;
    this.keyStore = keyStore;
    this.makeApi = makeApi ?? ((server, token) => new Api(server, token));
    this.icons = icons ?? new IconStore();
    this.syncing = null;
    this.syncingFor = null; // the account lifetime the sync in flight serves
    this.rotating = false;
    // The vaults whose key a `rotateVault` is changing now: an automatic run leaves them alone.
    this.changingKeys = new Set();
    this.owing = Promise.resolve(); // the writes of the owed key changes, one after another
    this.settling = false;
    this.life = new Lifetime();
    // The states of sign-in answers already taken, so that one answer completes once.
    this.takenStates = new Set();
  }

  // ---- the session lifetime (see Lifetime) --------------------------------------------

  /** The opened entries of the last listing, or null when they must be rebuilt. */
  get index() {
    return this.life.index;
  }

  /** The identity's private keys as key objects, or null until first needed. */
  get identityKeys() {
    return this.life.identityKeys;
  }

  /** Whether opened state may still be written for work that began in `life`. */
  ours(life) {
    return life === this.life;
  }

  /** Whether account state may still be written for work that began in `life`. */
  accountOurs(life) {
    return life.account === this.life.account && !life.account.ended;
  }

  /** Refuses the rest of a method whose account has ended (signed out, or signed in anew). */
  assertAccount(life) {
    if (!this.accountOurs(life)) throw signInFirst();
  }

  /** Refuses the rest of a method that began in `life` once the vault locked (or unlocked anew) since. */
  assertOpen(life) {
    if (!this.ours(life)) throw locked();
  }

  /**
   * Starts `request()`, a request that carries something sealed under a vault key (or a
   * vault key wrapped in an envelope), for work that began in `life`; refused "locked" when
   * the vault has locked, signed out or unlocked anew since. The check and the start of the
   * request are one step, with no wait between them: a request already on its way when the
   * lock came may finish, but none starts after it.
   */
  sendSealed(life, request) {
    this.assertOpen(life);
    return request();
  }

  /**
   * Runs the rest of an unlock once its session keys are stored, `unlocked` being their
   * lifetime. A refusal there (the server refusing the first sync, say) takes the keys and
   * the activity mark away again: a refused unlock never leaves the vault open behind the
   * lock screen that shows the refusal.
   */
  async afterKeys(unlocked, rest) {
    try {
      await rest();
    } catch (error) {
      if (this.ours(unlocked)) await this.lock();
      throw error;
    }
  }

  /** Installs an ended account for the time a sign-out or a 401 clean-up takes. */
  endAccount() {
    this.life = endedAccount();
    return this.life;
  }

  dropIndex() {
    this.life.index = null;
    this.life.listing = null;
  }

  /** The vault cache (null when there is none), from storage only when no copy is at hand. */
  async readCache() {
    const { account } = this.life;
    if (account.cache !== undefined) return account.cache;
    const stored = usableCache(await this.local.get('cache'));
    // A sync that wrote meanwhile has the newer copy.
    if (account.cache !== undefined) return account.cache;
    if (account === this.life.account && !account.ended) account.cache = stored;
    return stored;
  }

  /** The cached record of vault `vaultId`, or undefined when the cache does not list it. */
  async cachedVault(vaultId) {
    return ((await this.readCache())?.vaults ?? []).find((v) => v.id === vaultId);
  }

  /** The AES key object for a held vault key (base64 `k`), imported once per lifetime. */
  aesKey(life, k) {
    let key = life.aes.get(k);
    if (!key) {
      key = importVaultKey(unb64(k));
      life.aes.set(k, key);
    }
    return key;
  }

  async openWith(life, k, aad, blob) {
    return open(await this.aesKey(life, k), aad, blob);
  }

  async sealWith(life, k, aad, value) {
    return seal(await this.aesKey(life, k), aad, value);
  }

  // ---- server address and settings ----------------------------------------------------

  async server() {
    const config = await this.local.get('config', {});
    return (isObject(config) && isText(config.server) && config.server) || DEFAULT_SERVER;
  }

  async setServer(server) {
    const text = String(server ?? '').trim().replace(/\/+$/, '');
    const origin = serverOrigin(text);
    if (!origin) {
      throw new VaultError('bad-server', `Enter the server's address, like ${DEFAULT_SERVER}. Plain http is accepted only on this computer (127.0.0.1).`);
    }
    // The device token is the server's; it must never travel to another origin.
    const device = await this.local.get('device');
    if (device?.token && origin !== (await this.server())) {
      throw new VaultError('signed-in', 'Sign out of Tessary before you change its server.');
    }
    const config = await this.local.get('config', {});
    await this.local.set('config', { ...(isObject(config) ? config : {}), server: origin });
  }

  /**
   * The server client with this device's token. A 401 to that token, whatever the request,
   * means this device was signed out elsewhere: every method then signs it out here too.
   */
  async api() {
    const device = await this.local.get('device');
    const life = this.life;
    const api = this.makeApi(await this.server(), device?.token || '');
    if (!device?.token) return api;
    return new Proxy(api, {
      get: (target, name) => {
        const member = Reflect.get(target, name);
        if (typeof member !== 'function') return member;
        return async (...args) => {
          try {
            return await member.apply(target, args);
          } catch (error) {
            if (error instanceof ApiError && error.status === 401) throw await this.signedOutHere(life);
            throw error;
          }
        };
      },
    });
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
    const life = this.life;
    const [device, keys, rekey, moved, account, server] = await Promise.all([
      this.local.get('device'), this.session.get('keys'), this.session.get('rekey'), this.session.get('moved'),
      this.local.get('account'), this.server(),
    ]);
    const user = isObject(account) && isObject(account.user) ? account.user : {};
    return {
      // A token without the account it belongs to (a sign-in whose account answer never
      // came, on an earlier version) cannot unlock anything: the way out is signing in.
      signedIn: Boolean(device?.token) && isObject(account),
      locked: life.locked || !keys,
      needsPrevious: Boolean(rekey),
      email: asText(user.email),
      name: asText(user.name),
      organization: account?.organization ?? null,
      server,
      // Only while locked because the keys moved to a new password's identity elsewhere.
      ...(moved ? { passwordChanged: true } : {}),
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
    await this.session.set('pending', { state, verifier, intent, prompt, returnTo, device, extensionId, at: Date.now() });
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

  /**
   * The sign-in in flight, begun anew on the server set now: its new address, with the same
   * intent and prompt, or null when no sign-in is pending.
   */
  async restartSignIn() {
    const pending = await this.session.get('pending');
    if (!pending) return null;
    return this.beginSignIn({
      intent: pending.intent, prompt: pending.prompt, returnTo: pending.returnTo, device: pending.device, extensionId: pending.extensionId,
    });
  }

  async completeSignIn({ search, hash } = {}) {
    const query = new URLSearchParams(String(search ?? '').replace(/^\?/, ''));
    const [pending, entry] = await Promise.all([this.session.get('pending'), this.keyStore.get('handoff')]);
    if (!pending || !entry || query.get('state') !== pending.state || entry.state !== pending.state
        || this.takenStates.has(pending.state)) {
      throw new VaultError('bad-state', 'That sign-in has expired. Start again from Tessary.');
    }
    // Taken in the same step as the check (no await between them): a second completion of
    // the same answer running beside this one is refused above and changes nothing.
    this.takenStates.add(pending.state);
    await this.session.remove('pending');
    const fragment = parseHandoffFragment(String(hash ?? ''));

    if (pending.intent !== 'unlock') {
      const code = query.get('code');
      if (!code) throw new VaultError('no-code', "Signing in didn't finish. Try again.");
      const life = this.life;
      const reply = checkExchange(await this.makeApi(await this.server(), '').exchange(code, pending.verifier, pending.device));
      // A sign-out that began meanwhile is the later wish.
      this.assertAccount(life);
      // A new sign-in of this device: nothing the previous one left may be written or read
      // for it, above all not the cursor of an old vault cache.
      this.life = new Lifetime();
      await this.local.remove('cache');
      await this.local.set('device', { token: reply.token, keyId: reply.device.key_id, name: reply.device.name });
      await this.firstAccount();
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
    if (account && normalEmail(asText(account.user?.email)) !== handed.email) {
      await this.refreshAccount().catch(() => {});
      account = (await this.local.get('account')) ?? account;
      if (normalEmail(asText(account.user?.email)) !== handed.email) {
        throw new VaultError('wrong-account',
          `You signed in to Elvane as ${handed.email}, but this extension belongs to ${asText(account.user?.email)}.`);
      }
    }
    await this.adoptVaultKey(handed.vault, previous?.vault ?? null);
    return { done: true };
  }

  /** This device was signed out elsewhere: lock and drop what belonged to the sign-in. */
  async signedOutHere(life) {
    // A reply for a sign-in that has since ended or been replaced changes nothing here.
    if (this.accountOurs(life)) {
      const ending = this.endAccount();
      await this.lock();
      await this.local.remove('device', 'cache', 'deviceUnlock');
      await this.forgetIcons();
      if (this.life.account === ending.account) this.life = new Lifetime();
    }
    return new VaultError('signed-out', SIGNED_OUT);
  }

  /**
   * The account of a sign-in whose code was just exchanged, its request tried again when no
   * usable answer came. Without an answer in the end the sign-in is undone: the new token is
   * signed out where the server can still hear it, and forgotten here, so the device is back
   * at the sign-in screen instead of signed in with no account to unlock.
   */
  async firstAccount() {
    for (let tries = 1; ; tries++) {
      try {
        return await this.refreshAccount();
      } catch (error) {
        if (!noUsableAnswer(error)) throw error;
        if (tries < ACCOUNT_TRIES) continue;
        await (await this.api()).signOutDevice('current').catch(() => {});
        await this.local.remove('device');
        throw error;
      }
    }
  }

  async refreshAccount() {
    const life = this.life;
    let me;
    try {
      me = await (await this.api()).me();
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) throw await this.signedOutHere(life);
      throw error;
    }
    checkMe(me);
    const [before, known] = await Promise.all([this.local.get('account'), this.local.get('identity')]);
    const sameUser = accountId(before) !== undefined && asText(accountId(before)) === asText(me.user.id);
    // "Nothing registered" for an account whose identity this device has seen would make
    // the next unlock register a second one, and the vault under the first would never
    // open again: believe this device, not that answer.
    if (me.identity === null && sameUser && isIdentityRecord(known)) {
      throw new VaultError('identity-gone', IDENTITY_GONE);
    }
    const email = normalEmail(me.user.email);
    let formerEmails = [];
    if (sameUser) {
      const earlier = Array.isArray(before.formerEmails) ? before.formerEmails.filter(isText) : [];
      const seen = new Set([email, '']);
      for (const e of [normalEmail(asText(before.user.email)), ...earlier]) {
        if (!seen.has(e)) { seen.add(e); formerEmails.push(e); }
      }
      formerEmails = formerEmails.slice(0, 5);
    }
    // Written only when changed: an unlock with the disk full then needs no write at all.
    const record = { user: me.user, organization: me.organization ?? null, formerEmails };
    if (JSON.stringify(record) !== JSON.stringify(before)) {
      this.assertAccount(life);
      await this.local.set('account', record);
    }
    if (JSON.stringify(me.identity) !== JSON.stringify(known)) {
      this.assertAccount(life);
      await this.local.set('identity', me.identity);
    }
    return me;
  }

  // ---- unlocking ------------------------------------------------------------------------

  async formerVault(password, registered) {
    const account = await this.local.get('account');
    const former = Array.isArray(account?.formerEmails) ? account.formerEmails.filter(isText) : [];
    for (const email of former) {
      const { vault } = await passwordKeys(email, password);
      if (sameIdentity(await deriveIdentity(vault), registered)) return vault;
    }
    return null;
  }

  /**
   * The identity the server has registered for the account (GET me, null for none), or,
   * when the server gives no usable answer, the one this device last stored (null when it
   * has none) with `offline` set and the server's `failure`. Nothing of a reply that is not
   * used is written. `life` is the lifetime the unlock began in.
   */
  async registeredIdentity() {
    const life = this.life;
    try {
      return { life, registered: (await this.refreshAccount()).identity, offline: false };
    } catch (error) {
      if (!noUsableAnswer(error)) throw error;
      const stored = await this.local.get('identity');
      return { life, registered: isIdentityRecord(stored) ? stored : null, offline: true, failure: error };
    }
  }

  async unlockWithPassword(password) {
    if (!(await this.local.get('account'))) throw signInFirst();
    // Asked once: what it answers serves the password check and the unlock alike.
    const known = await this.registeredIdentity();
    const { registered } = known;
    if (!registered) throw new VaultError('needs-elvane', NEEDS_ELVANE);
    const account = await this.local.get('account');
    const { vault } = await passwordKeys(asText(account?.user?.email), password);
    if (sameIdentity(await deriveIdentity(vault), registered)) {
      await this.adoptKnown(vault, null, known);
      return;
    }
    const former = await this.formerVault(password, registered);
    if (!former) {
      throw new VaultError('wrong-password', "That isn't your Elvane password. If you changed it recently, use Unlock with Elvane.");
    }
    await this.adoptKnown(vault, former, known);
  }

  async adoptVaultKey(vaultBytes, previousBytes) {
    await this.adoptKnown(vaultBytes, previousBytes, await this.registeredIdentity());
  }

  /** `adoptVaultKey` with what the server (or, without it, this device) holds as registered. */
  async adoptKnown(vaultBytes, previousBytes, { life, registered, offline, failure }) {
    const identity = await deriveIdentity(vaultBytes);
    // Without the server, only the identity this device knows as registered unlocks, and
    // only for the account this device has a record of: without it, no vault key here can be
    // told as this account's, and an unlock would open nothing.
    if (offline && (!sameIdentity(registered, identity) || !isObject(await this.local.get('account')))) throw failure;
    let unlocked;
    if (registered === null) {
      // The server said plainly that nothing is registered, and this device knows of nothing either.
      const reply = checkRegistered(await (await this.api()).registerIdentity(identity, []), identity);
      this.assertAccount(life);
      await this.local.set('identity', reply.identity);
      unlocked = await this.keysFor(life, identity, reply.identity.version);
    } else if (sameIdentity(identity, registered)) {
      unlocked = await this.keysFor(life, identity, registered.version);
    } else {
      const previous = previousBytes ? await deriveIdentity(previousBytes) : null;
      if (!sameIdentity(previous, registered)) {
        this.assertAccount(life);
        await this.session.set('rekey', { next: { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8 } });
        throw new VaultError('needs-previous',
          'Your Elvane password changed. Enter your previous Elvane password once to move your vault to the new one.');
      }
      unlocked = await this.rekey(previous, registered.version, identity, life);
    }
    await this.afterKeys(unlocked, () => this.opened(offline));
  }

  async unlockWithIdentity(kept) {
    if (!(await this.local.get('account'))) throw signInFirst();
    const { life, registered, offline } = await this.registeredIdentity();
    if (!isIdentityRecord(registered) || !sameIdentity(kept, registered)) throw new VaultError('stale-keys', STALE_KEYS);
    const unlocked = await this.keysFor(life, kept, registered.version);
    await this.afterKeys(unlocked, () => this.opened(offline));
  }

  async opened(offline) {
    await this.session.remove('rekey', 'moved');
    await this.touch();
    if (!offline) {
      try {
        // A sync that began while locked holds no keys for this unlock: run one of our own.
        await this.freshSync();
        await this.finishStartOver().catch((error) => {
          // A refusal leaves that vault as it is until the next unlock; the rest opens.
          if (!(error instanceof ApiError) || noUsableAnswer(error) || error.status === 401) throw error;
        });
        await this.ensurePersonalVault();
        return;
      } catch (error) {
        // The keys are set: a server that cannot help now leaves the vault this device
        // holds, and a sync that could not write here has left what it brought in memory.
        if (!noUsableAnswer(error) && !(error instanceof VaultError && error.code === 'disk-failed')) throw error;
      }
    }
    const cache = await this.readCache();
    await this.unwrapVaultKeys(cache?.vaults ?? []);
  }

  async providePreviousPassword(password) {
    const life = this.life;
    const rekey = await this.session.get('rekey');
    if (!rekey || !(await this.local.get('account'))) {
      throw new VaultError('nothing-pending', "There's nothing to move.");
    }
    const registered = (await this.refreshAccount()).identity;
    // Read again before a password is called wrong: the keys may have moved to the new
    // password's identity already (another device, or this one with its answer lost).
    if (sameIdentity(registered, rekey.next)) {
      await this.openMoved(await this.movedAlready(life, rekey.next, registered));
      return;
    }
    if (!registered) throw new VaultError('wrong-password', "That isn't your previous Elvane password.");
    const account = await this.local.get('account');
    const former = Array.isArray(account?.formerEmails) ? account.formerEmails.filter(isText) : [];
    let previous = null;
    for (const email of [asText(account?.user?.email), ...former]) {
      const identity = await deriveIdentity((await passwordKeys(email, password)).vault);
      if (sameIdentity(identity, registered)) { previous = identity; break; }
    }
    if (!previous) throw new VaultError('wrong-password', "That isn't your previous Elvane password.");
    await this.openMoved(await this.rekey(previous, registered.version, rekey.next, life));
  }

  /** The rest of an unlock whose keys were moved to the new password's identity, `unlocked` their lifetime. */
  async openMoved(unlocked) {
    await this.afterKeys(unlocked, async () => {
      await this.session.remove('rekey', 'moved');
      await this.touch();
      await this.freshSync({ full: true });
      await this.ensurePersonalVault();
    });
  }

  /**
   * For work that began in `life`: the account's identity is `current` now, no longer the
   * one a move of the keys started from. When it is `next`, the identity the move was for,
   * the keys moved already and `next` opens them: its session keys are stored and their
   * lifetime answered. Another identity (the password changed once more) is refused.
   */
  async movedAlready(life, next, current) {
    if (!sameIdentity(current, next)) throw new VaultError('rekey-failed', REKEY_FAILED);
    this.assertAccount(life);
    await this.local.set('identity', current);
    return this.keysFor(life, next, current.version);
  }

  async startOver() {
    const life = this.life;
    const rekey = await this.session.get('rekey');
    if (!rekey) throw new VaultError('nothing-pending', "There's nothing to reset.");
    const api = await this.api();
    // Keys moved to the new password's identity meanwhile open the vaults as they are:
    // nothing is given up.
    const registered = (await this.refreshAccount()).identity;
    if (sameIdentity(registered, rekey.next)) {
      await this.openMoved(await this.movedAlready(life, rekey.next, registered));
      return;
    }
    const reply = checkRegistered(await api.registerIdentity(rekey.next, []), rekey.next);
    this.assertAccount(life);
    await this.local.set('identity', reply.identity);
    const unlocked = await this.keysFor(life, rekey.next, reply.identity.version);
    await this.afterKeys(unlocked, async () => {
      await this.session.remove('rekey', 'moved');
      await this.freshSync({ full: true });
      await this.finishStartOver();
      await this.ensurePersonalVault();
    });
  }

  /**
   * What a Start over does after registering the new identity, for one cut off there (a
   * lock, a failed request, a sign-out): the personal vault the old identity sealed is
   * given up, so that a new one is made. A personal vault the session's identity still
   * opens, or may, is never touched. Runs at every unlock; a server that refuses leaves
   * it for the next one.
   */
  async finishStartOver() {
    const life = this.life;
    const { me, keys } = await this.myIdentity();
    const left = leftoverPersonal((await this.readCache())?.vaults ?? [], me, keys.identity);
    if (!left) return;
    const api = await this.api();
    this.assertOpen(life);
    try {
      await api.deleteVault(left.id);
    } catch (error) {
      // Gone already: what was asked for.
      if (!(error instanceof ApiError && error.status === 404)) throw error;
    }
    await this.freshSync({ full: true });
  }

  /**
   * Moves the vault keys from `previous` to `next` for the unlock that began in `life`, and
   * answers the lifetime of the session keys it stores.
   */
  async rekey(previous, previousVersion, next, life) {
    const api = await this.api();
    const [old, fresh] = await Promise.all([importIdentity(previous.pkcs8), importIdentity(next.pkcs8)]);
    const me = accountId(await this.local.get('account'));
    const reply = checkSync(await api.sync(0));
    // Moved since the account was read (another device, or this one with its answer lost):
    // never an identity registered in place of one this move did not start from.
    if (reply.identity && !(reply.identity.version === previousVersion && sameIdentity(reply.identity, previous))) {
      return this.movedAlready(life, next, reply.identity);
    }
    const nextVersion = previousVersion + 1;
    const envelopes = [];
    for (const record of reply.vaults) {
      if (!envelopeUsable(record, me, { ...previous, version: previousVersion })) continue;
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
    // An identity that carries nothing over would leave every vault behind. One that does
    // is taken only at the version its envelopes name, so never in place of an identity
    // registered meanwhile: that refusal is looked at as above.
    if (!envelopes.length) throw new VaultError('rekey-failed', REKEY_FAILED);
    let registered;
    try {
      registered = checkRegistered(await this.sendSealed(life, () => api.registerIdentity(next, envelopes)), next);
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 409)) throw error;
      return this.movedAlready(life, next, (await this.refreshAccount()).identity);
    }
    // The envelopes name the version the server was expected to give; any other answer
    // would leave keys that open nothing, so nothing is stored.
    if (registered.identity.version !== nextVersion) {
      throw new VaultError('rekey-failed', REKEY_FAILED);
    }
    this.assertAccount(life);
    await this.local.set('identity', registered.identity);
    return this.keysFor(life, next, registered.identity.version);
  }

  async setKeys(identity, version) {
    await this.keysFor(this.life, identity, version);
  }

  /**
   * Stores the session keys for work that began in `life`, then starts their lifetime and
   * answers it. A lock or a sign-out since `life` is the later wish, never undone here.
   */
  async keysFor(life, identity, version) {
    this.assertAccount(life);
    this.assertOpen(life);
    await this.session.set('keys', {
      identity: { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8, version },
      vaults: {},
    });
    // Locked or signed out while they were stored: that removed them again (the session
    // area writes in the order asked).
    this.assertAccount(life);
    this.assertOpen(life);
    // Replaced only now that the new keys are stored: whatever read the session under the
    // lifetime before kept its results there, and that lifetime is gone with them.
    this.life = new Lifetime(life.account);
    return this.life;
  }

  async lock() {
    // Replaced before the keys are removed: nothing reads them under the locked lifetime.
    this.life = new Lifetime(this.life.account, { locked: true });
    await this.session.remove('keys', 'rekey', 'activity');
  }

  async signOut() {
    const api = await this.api();
    // From here on nothing of this account may be written, whatever is in flight or starts now.
    const ending = this.endAccount();
    try {
      await api.signOutDevice('current');
    } catch {
      // Signing out here matters more than the server hearing of it.
    }
    await this.lock();
    await this.local.remove('device', 'account', 'identity', 'cache', 'deviceUnlock');
    await this.forgetIcons();
    if (this.life.account === ending.account) this.life = new Lifetime();
  }

  async keys() {
    for (;;) {
      const life = this.life;
      if (life.locked) throw locked();
      const keys = await this.session.get('keys');
      if (!this.ours(life)) continue;
      if (!keys) throw locked();
      if (!life.identityKeys) {
        const imported = await importIdentity(keys.identity.pkcs8);
        if (!this.ours(life)) continue;
        life.identityKeys ??= imported;
      }
      return { ...keys, imported: life.identityKeys };
    }
  }

  // ---- sync -----------------------------------------------------------------------------

  async sync({ full = false } = {}) {
    // A sync in flight answers for this one only while it serves the same account.
    if (this.syncing && this.syncingFor === this.life.account) return this.syncing;
    const run = this._sync(full).finally(() => {
      if (this.syncing === run) this.syncing = null;
    });
    this.syncing = run;
    this.syncingFor = this.life.account;
    const reply = await run;
    if (await this.lockIfMoved(reply)) return reply;
    await this.rotatePending(reply);
    await this.settleAbandoned();
    return reply;
  }

  /**
   * Removes what moves given up left behind (see `moveItem`), after a sync, one at a time;
   * what cannot be done now is tried again after the next sync. The syncs this itself runs
   * do not start it again. A move kept on disk that no move of this lifetime began is
   * given up: no editor of this lifetime carries it on, so a lock, a reload, a restart or a
   * sign-out cut it off, and whatever cut it off closed its editor as Cancel.
   */
  async settleAbandoned() {
    const life = this.life;
    if (this.settling || life.locked) return;
    this.settling = true;
    try {
      // A disk that cannot be read now is read again after the next sync.
      const kept = await this.movesOwed().catch(() => []);
      if (!this.ours(life)) return;
      for (const move of kept) {
        if (life.relocated.has(move.id) || life.moved.has(move.id) || life.abandoned.has(move.id)) continue;
        life.moved.set(move.id, { id: move.copy.id, vault: move.copy.vault, uploads: new Set(move.copy.uploads) });
        life.abandoned.add(move.id);
      }
      for (const id of [...life.abandoned]) {
        // Moved anew meanwhile: that move settles what this one left.
        if (!life.abandoned.has(id)) continue;
        try {
          await this.dropStrayCopy(life, id, null);
          life.abandoned.delete(id);
        } catch {
          // Tried again after the next sync.
        }
      }
    } finally {
      this.settling = false;
    }
  }

  /**
   * Locks when a sync shows the account's identity newer than the one this session holds:
   * the password changed and another device moved the keys, so what this session would
   * seal from now on would be sealed to an identity no device holds any more. The status
   * says why until the next unlock. Answers whether it locked.
   */
  async lockIfMoved(reply) {
    const life = this.life;
    const current = isObject(reply) && isIdentityRecord(reply.identity) ? reply.identity : null;
    if (!current || life.locked) return false;
    const keys = await this.session.get('keys');
    if (!keys || !this.ours(life) || !(current.version > keys.identity.version)) return false;
    // Asked of the account itself once more: a garbled sync reply never locks anyone out.
    const confirmed = await this.refreshAccount().then((me) => me.identity, () => null);
    if (!isIdentityRecord(confirmed) || !(confirmed.version > keys.identity.version) || !this.ours(life)) return false;
    await this.session.set('moved', true);
    await this.lock();
    return true;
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
    const life = this.life;
    const api = await this.api();
    const stored = await this.readCache();
    const cache = (full ? null : stored) ?? emptyCache();
    let raw;
    try {
      raw = await api.sync(cache.cursor);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) throw await this.signedOutHere(life);
      throw error;
    }
    // Everything that can refuse the reply runs before the cache is written.
    const reply = checkSync(raw);
    const vaultIds = new Set(reply.vaults.map((v) => v.id));
    const items = Object.create(null);
    if (!reply.full) {
      // What is kept from before: the records of vaults still listed.
      for (const id of Object.keys(cache.items)) {
        const record = cache.items[id];
        if (isRecord(record) && vaultIds.has(record.vault)) items[id] = record;
      }
    }
    for (const record of reply.items) {
      if (record.deleted || !vaultIds.has(record.vault)) delete items[record.id];
      else items[record.id] = record;
    }
    // A sign-out (or a new sign-in) while this ran: the reply is no longer ours to keep.
    this.assertAccount(life);
    const next = { cursor: reply.cursor, vaults: reply.vaults, items };
    const { account } = life;
    // A write this device could not make is not the server's fault: the reply is still
    // taken into memory, so the vault shows what the server holds, and the disk catches up
    // at the next sync that can write (nothing new or not); the caller hears of it last.
    let unwritten = null;
    if (account.unsaved || !sameCache(stored, next, reply)) {
      try {
        await this.local.set('cache', packCache(next));
        account.unsaved = false;
      } catch (error) {
        unwritten = error;
        account.unsaved = true;
      }
    }
    account.cache = next;
    if (reply.identity && this.accountOurs(life)) {
      await this.local.set('identity', reply.identity).catch((error) => { unwritten ??= error; });
    }
    this.dropIndex();
    // Nothing after the write may fail the sync: unwrapping leaves out what it cannot open.
    if (!this.life.locked) {
      try {
        await this.unwrapVaultKeys(reply.vaults);
      } catch (error) {
        if (!(error instanceof VaultError && error.code === 'locked')) throw error;
      }
    }
    if (unwritten) throw unwritten;
    return raw;
  }

  async unwrapVaultKeys(vaults) {
    const life = this.life;
    const keys = await this.keys();
    const me = accountId(await this.local.get('account'));
    const held = Object.assign(Object.create(null), keys.vaults);
    const listed = new Set();
    for (const record of Array.isArray(vaults) ? vaults : []) {
      if (!isRecord(record)) continue;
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
    // Locked, or unlocked anew, while this ran: never undo a lock or mix in keys of
    // another lifetime.
    if (!current || !this.ours(life)) return;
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
    const me = accountId(await this.local.get('account'));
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
    const life = this.life;
    const cache = await this.readCache();
    if ((cache?.vaults ?? []).some((v) => v.kind === 'personal')) return;
    const id = uuid();
    const envelope = await this.ownEnvelope(id, newVaultKey());
    const api = await this.api();
    await this.sendSealed(life, () => api.createVault({ id, kind: 'personal', meta: '', envelope }));
    await this.freshSync();
  }

  // ---- entries and vault views ----------------------------------------------------------

  async entries() {
    for (;;) {
      const life = this.life;
      if (life.index) return life.index;
      // Callers that ask while a listing is being opened share it.
      const listing = life.listing ?? (life.listing = this.openEntries(life));
      let list;
      try {
        list = await listing;
      } catch (error) {
        if (life.listing === listing) life.listing = null;
        throw error;
      }
      // Locked, unlocked anew, or the cache or held keys moved on meanwhile: what was
      // opened is not published; the next round answers `locked` or opens the new state.
      if (!this.ours(life) || life.listing !== listing) continue;
      life.listing = null;
      life.index = list;
      return list;
    }
  }

  async openEntries(life) {
    const keys = await this.keys();
    const cache = await this.readCache();
    const records = cache ? Object.values(cache.items) : [];
    // The AES key objects are at hand before the loop, so that each item costs one
    // decryption and one completion: a listing opens thousands of them.
    const aes = new Map();
    for (const held of Object.values(keys.vaults)) {
      if (isObject(held) && isText(held.k) && !aes.has(held.k)) aes.set(held.k, await this.aesKey(life, held.k));
    }
    const opened = await Promise.all(records.map((record) => this.openEntry(life, keys.vaults, aes, record)));
    const list = opened.filter(Boolean);
    // Opened items of records no longer listed are let go.
    if (life.items.size > list.length) {
      life.items = new Map(list.map((entry) => [entry.id, life.items.get(entry.id)]));
    }
    return list;
  }

  /**
   * One item record opened into an entry (or null, or a promise of either). An entry
   * opened before is reused only while the record is the one it was opened from: the
   * same ciphertext (a server may send new contents at an old revision) under the same
   * held key, and the same record fields around it.
   */
  openEntry(life, held, aes, record) {
    if (!isRecord(record)) return null;
    const key = own(held, record.vault);
    if (!key || key.v !== record.key_version || !record.ciphertext || !aes.has(key.k)) return null;
    const hit = life.items.get(record.id);
    if (hit && hit.ciphertext === record.ciphertext && hit.k === key.k) {
      const { entry } = hit;
      if (entry.revision === record.revision && entry.vault === record.vault && entry.keyVersion === record.key_version
          && entry.updatedAt === record.updated_at && entry.updatedBy === record.updated_by) {
        return entry;
      }
    }
    const aad = itemAad(record.vault, record.key_version, record.id);
    return open(aes.get(key.k), aad, record.ciphertext).then((value) => {
      const entry = {
        id: record.id, vault: record.vault, revision: record.revision, keyVersion: record.key_version,
        item: normalize(value), updatedAt: record.updated_at, updatedBy: record.updated_by,
      };
      life.items.set(record.id, { ciphertext: record.ciphertext, k: key.k, entry });
      return entry;
    }, () => null); // never shown half-read
  }

  async entry(id) {
    return (await this.entries()).find((e) => e.id === id) ?? null;
  }

  async vaults() {
    for (;;) {
      const life = this.life;
      const cache = await this.readCache();
      const keys = life.locked ? null : await this.session.get('keys');
      const owed = await this.keyChangesOwed();
      const views = await Promise.all((cache?.vaults ?? []).map((record) => this.vaultView(life, keys, record, owed)));
      if (!this.ours(life)) continue;
      const personal = (v) => (v.kind === 'personal' ? 0 : 1);
      return views.sort((a, b) => personal(a) - personal(b) || compareText(a.name, b.name));
    }
  }

  async vaultView(life, keys, record, owed) {
    const held = own(keys?.vaults, record.id);
    let name = record.kind === 'personal' ? 'Personal' : 'Shared vault';
    let description = '';
    if (record.meta && held) {
      try {
        const opened = await this.openWith(life, held.k, metaAad(record.id, record.key_version), record.meta);
        // Another member may have sealed anything: only a readable name replaces the default.
        if (isObject(opened)) {
          if (isText(opened.name) || isNumber(opened.name)) name = asText(opened.name);
          description = asText(opened.description);
        }
      } catch {
        // The generic name stays.
      }
    }
    const role = record.role;
    return {
      id: record.id, kind: record.kind, name, description, role,
      keyVersion: record.key_version, organization: record.organization, open: Boolean(held),
      canEdit: role === 'owner' || role === 'manager' || role === 'editor',
      canManage: role === 'owner' || role === 'manager',
      members: Array.isArray(record.members) ? record.members : [],
      keyChangeOwed: owed.has(record.id),
    };
  }

  // ---- item changes ---------------------------------------------------------------------

  /**
   * Saves an item: a new one (no revision) under the id its editor chose once, or a change
   * of an existing one from the revision its editor opened. A Save may be a second try of
   * one whose answer was lost (cut off, too late, or heard while this computer could not
   * write): when the server refuses it, and what it holds is this device's own upload of the
   * item, that upload went through and this Save goes on top of it. An item is always sealed
   * for the vault it is in, so the answer is the id it is saved under, in the vault it lives
   * in: for an item this device already put into another vault, or moved, that is where it
   * is, and the caller moves it on if it wants it elsewhere.
   */
  async saveItem({ id, vault, revision, item }, { move } = {}) {
    const life = this.life;
    const api = await this.api();
    const isNew = revision === undefined || revision === null;
    let place = { id: isNew && !(isText(id) && id !== '') ? uuid() : id, vault, revision: isNew ? null : revision };
    // An existing item stays bound to the vault it is cached in: sealing it for another
    // vault's id would make it unreadable everywhere.
    if (!isNew) {
      const cached = own((await this.readCache())?.items, place.id);
      if (cached?.vault) place.vault = cached.vault;
    }
    const complete = { ...normalize(item), updatedAt: now() };
    // Whether an earlier Save of this device uploaded something under this id.
    const uploadedBefore = life.sent.has(place.id);
    for (let tries = 1; ; tries++) {
      const held = await this.keyToWrite(place.vault);
      const ciphertext = await this.sealWith(life, held.k, itemAad(place.vault, held.version, place.id), complete);
      if (!life.sent.has(place.id)) life.sent.set(place.id, new Set());
      life.sent.get(place.id).add(ciphertext);
      if (move) {
        // A move's copy: known as its own upload, here and on disk, before it is sent.
        move.copy.uploads.add(await uploadDigest(ciphertext));
        await this.noteMove(move.from, move.copy);
      }
      const { id: itemId, revision: from } = place;
      try {
        await this.sendSealed(life, () => (from === null
          ? api.createItem({ id: itemId, vault: place.vault, key_version: held.version, ciphertext })
          : api.updateItem(itemId, { ciphertext, key_version: held.version, revision: from })));
        break;
      } catch (error) {
        const next = await this.placeAfter(error, life, place, { tries, uploadedBefore });
        if (from === null && next.vault !== place.vault) {
          // A move's copy never moves anything itself: an id that leads into another vault
          // (a copy moved on since) is taken, and the move takes a fresh one. That keeps
          // every Save to one move, however the records of earlier moves point.
          if (move) throw error;
          // A new item an earlier Save of it put into another vault (its answer lost) goes
          // where it is asked now, and leaves that one: what is saved now never goes there.
          return this.relocate(life, next, place.vault, complete);
        }
        place = next;
      }
    }
    await this.freshSync();
    // A new item lands in the vault asked for: a copy of it an earlier try made in another
    // one goes.
    if (isNew) await this.dropStrayCopy(life, id, place.vault);
    return place.id;
  }

  /**
   * A copy of item `id` that an earlier try of moving it made in another vault than
   * `vaultId` (its answer lost, then another vault chosen, the one it was in, or the move
   * given up): removed, so that the item ends in one vault only, but only while the
   * server's record of it is exactly what that move uploaded and the original is still
   * there. A copy saved again since, here or on another device, is the person's item; and
   * when the original is gone (its removal went through unheard), the copy is the item.
   */
  async dropStrayCopy(life, id, vaultId) {
    const stray = life.moved.get(id);
    if (!stray || stray.vault === vaultId) return;
    await this.freshSync();
    if (own((await this.readCache())?.items, id)) {
      await this.dropOwnCopy(life, id, stray);
      return;
    }
    if (life.moved.get(id) === stray) life.moved.delete(id);
    await this.forgetMove(id, stray);
  }

  /**
   * Moves this device's item `from` ({ id, vault, revision }) into another vault as a new
   * item with `item`'s content: a copy there, then the original's removal. The copy's id is
   * the one an earlier try of this move into that vault chose, else `to` when the caller
   * chose it, else a new one: a move tried again adopts its own copy. When that id is taken
   * by something that is not this move's own copy (removed, or saved again, on another
   * device), the copy takes a fresh id, once. The answer is the copy's id.
   */
  async relocate(life, from, vaultId, item, to) {
    life.relocated.add(from.id);
    life.abandoned.delete(from.id);
    await this.dropStrayCopy(life, from.id, vaultId);
    const known = life.moved.get(from.id);
    let copy = known?.vault === vaultId ? known : { id: to ?? uuid(), vault: vaultId, uploads: new Set() };
    let saved;
    for (let fresh = false; ; fresh = true) {
      // From here on, a Save of the original whose record is gone is a Save of this copy:
      // the removal below may go through with its answer lost.
      life.moved.set(from.id, copy);
      try {
        saved = await this.saveItem({ id: copy.id, vault: vaultId, item }, { move: { from, copy } });
        break;
      } catch (error) {
        if (fresh || !takenElsewhere(error)) throw error;
        copy = { id: uuid(), vault: vaultId, uploads: new Set() };
      }
    }
    // Locked or signed out since: that closed the editor as Cancel, and the first sync of
    // the next unlock undoes the move (its record is on disk).
    this.assertOpen(life);
    try {
      await this.removeItem(await this.api(), from);
    } catch (error) {
      // The original's vault is gone from this account: the move is undone, its copy going
      // while it is exactly what the move uploaded.
      if (error instanceof VaultError && error.code === 'gone') await this.dropOwnCopy(life, from.id, copy);
      throw error;
    }
    await this.forgetMove(from.id, copy);
    await this.freshSync();
    return saved;
  }

  /** Removes `copy`, the copy a move of `id` made, while the server's record of it is exactly what the move uploaded. */
  async dropOwnCopy(life, id, copy) {
    const record = own((await this.readCache())?.items, copy.id);
    if (record && copy.uploads.has(await uploadDigest(record.ciphertext))) {
      await this.removeItem(await this.api(), { id: copy.id, vault: copy.vault, revision: record.revision });
      await this.freshSync();
    }
    if (life.moved.get(id) === copy) life.moved.delete(id);
    await this.forgetMove(id, copy);
  }

  /** The held key of a vault to write into; a vault no longer listed at all is gone. */
  async keyToWrite(vaultId) {
    await this.settleKeyChange(vaultId);
    try {
      return await this.vaultKey(vaultId);
    } catch (error) {
      if (error instanceof VaultError && error.code === 'no-key'
          && !(await this.cachedVault(vaultId))) {
        throw new VaultError('gone', VAULT_GONE);
      }
      throw error;
    }
  }

  /**
   * Where a Save goes on after the server refused writing `place` (id, vault and the
   * revision it started from, null for a creation), or the refusal to answer. A creation
   * refused 409 (the id is taken), a change refused as a conflict, and a change refused 404
   * (the item or its vault is gone) are looked at against the server's records after a
   * sync (a whole one for a 404, see `deletedElsewhere`): when the record of the item, or
   * of the copy this device moved it to, is one this device uploaded, the Save goes on at
   * that record's revision, in that record's vault. A server that keeps refusing this
   * device's own records is not followed for ever. `uploadedBefore`: an earlier Save of this
   * device sent something under the id.
   */
  async placeAfter(error, life, place, { tries, uploadedBefore }) {
    const status = error instanceof ApiError ? error.status : 0;
    const conflict = status === 409 && (place.revision === null || error.code === 'conflict');
    if (!conflict && status !== 404) {
      if (status === 409) await this.freshSync();
      throw error;
    }
    await this.freshSync(status === 404 ? { full: true } : undefined);
    const cache = await this.readCache();
    const here = movedCopy(cache, life, place.id);
    if (here && life.sent.get(here.id)?.has(here.record.ciphertext) && tries < OWN_TRIES) {
      return { id: here.id, vault: here.record.vault, revision: here.record.revision };
    }
    if (status === 404 && !here) {
      if (!(cache?.vaults ?? []).some((v) => v.id === place.vault)) throw new VaultError('gone', VAULT_GONE);
      if (place.revision !== null) throw new VaultError('item-gone', ITEM_GONE);
    }
    const record = own(cache?.items, place.id);
    // A creation whose id holds an item this device uploaded under it (the answer lost) and
    // another device changed since: the same conflict as a change, at the synced revision.
    const changedElsewhere = place.revision === null && record && uploadedBefore;
    if ((place.revision === null && !changedElsewhere) || status === 404) throw error;
    throw new VaultError('conflict', CONFLICT, { revision: error.body?.item?.revision ?? record?.revision });
  }

  /**
   * Whether an item the server answered 404 for is gone. The cache cannot say: a removal
   * it never heard of leaves the record there for good. A whole sync replaces it with what
   * the server holds, so the record goes, and stays only when the item is still there.
   * An item whose vault went out of this account's sight (left, removed from it, or the
   * vault deleted) is not known to be deleted: refused as the vault gone.
   */
  async deletedElsewhere(id, vault) {
    await this.freshSync({ full: true });
    const cache = await this.readCache();
    if (own(cache?.items, id)) return false;
    if (vault !== undefined && !(cache?.vaults ?? []).some((v) => v.id === vault)) throw new VaultError('gone', VAULT_GONE);
    return true;
  }

  async deleteItem(id) {
    const entry = await this.entry(id);
    if (!entry) return;
    await this.removeItem(await this.api(), entry);
    await this.freshSync();
  }

  /** Deletes an item of `vault` on the server; one deleted there already is what was asked for. */
  async removeItem(api, { id, vault, revision }) {
    try {
      await api.deleteItem(id, revision);
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 404 && (await this.deletedElsewhere(id, vault)))) throw error;
    }
  }

  /**
   * Moves an item to another vault, its copy there under `to`: the id its editor chose once
   * for it. Asked to move it to the vault it is in (a move given up, among others), it stays,
   * and a copy an earlier try left elsewhere goes; when that cannot be done now, the syncs
   * after it try again.
   */
  async moveItem(id, targetVault, to) {
    const life = this.life;
    const entry = await this.entry(id);
    if (!entry) return id;
    if (entry.vault === targetVault) {
      try {
        await this.dropStrayCopy(life, id, targetVault);
      } catch (error) {
        if (life.moved.has(id)) life.abandoned.add(id);
        throw error;
      }
      return id;
    }
    return this.relocate(life, entry, targetVault, entry.item, to);
  }

  /**
   * The rows that imports into `vaultId` which broke off during this sign-in sent, by their
   * print (a digest keyed by the vault key, so that nothing of a row can be read or guessed
   * from it while the vault is locked): the id each went up under, and whether the server
   * took it. A retry of the file leaves these rows out whatever became of them since; a row
   * whose answer never came goes again under the same id, which the server refuses once taken.
   */
  importedRows(life, vaultId) {
    const byVault = (life.account.imported ??= new Map());
    if (!byVault.has(vaultId)) byVault.set(vaultId, new Map());
    return byVault.get(vaultId);
  }

  /**
   * The sync that ends a write of many requests. Its failure undoes nothing that went up,
   * so the answer stays the write's own, marked `unsynced` (the list could not be
   * refreshed), and the account remembers that its cache may lack this device's own writes.
   */
  async closingSync(life, answer) {
    try {
      await this.freshSync();
      return answer;
    } catch {
      life.account.unseenWrites = true;
      return { ...answer, unsynced: true };
    }
  }

  /** The sync after a write of many requests that failed; its own failure is only remembered. */
  async syncAfterFailure(life) {
    await this.freshSync().catch(() => { life.account.unseenWrites = true; });
  }

  async importItems(vaultId, items) {
    const life = this.life;
    const api = await this.api();
    await this.vaultKey(vaultId);
    // What the vault holds is the server's to say: an earlier import cut off by a dropped
    // connection may have put items there that this device never heard of (the sync after
    // the failure failing too), or whose answers were lost on the way. So the duplicates are
    // taken only from a cache just brought up to date; when that fails, nothing is sent.
    await this.freshSync();
    life.account.unseenWrites = false;
    await this.settleKeyChange(vaultId);
    const held = await this.vaultKey(vaultId);
    const known = duplicateIndex((await this.entries()).filter((e) => e.vault === vaultId).map((e) => e.item));
    const cached = (await this.readCache())?.items;
    const sent = this.importedRows(life, vaultId);
    const print = await textMac(held.key, IMPORT_ROW_INFO);
    const rows = (Array.isArray(items) ? items : []).map((raw) => ({ item: { ...normalize(raw), updatedAt: now() } }));
    // Only a vault that an import of this device broke off in needs the print of every row.
    if (sent.size > 0) await Promise.all(rows.map(async (row) => { row.print = await print(rowText(row.item)); }));
    const kept = [];
    for (const row of rows) {
      const earlier = row.print === undefined ? undefined : sent.get(row.print);
      if (earlier && (earlier.done || own(cached, earlier.id))) {
        earlier.done = true;
        continue;
      }
      if (!known.admit(row.item)) continue;
      row.id = earlier?.id ?? uuid();
      row.memo = earlier;
      kept.push(row);
    }
    let count = 0;
    let taken = 0;
    try {
      await inGroups(kept, UPLOAD_GROUP, () => this.assertOpen(life), async (row) => {
        row.sealed = true;
        return { row, ciphertext: await this.sealWith(life, held.k, itemAad(vaultId, held.version, row.id), row.item) };
      }, async ({ row, ciphertext }) => {
        try {
          await this.sendSealed(life, () => api.createItem({ id: row.id, vault: vaultId, key_version: held.version, ciphertext }));
          count++;
        } catch (error) {
          // The id is this device's own from an earlier try: taken, that upload went through.
          if (!(row.memo && error instanceof ApiError && error.status === 409)) throw error;
          taken++;
        }
        row.done = true;
        if (row.memo) row.memo.done = true;
      });
    } catch (error) {
      // Every row that went up, or may have (sent, its answer never heard), is remembered
      // for the retry; uploads still on their way mark theirs done when they land.
      await Promise.all(kept.filter((row) => row.sealed).map(async (row) => {
        row.print ??= await print(rowText(row.item));
        row.memo ??= sent.get(row.print) ?? { id: row.id, done: false };
        sent.set(row.print, row.memo);
        if (row.done) row.memo.done = true;
      }));
      await this.syncAfterFailure(life);
      throw new VaultError(error?.code || 'import-failed',
        `Imported ${count} of ${kept.length} before this went wrong: ${error?.message}`);
    }
    return this.closingSync(life, { imported: count, duplicates: rows.length - kept.length + taken });
  }

  async reconcileFields(vaultIds, options) {
    const life = this.life;
    const api = await this.api();
    const wanted = new Set(Array.isArray(vaultIds) ? vaultIds : []);
    for (const id of wanted) await this.settleKeyChange(id);
    // A cache that may lack this device's own earlier updates (the sync after them failed)
    // would plan them again, and each would come back as a change made on another device.
    if (life.account.unseenWrites) {
      await this.freshSync();
      life.account.unseenWrites = false;
    }
    const chosen = (await this.entries()).filter((e) => wanted.has(e.vault));
    const plan = planFieldTidyUp(chosen.map((e) => e.item), options);
    let updated = 0;
    let changedElsewhere = 0;
    try {
      await inGroups(plan.changes, UPLOAD_GROUP, () => this.assertOpen(life), async ({ index, item }) => {
        const entry = chosen[index];
        const held = await this.vaultKey(entry.vault);
        const complete = { ...normalize(item), updatedAt: now() };
        const aad = itemAad(entry.vault, held.version, entry.id);
        return { entry, version: held.version, ciphertext: await this.sealWith(life, held.k, aad, complete) };
      }, async ({ entry, version, ciphertext }) => {
        try {
          await this.sendSealed(life, () => api.updateItem(entry.id, { ciphertext, key_version: version, revision: entry.revision }));
          updated++;
        } catch (error) {
          if (!(error instanceof ApiError && error.status === 409 && error.code === 'conflict')) throw error;
          changedElsewhere++;
        }
      });
    } catch (error) {
      await this.syncAfterFailure(life);
      throw new VaultError(error?.code || 'update-failed',
        `Updated ${updated} of ${plan.changes.length} before this went wrong: ${error?.message}`);
    }
    return this.closingSync(life, { filled: plan.filled, same: plan.same, left: plan.left, updated, changedElsewhere });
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
    let given;
    try {
      given = checkIcons(await (await this.api()).siteIcons(batch));
    } catch {
      return { icons, missing };
    }
    const answered = {};
    for (const site of batch) {
      if (!Object.hasOwn(given, site)) continue; // still being fetched there
      const value = given[site];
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
    const life = this.life;
    const id = uuid();
    const key = newVaultKey();
    const envelope = await this.ownEnvelope(id, key);
    const meta = await seal(key, metaAad(id, 1), { name, description });
    const api = await this.api();
    await this.sendSealed(life, () => api.createVault({ id, kind: 'shared', meta, envelope }));
    await this.freshSync();
    return id;
  }

  async renameVault(vaultId, name, description = '') {
    const life = this.life;
    await this.settleKeyChange(vaultId);
    const held = await this.vaultKey(vaultId);
    const meta = await this.sealWith(life, held.k, metaAad(vaultId, held.version), { name, description });
    const api = await this.api();
    await this.sendSealed(life, () => api.updateVault(vaultId, meta));
    await this.freshSync();
  }

  async deleteVault(vaultId) {
    await (await this.api()).deleteVault(vaultId);
    await this.freshSync();
  }

  async candidates(vaultId, q = '') {
    return checkPeople(await (await this.api()).candidates(vaultId, q));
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
    const life = this.life;
    const envelope = await this.envelopeFor(vaultId, person);
    const api = await this.api();
    await this.sendSealed(life, () => api.putMember(vaultId, person.user.id, { role, envelope }));
    await this.freshSync();
  }

  /**
   * Shares a vault again with a member whose identity changed. The member record the page
   * holds may be older than the member's identity (they started over once more since): the
   * envelope is sealed to the identity the server lists now, and a change of it while the
   * envelope was on its way is refused, never called shared.
   */
  async reshare(vaultId, member) {
    const life = this.life;
    const now = async () => {
      await this.freshSync();
      const record = await this.cachedVault(vaultId);
      return (Array.isArray(record?.members) ? record.members : [])
        .find((m) => isObject(m?.user) && asText(m.user.id) === asText(member?.user?.id));
    };
    const envelope = await this.envelopeFor(vaultId, (await now()) ?? member);
    const api = await this.api();
    await this.sendSealed(life, () => api.putMember(vaultId, member.user.id, { envelope }));
    if ((await now())?.needs_reshare === true) {
      throw new VaultError('reshare-stale',
        `${asText(member.user.email)} changed their keys again meanwhile. Share again to try once more.`);
    }
  }

  async setRole(vaultId, userId, role) {
    await (await this.api()).putMember(vaultId, userId, { role });
    await this.freshSync();
  }

  /**
   * Removes a member. When the server asks for a new key, what is saved from then on must
   * be under one the removed member never held: the change is owed (on disk) from the
   * server's answer until this device has made it, and whatever cuts it off here, it is
   * made at the next sync while unlocked, or before anything is sealed into the vault.
   */
  async removeMember(vaultId, userId) {
    const me = accountId(await this.local.get('account'));
    const record = await this.cachedVault(vaultId);
    const member = (Array.isArray(record?.members) ? record.members : [])
      .find((m) => isObject(m?.user) && asText(m.user.id) === asText(userId));
    // Owed from before the request: its answer may be lost once the server removed the
    // member. An explicit refusal removed nobody, and neither did an answer that asks for
    // no new key; a mark that cannot be written (a full disk) leaves the change made here.
    const owedBefore = (await this.keyChangesOwed(me)).has(vaultId);
    const settled = () => (owedBefore ? undefined : this.owe(vaultId, false, me).catch(() => {}));
    if (!owedBefore) await this.owe(vaultId, true, me).catch(() => {});
    let reply;
    try {
      reply = await (await this.api()).removeMember(vaultId, userId);
    } catch (error) {
      if (!noUsableAnswer(error)) await settled();
      throw error;
    }
    if (reply?.rotate !== true) {
      await settled();
      await this.freshSync();
      return;
    }
    try {
      // Its first sync draws the members as the server now has them.
      await this.rotateVault(vaultId);
    } catch (error) {
      if (error instanceof VaultError && ['locked', 'signed-out', 'gone'].includes(error.code)) throw error;
      const who = asText(member?.user?.email) || 'the member';
      throw new VaultError('key-change-owed',
        `Removed ${who}. The move of this vault to a new key is still to come: Tessary tries it again at every sync.`);
    }
  }

  /** What account `me` (else the signed-in one) still owes of the kind kept under `key` on disk: a list, empty when none. */
  async owedList(key, me) {
    const user = me ?? accountId(await this.local.get('account'));
    const list = user === undefined ? undefined : own(await this.local.get(key), asText(user));
    return Array.isArray(list) ? list : [];
  }

  /**
   * Writes what account `me` (else the signed-in one) owes under `key` as `change` answers
   * it from the list as it stands (null: nothing to write); one write at a time, of every kind.
   */
  rewriteOwed(key, me, change) {
    const write = this.owing.then(async () => {
      const user = me ?? accountId(await this.local.get('account'));
      if (user === undefined) return;
      const next = change(await this.owedList(key, user));
      if (!next) return;
      const stored = await this.local.get(key);
      const all = isObject(stored) ? { ...stored } : {};
      if (next.length) all[asText(user)] = next;
      else delete all[asText(user)];
      await (Object.keys(all).length ? this.local.set(key, all) : this.local.remove(key));
    });
    this.owing = write.catch(() => {});
    return write;
  }

  /** The ids of the vaults whose key change the account (`me`, else the signed-in one) still owes. */
  async keyChangesOwed(me) {
    return new Set((await this.owedList(OWED, me)).filter(isText));
  }

  /** Notes (`owed`) or clears a key change owed by account `me` (else the signed-in one). */
  owe(vaultId, owed, me) {
    return this.rewriteOwed(OWED, me, (list) => {
      const ids = new Set(list.filter(isText));
      if (ids.has(vaultId) === owed) return null;
      if (owed) ids.add(vaultId);
      else ids.delete(vaultId);
      return [...ids];
    });
  }

  /** The moves the signed-in account began here and left unfinished, as kept on disk (see MOVES). */
  async movesOwed() {
    const isPlace = (v) => isObject(v) && isText(v.id) && isText(v.vault);
    return (await this.owedList(MOVES)).filter((m) => isPlace(m) && isPlace(m.copy)
      && Array.isArray(m.copy.uploads) && m.copy.uploads.every(isText));
  }

  /**
   * Notes on disk the move of `from` ({ id, vault }) to `copy` with every upload it made so
   * far. A disk that refuses it refuses the upload it comes before: a move is never begun
   * unless what it owes is remembered.
   */
  noteMove(from, copy) {
    return this.rewriteOwed(MOVES, undefined, (list) => [
      ...list.filter((m) => m?.id !== from.id),
      { id: from.id, vault: from.vault, copy: { id: copy.id, vault: copy.vault, uploads: [...copy.uploads] } },
    ]);
  }

  /** Clears the record on disk of the move of `id` to `copy`, finished or undone; a later move's record stays. */
  async forgetMove(id, copy) {
    await this.rewriteOwed(MOVES, undefined, (list) => {
      const next = list.filter((m) => !(m?.id === id && m?.copy?.id === copy.id));
      return next.length === list.length ? null : next;
    }).catch(() => {
      // Left on disk (a full disk): a later unlock finds that move settled and clears it then.
    });
  }

  /**
   * Makes the key change owed for `vaultId`, if any, before something is sealed into it
   * under its old key. One this device cannot make (it does not manage the vault, holds no
   * key of it, or a member has no identity yet) leaves the vault as it is.
   */
  async settleKeyChange(vaultId) {
    if (!(await this.keyChangesOwed()).has(vaultId)) return;
    const record = await this.cachedVault(vaultId);
    if (!MANAGING.includes(record?.role)) return;
    try {
      await this.rotateVault(vaultId);
    } catch (error) {
      if (!(error instanceof VaultError && ['member-no-identity', 'no-key'].includes(error.code))) throw error;
    }
  }

  async leaveVault(vaultId) {
    const me = accountId(await this.local.get('account'));
    await (await this.api()).removeMember(vaultId, me);
    await this.freshSync();
  }

  /**
   * Moves a vault to a new key in one request, which the server takes whole or not at all:
   * the new key version, every item and the name sealed again, an envelope for every member.
   * A lock before that request ends the change here (nothing was sent, the vault stays under
   * its old key, which every member holds); a lock while it is on its way lets it finish,
   * and every member, this account too, opens the new key from their envelope at their next
   * sync (this account's once it unlocks).
   */
  async rotateVault(vaultId) {
    const mine = !this.changingKeys.has(vaultId);
    this.changingKeys.add(vaultId);
    try {
      for (let tries = 1; ; tries++) {
        try {
          return await this.rotateOnce(vaultId);
        } catch (error) {
          // Refused because the vault changed under it: again, from what the server holds now.
          if (!(error instanceof ApiError && error.status === 409) || tries >= KEY_CHANGE_TRIES) throw error;
        }
      }
    } finally {
      if (mine) this.changingKeys.delete(vaultId);
    }
  }

  async rotateOnce(vaultId) {
    const life = this.life;
    await this.freshSync();
    const { me, keys } = await this.myIdentity();
    const cache = await this.readCache();
    const record = (cache?.vaults ?? []).find((v) => v.id === vaultId);
    if (!record) throw new VaultError('gone', VAULT_GONE);
    const old = await this.vaultKey(vaultId, record.key_version);
    const version = record.key_version + 1;
    const fresh = newVaultKey();
    const members = Array.isArray(record.members) ? record.members : [];
    const lacking = members.find((m) => !isObject(m?.identity) || !isObject(m.user));
    if (lacking) {
      throw new VaultError('member-no-identity', `${asText(isObject(lacking) ? lacking.user?.email : '')} has no identity yet.`);
    }
    const envelopes = await Promise.all(members.map((m) => wrapEnvelope({
      vaultKey: fresh, vaultId, version, recipient: m.user.id, recipientIdv: m.identity.version,
      recipientEcdh: m.identity.ecdh, wrapper: me, wrapperIdv: keys.identity.version, signKey: keys.imported.sign,
    })));
    // The new key is used only for this request; a throwaway lifetime keeps it out of the
    // current one's caches until the sync after the rotation holds it properly.
    const scratch = new Lifetime();
    const freshK = b64(fresh);
    // Every live item is at the vault's current key version: the server reseals them all at
    // each rotation. A record at an older one is an item removed while this device never
    // heard of it; the server has nothing of it to reseal, and this device no key to open it.
    const records = Object.values(cache.items)
      .filter((r) => isRecord(r) && r.vault === vaultId && r.key_version === record.key_version);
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
    // A device signed out meanwhile ends here as at a sync: api() signs it out on the 401.
    const api = await this.api();
    await this.sendSealed(life, () => api.rotate(vaultId, { key_version: version, meta, envelopes, items }));
    // Made: owed no more (a mark that cannot be cleared now costs one more change later).
    await this.owe(vaultId, false).catch(() => {});
    await this.freshSync();
  }

  /**
   * Changes the key of every vault the server marks for it, and of every vault whose key
   * change this account owes after a removal, where this account manages it. A vault no
   * longer listed owes nothing any more.
   */
  async rotatePending(result) {
    const life = this.life;
    if (this.rotating || life.locked) return;
    this.rotating = true;
    try {
      if (!(await this.session.get('keys'))) return;
      const listed = (Array.isArray(result?.vaults) ? result.vaults : []).filter(isRecord);
      const owed = await this.keyChangesOwed();
      for (const id of owed) {
        if (!listed.some((v) => v.id === id)) await this.owe(id, false).catch(() => {});
      }
      const due = listed.filter((v) => (v.rotation_needed === true || owed.has(v.id))
        && MANAGING.includes(v.role) && !this.changingKeys.has(v.id));
      for (const vault of due) {
        // Locked meanwhile: the rest waits for the first sync after the next unlock.
        if (!this.ours(life)) return;
        try {
          await this.rotateVault(vault.id);
        } catch (error) {
          // Signed out: the sync that started this answers so.
          if (error instanceof VaultError && error.code === 'signed-out') throw error;
          if (!this.ours(life)) return;
          console.warn(`Tessary: the key of vault ${vault.id} wasn't changed yet:`, error?.message || error);
        }
      }
    } finally {
      this.rotating = false;
    }
  }

  // ---- devices ----------------------------------------------------------------------------

  async devices() {
    return checkDevices(await (await this.api()).devices());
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
