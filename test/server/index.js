// Fixture vault server for tests: not part of the product.
//
// An in-memory stand-in for the vault server and its account console, faithful to the API
// as the program uses it. One request handler, `handle(method, path, query, headers, body)`
// → { status, headers, body }, sits behind two adapters that share the test hooks below:
//
//   const server = createVaultServer();              // origin https://vault.test
//   const api = new Api(server.origin, token, server.fetch);   // fetch adapter, Node tests
//   const { origin, close } = await server.listen(); // node:http on 127.0.0.1, random port
//                                                    // ({ port } for a given one)
//
// `server.fetch(url, init)` behaves like the platform's fetch: it rejects with a TypeError
// when the server is offline or the address is not this server's, and resolves with a
// response whose `bodyUsed` shows whether the client read it (a scripted 204 may carry a
// body). `listen()` serves the same handler with CORS for tessary-app://localhost and
// http://127.0.0.1 pages, plus the sign-in page's scripts (see ./http.js).
//
// `createVaultServer({ origin })` takes the origin the fetch adapter answers for. Users get
// numeric ids from 1001. The server checks what an envelope claims (key version,
// recipient, identity versions, wrapper) but never its cryptography: telling a forged
// envelope from a real one is the program's job.
//
// Accounts and sign-in:
//   addUser({ email, password, name, organization })  → the user record (numeric `id`)
//   signInDevice(email, name)        → { token, keyId }: a device without the sign-in page
//   changePassword(email, password), changeEmail(email, newEmail)
//                                    the key from before the change is handed over as
//                                    `previous` by the next sign-in that asks for it
//   setOrganization(email, org)      org is null or { name, can_share }
//   revokeDevice(keyIdOrToken)       later requests with its token get 401
//   rememberConsole(email | null)    the console is "already signed in": a sign-in page
//                                    without prompt=login answers at once, with no key
// The sign-in page is GET /account/link/?…; it posts to /account/link/session, and to
// /account/link/ready once its form takes input (the log shows it). Node tests
// use `signInAnswer` of ./handoff.js, which does exactly what the page does.
//
// Vault state:
//   markRotation(vaultId, on = true) the vault's `rotation_needed`
//   forgeEnvelope(vaultId, email, changes)  replace fields of a member's stored envelope
//                                    (an object merged in, or a function of a copy)
//   setIcon(site, value)             a data address, null (no icon) or PENDING (left out
//                                    of the answer: still being fetched); default null
//   conflictWithoutItem = true       409 conflicts leave out `item`
//   user(email), vault(id), item(id) the stored records, for assertions
//
// Network behaviour (both adapters):
//   offline = true                   every request fails as if nothing answered
//   fault = { status, body, text }   every request is answered so instead of by the server
//                                    (a broken server, a captive portal's page); null ends it
//   dropAfter({ method, path, count })  the connection drops once `count` matching requests
//                                    have reached the server: the next matching one and
//                                    everything after it get no answer (offline = true)
//   latency = ms                     each request waits this long before it is handled
//   failNext({ method, path, nth = 1, status = 500, body, text, offline })
//                                    the nth request matching from now on (method exact,
//                                    path the part after /api/v1/ without the query,
//                                    exact text or RegExp) fails as described, once
//   hold({ method, path })           → gate: matching requests wait until gate.release();
//                                    gate.arrived(n) resolves when n are waiting
//   loseAnswer({ method, path, nth = 1, how = 'cut' })
//                                    the nth request matching from now on is carried out,
//                                    but its answer never arrives whole, once: 'cut' sends
//                                    the status and half the body, then breaks the
//                                    connection (an answer without a body breaks in its
//                                    status line); 'late' holds the answer until the client
//                                    gives up (aborts, or closes the connection); answers
//                                    { carried }, which resolves once the work is done
//   uplink = bytes per ms            a request's body takes its length at this rate to reach
//                                    the server (null: at once)
//   log                              every request: method, route, query, headers
//                                    (lower-case names), body, credentials, cache,
//                                    status (0 when it got no answer), response
//   inFlight, maxInFlight, clearLog()
// (`dispatch` runs one request through these hooks for the adapters.)
//
// Rules kept: identity versions 1, 2, 3… per account with their history (an envelope's
// `wrapper_identity` is the wrapper's identity at `wrapper_identity_version`); revisions
// start at 1 and rise by one per change, a rotation leaves them alone; a separate change
// sequence drives the opaque cursor; 0 or a cursor this server did not issue gives a full
// sync; writes at another key version than the vault's current one, stale revisions and
// rotations that are not exactly "current + 1, one envelope per member, every live item at
// its revision" are refused with 409; one personal vault per user; viewers cannot write,
// only owners and managers manage members, only owners delete.

import { createHash, randomBytes } from 'node:crypto';
import { normalEmail, b64 } from '../../page/src/lib/crypto.js';
import { accountKeys } from './handoff.js';
import { linkPage } from './link-page.js';
import { listen, replyText } from './http.js';

export const PENDING = Symbol('pending icon');

const ROLES = ['owner', 'manager', 'editor', 'viewer'];
const WRITERS = ['owner', 'manager', 'editor'];
const MANAGERS = ['owner', 'manager'];
const MAX_ICON_SITES = 50;

class Refusal extends Error {
  constructor(status, error, message, extra = {}) {
    super(message);
    this.status = status;
    this.body = { error, message, ...extra };
  }
}

const refuse = {
  bad: (message = "That request isn't valid.") => new Refusal(400, 'bad-request', message),
  auth: () => new Refusal(401, 'unauthorized', 'This device is signed out. Sign in again.'),
  forbidden: (message = "You don't have permission to do that in this vault.") =>
    new Refusal(403, 'forbidden', message),
  missing: (message = "That doesn't exist.") => new Refusal(404, 'not-found', message),
  staleKey: () => new Refusal(409, 'stale-key', 'This vault has a new key. Sync and try again.'),
};

function token(bytes = 24) {
  return randomBytes(bytes).toString('base64url');
}

function isText(value) {
  return typeof value === 'string' && value !== '';
}

function lowerHeaders(headers) {
  const out = Object.create(null);
  if (!headers) return out;
  const entries = typeof headers.entries === 'function' ? headers.entries() : Object.entries(headers);
  for (const [name, value] of entries) out[String(name).toLowerCase()] = String(value);
  return out;
}

function matches(rule, method, route) {
  if (rule.method && rule.method !== method) return false;
  if (rule.path === undefined) return true;
  return rule.path instanceof RegExp ? rule.path.test(route) : rule.path === route;
}

const ENVELOPE_TEXTS = ['recipient', 'wrapper', 'epk', 'iv', 'wrapped', 'signature'];
const ENVELOPE_NUMBERS = ['version', 'recipient_identity_version', 'wrapper_identity_version'];

function wellFormedEnvelope(envelope) {
  return envelope !== null && typeof envelope === 'object'
    && ENVELOPE_TEXTS.every((name) => isText(envelope[name]))
    && ENVELOPE_NUMBERS.every((name) => Number.isInteger(envelope[name]));
}

export function createVaultServer({ origin = 'https://vault.test' } = {}) {
  const users = new Map(); // id → user
  const devices = new Map(); // token → device
  const codes = new Map(); // code → { userId, challenge }
  const vaults = new Map(); // id → vault
  const items = new Map(); // id → item
  const icons = new Map(); // site → data address | null | PENDING
  const epoch = token(6);
  let seq = 0;
  let nextUserId = 1001;
  let consoleUser = null;

  const rules = [];
  const holds = [];
  const drops = [];
  const losses = [];

  // -------------------------------------------------------------------------------------
  // Lookups and records

  function userByEmail(email) {
    const wanted = normalEmail(email);
    for (const user of users.values()) if (normalEmail(user.email) === wanted) return user;
    return null;
  }

  function userByText(id) {
    for (const user of users.values()) if (String(user.id) === String(id)) return user;
    return null;
  }

  function mustUser(email) {
    const user = userByEmail(email);
    if (!user) throw new Error(`No fixture user ${email}`);
    return user;
  }

  function currentIdentity(user) {
    return user.identities.at(-1) ?? null;
  }

  function identityAt(user, version) {
    return user?.identities[version - 1] ?? null;
  }

  const userRecord = (user) => ({ id: user.id, email: user.email, name: user.name });

  function vaultRecord(vault, caller) {
    const own = vault.members.get(caller.id);
    // A forged envelope may be anything at all (null included): send it as it is.
    const envelope = own.envelope !== null && typeof own.envelope === 'object' ? own.envelope : null;
    const wrapper = envelope && userByText(envelope.wrapper);
    return {
      id: vault.id,
      kind: vault.kind,
      meta: vault.meta,
      key_version: vault.keyVersion,
      role: own.role,
      organization: structuredClone(vault.organization),
      members: [...vault.members].map(([userId, member]) => {
        const user = users.get(userId);
        const identity = currentIdentity(user);
        return {
          user: userRecord(user),
          identity: identity && { ...identity },
          role: member.role,
          needs_reshare: !identity || member.envelope?.recipient_identity_version !== identity.version,
        };
      }),
      envelope: envelope ? { ...envelope } : own.envelope,
      wrapper_identity: envelope ? identityAt(wrapper, envelope.wrapper_identity_version) : null,
      rotation_needed: vault.rotationNeeded,
    };
  }

  function itemRecord(item) {
    const record = {
      id: item.id,
      vault: item.vault,
      key_version: item.keyVersion,
      revision: item.revision,
      updated_at: item.updatedAt,
      updated_by: item.updatedBy,
      deleted: item.deleted,
    };
    if (!item.deleted) record.ciphertext = item.ciphertext;
    return record;
  }

  // -------------------------------------------------------------------------------------
  // Checks shared by the endpoints

  function memberVault(caller, id) {
    const vault = vaults.get(id);
    // A vault the caller is not in is as good as absent: its existence is not revealed.
    if (!vault || !vault.members.has(caller.id)) throw refuse.missing("That vault doesn't exist.");
    return vault;
  }

  function roleIn(vault, caller, allowed, message) {
    const { role } = vault.members.get(caller.id);
    if (!allowed.includes(role)) throw refuse.forbidden(message);
    return role;
  }

  function checkEnvelope(envelope, { keyVersion, recipient, recipientVersion, wrapper }) {
    if (!wellFormedEnvelope(envelope)) throw refuse.bad("That key envelope isn't complete.");
    if (envelope.version !== keyVersion) throw refuse.staleKey();
    if (envelope.recipient !== String(recipient.id)) throw refuse.bad('That key envelope is for someone else.');
    const wanted = recipientVersion ?? envelope.recipient_identity_version;
    if (envelope.recipient_identity_version !== wanted || !identityAt(recipient, wanted)) {
      throw new Refusal(409, 'stale-identity', "That person's keys have changed. Sync and try again.");
    }
    if (envelope.wrapper !== String(wrapper.id)) throw refuse.bad('Key envelopes must be wrapped by you.');
    if (!identityAt(wrapper, envelope.wrapper_identity_version)) throw refuse.bad('That wrapper identity is unknown.');
  }

  function body(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  }

  // -------------------------------------------------------------------------------------
  // The API, one function per endpoint; each gets the caller and the parsed body.

  function me(caller) {
    return {
      user: userRecord(caller),
      organization: structuredClone(caller.organization),
      identity: currentIdentity(caller) && { ...currentIdentity(caller) },
    };
  }

  function registerIdentity(caller, request) {
    const { ecdh, sign, envelopes = [] } = body(request);
    if (!isText(ecdh) || !isText(sign) || !Array.isArray(envelopes)) throw refuse.bad();
    const version = caller.identities.length + 1;
    // The envelopes carried over are checked against the identity being registered, all
    // before anything changes.
    const pending = { id: caller.id, identities: [...caller.identities, { ecdh, sign, version }] };
    const carried = envelopes.map((entry) => {
      const { vault: vaultId, envelope } = body(entry);
      const vault = memberVault(caller, vaultId);
      checkEnvelope(envelope, {
        keyVersion: vault.keyVersion, recipient: pending, recipientVersion: version, wrapper: pending,
      });
      if (envelope.wrapper_identity_version !== version) throw refuse.bad('Sign carried-over envelopes with the new identity.');
      return [vault, envelope];
    });
    caller.identities.push({ ecdh, sign, version });
    for (const [vault, envelope] of carried) vault.members.get(caller.id).envelope = structuredClone(envelope);
    return { status: 200, body: { identity: { ...currentIdentity(caller) } } };
  }

  function parseCursor(since) {
    const match = /^([A-Za-z0-9_-]+)\.(\d+)$/.exec(since ?? '');
    if (!match || match[1] !== epoch) return null;
    const position = Number(match[2]);
    return position <= seq ? position : null;
  }

  function sync(caller, query) {
    const since = parseCursor(query.get('since'));
    const full = since === null;
    const visible = [...vaults.values()].filter((vault) => vault.members.has(caller.id));
    const records = [];
    for (const vault of visible) {
      const joined = vault.members.get(caller.id).since;
      for (const item of items.values()) {
        if (item.vault !== vault.id) continue;
        // A vault joined since the cursor (again, perhaps) brings every live item, and
        // the removals since the cursor: a device that saw the vault before still holds them.
        const wanted = full ? !item.deleted
          : joined > since ? !item.deleted || item.seq > since
            : item.seq > since;
        if (wanted) records.push(itemRecord(item));
      }
    }
    const reply = {
      cursor: `${epoch}.${seq}`,
      full,
      vaults: visible.map((vault) => vaultRecord(vault, caller)),
      items: records,
    };
    const identity = currentIdentity(caller);
    if (identity) reply.identity = { ...identity };
    return reply;
  }

  function createVault(caller, request) {
    const { id, kind, meta, envelope } = body(request);
    if (!isText(id) || !['personal', 'shared'].includes(kind) || typeof meta !== 'string') throw refuse.bad();
    if (kind === 'personal' && meta !== '') throw refuse.bad('A personal vault has no sealed name.');
    if (kind === 'shared' && meta === '') throw refuse.bad('A shared vault needs a sealed name.');
    if (vaults.has(id)) throw new Refusal(409, 'exists', 'A vault with that id already exists.');
    if (!currentIdentity(caller)) throw new Refusal(409, 'no-identity', 'Set up your keys first.');
    if (kind === 'personal') {
      for (const vault of vaults.values()) {
        if (vault.kind === 'personal' && vault.members.has(caller.id)) {
          throw new Refusal(409, 'personal-exists', 'You already have a personal vault.');
        }
      }
    }
    checkEnvelope(envelope, { keyVersion: 1, recipient: caller, wrapper: caller });
    seq += 1;
    vaults.set(id, {
      id,
      kind,
      meta,
      keyVersion: 1,
      organization: kind === 'shared' ? structuredClone(caller.organization) : null,
      rotationNeeded: false,
      members: new Map([[caller.id, { role: 'owner', envelope: structuredClone(envelope), since: seq }]]),
    });
    return { status: 201, body: { id } };
  }

  function updateVault(caller, id, request) {
    const vault = memberVault(caller, id);
    roleIn(vault, caller, MANAGERS, 'Only owners and managers can rename this vault.');
    const { meta } = body(request);
    if (!isText(meta) || vault.kind === 'personal') throw refuse.bad();
    vault.meta = meta;
    return { status: 200, body: {} };
  }

  function deleteVault(caller, id) {
    const vault = memberVault(caller, id);
    roleIn(vault, caller, ['owner'], 'Only an owner can delete this vault.');
    vaults.delete(id);
    for (const [itemId, item] of items) if (item.vault === id) items.delete(itemId);
    seq += 1;
    return { status: 204 };
  }

  function candidates(caller, id, query) {
    const vault = memberVault(caller, id);
    roleIn(vault, caller, MANAGERS, 'Only owners and managers can add people.');
    if (vault.kind === 'personal') throw refuse.bad('A personal vault is not shared.');
    const q = (query.get('q') ?? '').trim().toLowerCase();
    const people = [];
    for (const user of users.values()) {
      if (vault.members.has(user.id)) continue;
      if (vault.organization && user.organization?.name !== vault.organization.name) continue;
      if (q && !`${user.email}\n${user.name}`.toLowerCase().includes(q)) continue;
      const identity = currentIdentity(user);
      people.push({ user: userRecord(user), identity: identity && { ...identity } });
    }
    return { status: 200, body: { people } };
  }

  function putMember(caller, id, userId, request) {
    const vault = memberVault(caller, id);
    roleIn(vault, caller, MANAGERS, 'Only owners and managers can change members.');
    if (vault.kind === 'personal') throw refuse.bad('A personal vault is not shared.');
    const target = userByText(userId);
    if (!target) throw refuse.missing("That person doesn't exist.");
    const { role, envelope } = body(request);
    if (role !== undefined && !ROLES.includes(role)) throw refuse.bad('That role does not exist.');
    if (envelope !== undefined) {
      checkEnvelope(envelope, { keyVersion: vault.keyVersion, recipient: target, wrapper: caller });
    }
    const member = vault.members.get(target.id);
    if (!member) {
      if (role === undefined || envelope === undefined) throw refuse.bad('A new member needs a role and a key envelope.');
      seq += 1;
      vault.members.set(target.id, { role, envelope: structuredClone(envelope), since: seq });
    } else {
      if (role === undefined && envelope === undefined) throw refuse.bad();
      if (role !== undefined) member.role = role;
      if (envelope !== undefined) member.envelope = structuredClone(envelope);
    }
    return { status: 200, body: {} };
  }

  function removeMember(caller, id, userId) {
    const vault = memberVault(caller, id);
    if (vault.kind === 'personal') throw refuse.bad('A personal vault is not shared.');
    const target = userByText(userId);
    const member = target && vault.members.get(target.id);
    if (!member) throw refuse.missing("That person isn't a member of this vault.");
    const leaving = target.id === caller.id;
    if (!leaving) {
      const role = roleIn(vault, caller, MANAGERS, 'Only owners and managers can remove members.');
      if (member.role === 'owner' && role !== 'owner') throw refuse.forbidden('Only an owner can remove an owner.');
    }
    const owners = [...vault.members.values()].filter((m) => m.role === 'owner').length;
    if (member.role === 'owner' && owners === 1) {
      throw new Refusal(409, 'last-owner', 'A vault needs at least one owner.');
    }
    vault.members.delete(target.id);
    seq += 1;
    // Someone else held the key: what is saved from now on should be under a new one.
    return { status: 200, body: { rotate: !leaving } };
  }

  function rotate(caller, id, request) {
    const vault = memberVault(caller, id);
    roleIn(vault, caller, MANAGERS, 'Only owners and managers can change the key of this vault.');
    const { key_version: keyVersion, meta, envelopes, items: sealed } = body(request);
    const mismatch = (message) => new Refusal(409, 'rotation-mismatch', message);
    if (keyVersion !== vault.keyVersion + 1) throw mismatch('Someone else changed this key first. Sync and try again.');
    if (vault.meta === '' ? meta !== null : !isText(meta)) throw refuse.bad('The sealed name does not fit this vault.');
    if (!Array.isArray(envelopes) || !Array.isArray(sealed)) throw refuse.bad();

    const covered = new Map();
    for (const envelope of envelopes) {
      const recipient = wellFormedEnvelope(envelope) && userByText(envelope.recipient);
      if (!recipient || !vault.members.has(recipient.id) || covered.has(recipient.id)) {
        throw mismatch('Every member needs exactly one new key envelope.');
      }
      checkEnvelope(envelope, {
        keyVersion, recipient, recipientVersion: currentIdentity(recipient)?.version, wrapper: caller,
      });
      covered.set(recipient.id, envelope);
    }
    if (covered.size !== vault.members.size) throw mismatch('Every member needs exactly one new key envelope.');

    const live = [...items.values()].filter((item) => item.vault === id && !item.deleted);
    const resealed = new Map();
    for (const entry of sealed) {
      const item = items.get(body(entry).id);
      if (!item || item.vault !== id || item.deleted || resealed.has(item.id) || !isText(entry.ciphertext)) {
        throw mismatch('The items of this vault have changed. Sync and try again.');
      }
      if (entry.revision !== item.revision) throw mismatch('The items of this vault have changed. Sync and try again.');
      resealed.set(item.id, entry.ciphertext);
    }
    if (resealed.size !== live.length) throw mismatch('The items of this vault have changed. Sync and try again.');

    seq += 1;
    vault.keyVersion = keyVersion;
    if (meta !== null) vault.meta = meta;
    vault.rotationNeeded = false;
    for (const [userId, envelope] of covered) vault.members.get(userId).envelope = structuredClone(envelope);
    for (const [itemId, ciphertext] of resealed) {
      Object.assign(items.get(itemId), { ciphertext, keyVersion, seq });
    }
    return { status: 200, body: { key_version: keyVersion } };
  }

  function writable(caller, vaultId) {
    const vault = memberVault(caller, vaultId);
    roleIn(vault, caller, WRITERS, 'Viewers cannot change items.');
    return vault;
  }

  function createItem(caller, request) {
    const { id, vault: vaultId, key_version: keyVersion, ciphertext } = body(request);
    if (!isText(id) || !isText(ciphertext)) throw refuse.bad();
    const vault = writable(caller, vaultId);
    if (items.has(id)) throw new Refusal(409, 'exists', 'An item with that id already exists.');
    if (keyVersion !== vault.keyVersion) throw refuse.staleKey();
    seq += 1;
    items.set(id, {
      id, vault: vault.id, keyVersion, ciphertext, revision: 1, deleted: false, seq,
      updatedAt: new Date().toISOString(), updatedBy: caller.name,
    });
    return { status: 201, body: { id, revision: 1 } };
  }

  function liveItem(caller, id) {
    const item = items.get(id);
    if (!item || item.deleted) throw refuse.missing("That item doesn't exist.");
    return [item, writable(caller, item.vault)];
  }

  function conflict(item) {
    const extra = server.conflictWithoutItem ? {} : { item: { revision: item.revision } };
    return new Refusal(409, 'conflict', 'This item was changed on another device.', extra);
  }

  function updateItem(caller, id, request) {
    const [item, vault] = liveItem(caller, id);
    const { ciphertext, key_version: keyVersion, revision } = body(request);
    if (!isText(ciphertext) || !Number.isInteger(revision)) throw refuse.bad();
    if (revision !== item.revision) throw conflict(item);
    if (keyVersion !== vault.keyVersion) throw refuse.staleKey();
    seq += 1;
    Object.assign(item, {
      ciphertext, keyVersion, revision: item.revision + 1, seq,
      updatedAt: new Date().toISOString(), updatedBy: caller.name,
    });
    return { status: 200, body: { id, revision: item.revision } };
  }

  function deleteItem(caller, id, request) {
    const [item] = liveItem(caller, id);
    const { revision } = body(request);
    if (!Number.isInteger(revision)) throw refuse.bad();
    if (revision !== item.revision) throw conflict(item);
    seq += 1;
    Object.assign(item, {
      deleted: true, ciphertext: '', revision: item.revision + 1, seq,
      updatedAt: new Date().toISOString(), updatedBy: caller.name,
    });
    return { status: 204 };
  }

  function siteIcons(caller, request) {
    const { domains } = body(request);
    if (!Array.isArray(domains) || !domains.every((site) => typeof site === 'string')) throw refuse.bad();
    if (domains.length > MAX_ICON_SITES) throw refuse.bad(`Ask for at most ${MAX_ICON_SITES} sites at a time.`);
    const answer = Object.create(null);
    for (const site of domains) {
      const value = icons.has(site) ? icons.get(site) : null;
      if (value !== PENDING) answer[site] = value;
    }
    return { status: 200, body: { icons: answer } };
  }

  function listDevices(caller, device) {
    const list = [...devices.values()]
      .filter((d) => d.userId === caller.id && !d.revoked)
      .map((d) => ({ key_id: d.keyId, name: d.name, current: d === device, last_seen_at: d.lastSeenAt }));
    return { status: 200, body: { devices: list } };
  }

  function signOutDevice(caller, device, keyId) {
    const target = keyId === 'current'
      ? device
      : [...devices.values()].find((d) => d.keyId === keyId && d.userId === caller.id && !d.revoked);
    if (!target) throw refuse.missing("That device isn't signed in.");
    target.revoked = true;
    return { status: 204 };
  }

  function newDevice(user, name) {
    const device = {
      token: token(32), keyId: `dev-${token(9)}`, userId: user.id, name, revoked: false, lastSeenAt: null,
    };
    devices.set(device.token, device);
    return device;
  }

  async function exchange(request) {
    const { code, verifier, device } = body(request);
    const grant = isText(code) ? codes.get(code) : undefined;
    // Single use: a code is gone after its first attempt, right or wrong.
    if (grant) codes.delete(code);
    if (!grant) throw new Refusal(400, 'bad-code', "That sign-in code isn't valid any more. Sign in again.");
    const challenge = createHash('sha256').update(String(verifier ?? '')).digest('base64url');
    if (!isText(verifier) || challenge !== grant.challenge) {
      throw new Refusal(400, 'bad-verifier', "That sign-in didn't come from this device. Sign in again.");
    }
    const made = newDevice(users.get(grant.userId), isText(device) ? device : 'Device');
    return { status: 200, body: { token: made.token, device: { key_id: made.keyId, name: made.name } } };
  }

  // -------------------------------------------------------------------------------------
  // The account console: the sign-in page and its one request

  async function consoleSession(request) {
    const { email, auth, remembered, signup, challenge, intent, previous } = body(request);
    let user;
    let keysProven = false;
    if (remembered === true) {
      user = consoleUser;
      if (!user) throw new Refusal(401, 'no-session', 'Sign in with your e-mail address and password.');
    } else {
      user = userByEmail(email);
      if (!user && signup === true && isText(email) && isText(auth)) {
        user = addUser({ email: normalEmail(email), auth });
      }
      const expected = user && (user.auth ?? (await accountKeys(user.email, user.password)).auth);
      if (!user || !isText(auth) || auth !== expected) {
        throw new Refusal(401, 'bad-login', "That e-mail address and password don't match.");
      }
      user.auth = expected;
      keysProven = true;
    }
    const reply = { email: user.email };
    if (intent !== 'unlock') {
      if (!isText(challenge)) throw refuse.bad('The sign-in address is missing its challenge.');
      const code = token(24);
      codes.set(code, { userId: user.id, challenge });
      reply.code = code;
    }
    if (keysProven && previous === true && user.previous) {
      reply.previous = b64((await accountKeys(user.previous.email, user.previous.password)).vault);
    }
    return { status: 200, body: reply };
  }

  function signInPage(query) {
    const prompt = query.get('prompt') ?? '';
    const remembered = Boolean(consoleUser) && prompt !== 'login' && prompt !== 'signup';
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8' }, body: linkPage({ remembered, prompt }) };
  }

  // -------------------------------------------------------------------------------------
  // The handler

  const ALLOWED_ORIGIN = /^(tessary-app:\/\/localhost|http:\/\/127\.0\.0\.1(:\d+)?)$/;

  function cors(requestHeaders) {
    const from = requestHeaders.origin;
    if (!from || !ALLOWED_ORIGIN.test(from)) return {};
    return { 'access-control-allow-origin': from, vary: 'Origin' };
  }

  function authorise(requestHeaders) {
    const match = /^Bearer (.+)$/.exec(requestHeaders.authorization ?? '');
    const device = match && devices.get(match[1]);
    if (!device || device.revoked) throw refuse.auth();
    device.lastSeenAt = new Date().toISOString();
    return [users.get(device.userId), device];
  }

  async function route(method, segments, query, requestHeaders, request) {
    const [, id, , subId] = segments;
    const at = (...shape) => shape.length === segments.length
      && shape.every((part, i) => (part === '*' ? segments[i] !== '' : part === segments[i]));

    if (at('link', 'exchange')) return method === 'POST' ? exchange(request) : null;
    const [caller, device] = authorise(requestHeaders);
    if (at('me') && method === 'GET') return { status: 200, body: me(caller) };
    if (at('identity') && method === 'POST') return registerIdentity(caller, request);
    if (at('sync') && method === 'GET') return { status: 200, body: sync(caller, query) };
    if (at('vaults') && method === 'POST') return createVault(caller, request);
    if (at('vaults', '*') && method === 'PATCH') return updateVault(caller, id, request);
    if (at('vaults', '*') && method === 'DELETE') return deleteVault(caller, id);
    if (at('vaults', '*', 'candidates') && method === 'GET') return candidates(caller, id, query);
    if (at('vaults', '*', 'members', '*') && method === 'PUT') return putMember(caller, id, subId, request);
    if (at('vaults', '*', 'members', '*') && method === 'DELETE') return removeMember(caller, id, subId);
    if (at('vaults', '*', 'rotate') && method === 'POST') return rotate(caller, id, request);
    if (at('items') && method === 'POST') return createItem(caller, request);
    if (at('items', '*') && method === 'PUT') return updateItem(caller, id, request);
    if (at('items', '*') && method === 'DELETE') return deleteItem(caller, id, request);
    if (at('icons') && method === 'POST') return siteIcons(caller, request);
    if (at('devices') && method === 'GET') return listDevices(caller, device);
    if (at('devices', '*') && method === 'DELETE') return signOutDevice(caller, device, id);
    return undefined;
  }

  async function handle(method, path, query = '', headers = {}, text = undefined) {
    const requestHeaders = lowerHeaders(headers);
    const params = query instanceof URLSearchParams ? query : new URLSearchParams(query);
    const allow = cors(requestHeaders);
    const answer = (status, payload, extra = {}) => ({
      status, headers: { ...allow, ...extra }, body: payload,
    });

    if (method === 'OPTIONS') {
      return answer(204, undefined, Object.keys(allow).length ? {
        'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE',
        'access-control-allow-headers': 'Accept, Authorization, Content-Type',
        'access-control-max-age': '600',
      } : {});
    }

    let request;
    if (text !== undefined && text !== '') {
      try {
        request = JSON.parse(text);
      } catch {
        return answer(400, { error: 'bad-request', message: 'The request body is not JSON.' });
      }
    }

    try {
      if (path === '/account/link/' && method === 'GET') {
        const page = signInPage(params);
        return answer(page.status, page.body, page.headers);
      }
      if (path === '/account/link/ready' && method === 'POST') return answer(204);
      if (path === '/account/link/session' && method === 'POST') {
        const reply = await consoleSession(request);
        return answer(reply.status, reply.body);
      }
      if (!path.startsWith('/api/v1/')) return answer(404, { error: 'not-found', message: 'Nothing lives here.' });
      let segments;
      try {
        segments = path.slice('/api/v1/'.length).split('/').map(decodeURIComponent);
      } catch {
        return answer(400, { error: 'bad-request', message: 'That address is not well formed.' });
      }
      const reply = await route(method, segments, params, requestHeaders, request);
      if (!reply) return answer(404, { error: 'not-found', message: 'There is no such endpoint.' });
      return answer(reply.status, reply.body);
    } catch (error) {
      if (error instanceof Refusal) return answer(error.status, error.body);
      throw error;
    }
  }

  // -------------------------------------------------------------------------------------
  // Network behaviour shared by both adapters

  function delay(ms) {
    return new Promise((resolve) => { setTimeout(resolve, ms); });
  }

  // Runs one request through the hooks. Answers { offline: true } when nothing answers.
  async function dispatch({ method, pathname, search, headers, text, init = {} }) {
    const route = pathname.startsWith('/api/v1/') ? pathname.slice('/api/v1/'.length) : pathname;
    let parsed = text;
    try { parsed = text ? JSON.parse(text) : undefined; } catch { /* logged as sent */ }
    const entry = {
      method,
      path: pathname,
      route,
      query: search.replace(/^\?/, ''),
      headers: lowerHeaders(headers),
      body: parsed,
      credentials: init.credentials,
      cache: init.cache,
      status: 0,
      response: null,
    };
    server.log.push(entry);
    if (server.offline) return { entry, offline: true };

    server.inFlight += 1;
    server.maxInFlight = Math.max(server.maxInFlight, server.inFlight);
    try {
      if (server.latency > 0) await delay(server.latency);
      if (server.uplink > 0 && text) await delay(text.length / server.uplink);
      for (const gate of [...holds]) {
        if (gate.open || !matches(gate, method, route)) continue;
        await new Promise((resolve) => {
          gate.waiting.push(resolve);
          gate.notify();
        });
      }
      if (server.offline) return { entry, offline: true };
      if (server.fault) {
        const { status = 500, body: faultBody, text: faultText } = server.fault;
        entry.status = status;
        return { entry, reply: { status, headers: cors(entry.headers), body: faultText ?? faultBody ?? { error: 'error', message: '' } } };
      }
      for (const drop of drops) {
        if (!matches(drop, method, route)) continue;
        if (drop.seen === drop.count) {
          drops.splice(drops.indexOf(drop), 1);
          server.offline = true;
          return { entry, offline: true };
        }
        drop.seen += 1;
      }
      for (const rule of rules) {
        if (rule.done || !matches(rule, method, route)) continue;
        rule.seen += 1;
        if (rule.seen < rule.nth) continue;
        rule.done = true;
        if (rule.offline) return { entry, offline: true };
        const failure = {
          status: rule.status ?? 500,
          headers: cors(entry.headers),
          body: rule.text ?? rule.body ?? { error: 'error', message: '' },
        };
        entry.status = failure.status;
        return { entry, reply: failure };
      }
      const loss = losses.find((rule) => matches(rule, method, route) && ++rule.seen === rule.nth);
      if (loss) losses.splice(losses.indexOf(loss), 1);
      const reply = await handle(method, pathname, entry.query, headers, text);
      entry.status = reply.status;
      loss?.done();
      return { entry, reply, lost: loss?.how };
    } finally {
      server.inFlight -= 1;
    }
  }

  function addUser({ email, password = '', name, organization = null, auth }) {
    if (userByEmail(email)) throw new Error(`Fixture user ${email} exists already`);
    const user = {
      id: nextUserId,
      email,
      name: name ?? String(email).split('@')[0],
      // A user made by the sign-up form has proven a password the fixture never saw.
      password: auth ? undefined : password,
      auth: auth ?? null,
      organization: structuredClone(organization),
      identities: [],
      previous: null,
    };
    nextUserId += 1;
    users.set(user.id, user);
    return user;
  }

  function changeCredentials(email, change) {
    const user = mustUser(email);
    user.previous = user.password === undefined ? null : { email: user.email, password: user.password };
    Object.assign(user, change, { auth: null });
  }

  const server = {
    origin,
    handle,
    dispatch,
    log: [],
    inFlight: 0,
    maxInFlight: 0,
    offline: false,
    fault: null,
    latency: 0,
    uplink: null,
    conflictWithoutItem: false,

    async fetch(input, init = {}) {
      const url = new URL(String(input));
      const method = (init.method ?? 'GET').toUpperCase();
      const text = init.body === undefined || init.body === null ? undefined : String(init.body);
      const outcome = url.origin === origin
        ? await dispatch({ method, pathname: url.pathname, search: url.search, headers: init.headers, text, init })
        : { offline: true };
      if (outcome.offline) throw new TypeError('fetch failed');
      if (outcome.lost === 'late') await given(init.signal);
      if (outcome.lost === 'cut' && replyText(outcome.reply.body) === '') throw new TypeError('fetch failed');
      const response = outcome.lost === 'cut' ? cutResponse(outcome.reply) : new FixtureResponse(outcome.reply);
      outcome.entry.response = response;
      return response;
    },

    listen(options) {
      return listen(server, options);
    },

    clearLog() {
      server.log.length = 0;
      server.maxInFlight = server.inFlight;
    },

    failNext({ method, path, nth = 1, status, body: replyBody, text, offline = false } = {}) {
      rules.push({ method, path, nth, status, body: replyBody, text, offline, seen: 0, done: false });
    },

    dropAfter({ method, path, count }) {
      drops.push({ method, path, count, seen: 0 });
    },

    loseAnswer({ method, path, nth = 1, how = 'cut' } = {}) {
      if (how !== 'cut' && how !== 'late') throw new Error(`No such way to lose an answer: ${how}`);
      let done;
      const carried = new Promise((resolve) => { done = resolve; });
      losses.push({ method, path, nth, how, seen: 0, done });
      return { carried };
    },

    hold({ method, path } = {}) {
      const listeners = [];
      const gate = {
        method,
        path,
        open: false,
        waiting: [],
        notify() {
          for (const listener of [...listeners]) listener();
        },
        arrived(count = 1) {
          return new Promise((resolve) => {
            const check = () => {
              if (gate.waiting.length < count) return;
              listeners.splice(listeners.indexOf(check), 1);
              resolve();
            };
            listeners.push(check);
            check();
          });
        },
        release() {
          gate.open = true;
          holds.splice(holds.indexOf(gate), 1);
          for (const resolve of gate.waiting.splice(0)) resolve();
        },
      };
      holds.push(gate);
      return gate;
    },

    addUser,

    signInDevice(email, name = 'Test device') {
      const device = newDevice(mustUser(email), name);
      return { token: device.token, keyId: device.keyId };
    },

    changePassword(email, password) {
      changeCredentials(email, { password });
    },

    changeEmail(email, newEmail) {
      changeCredentials(email, { email: newEmail });
    },

    setOrganization(email, organization) {
      mustUser(email).organization = structuredClone(organization);
    },

    revokeDevice(keyIdOrToken) {
      for (const device of devices.values()) {
        if (device.keyId === keyIdOrToken || device.token === keyIdOrToken) device.revoked = true;
      }
    },

    rememberConsole(email) {
      consoleUser = email == null ? null : mustUser(email);
    },

    markRotation(vaultId, on = true) {
      vaults.get(vaultId).rotationNeeded = on;
    },

    forgeEnvelope(vaultId, email, changes) {
      const member = vaults.get(vaultId).members.get(mustUser(email).id);
      member.envelope = typeof changes === 'function'
        ? changes(structuredClone(member.envelope))
        : { ...member.envelope, ...changes };
    },

    setIcon(site, value) {
      icons.set(site, value);
    },

    user: (email) => userByEmail(email),
    vault: (id) => vaults.get(id) ?? null,
    item: (id) => items.get(id) ?? null,
  };
  return server;
}

/** Rejects as fetch does once `signal` aborts; never settles without one. */
function given(signal) {
  return new Promise((resolve, reject) => {
    const abort = () => reject(new DOMException('The operation was aborted.', 'AbortError'));
    if (signal?.aborted) abort();
    else signal?.addEventListener('abort', abort, { once: true });
  });
}

/** A reply whose status and first half arrive, and then the connection breaks. */
function cutResponse({ status, headers = {}, body }) {
  const bytes = new TextEncoder().encode(replyText(body));
  const half = bytes.subarray(0, Math.floor(bytes.length / 2));
  let sent = false;
  const stream = new ReadableStream({
    pull(controller) {
      if (sent) {
        controller.error(new TypeError('terminated'));
        return;
      }
      sent = true;
      controller.enqueue(half);
    },
  });
  return new Response(stream, { status, headers });
}

// What the fetch adapter resolves with: enough of a Response for the program's client,
// but able to carry a body with 204, and telling whether the body was read.
class FixtureResponse {
  constructor({ status, headers = {}, body }) {
    this.status = status;
    this.ok = status >= 200 && status <= 299;
    this.headers = new Headers(headers);
    this.bodyUsed = false;
    this.payload = replyText(body);
    if (body !== undefined && typeof body !== 'string' && !this.headers.has('content-type')) {
      this.headers.set('content-type', 'application/json');
    }
  }

  async text() {
    if (this.bodyUsed) throw new TypeError('Body is unusable: Body has already been read');
    this.bodyUsed = true;
    return this.payload;
  }

  async json() {
    return JSON.parse(await this.text());
  }
}

