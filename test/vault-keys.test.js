// Key changes that always move on, against the fixture vault server: a removal that asked
// for a new key ends under one whatever cuts it off, an interrupted Start over is finished
// at the next unlock, and the lifetime checks of the session keys and the automatic key
// changes hold.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultServer } from './server/index.js';
import { signInAnswer } from './server/handoff.js';
import { memoryKeyStore } from './server/device.js';
import { Area, MemoryBackend } from '../page/src/lib/store.js';
import { Api } from '../page/src/lib/api.js';
import { IconStore } from '../page/src/lib/icons.js';
import { blankItem } from '../page/src/lib/items.js';
import { unwrapEnvelope, importIdentity } from '../page/src/lib/crypto.js';
import { VaultService } from '../page/src/lib/vault.js';

const PASSWORD = 'correct horse battery staple';
const NEW_PASSWORD = 'second password';
const ORG = { name: 'Acme', can_share: true };

/** A device: its own areas (`backend` on disk, `session` in memory) against `server`. */
async function device(server, { backend = new MemoryBackend(), session = new MemoryBackend(), fetch = server.fetch } = {}) {
  const vault = new VaultService({
    local: new Area(backend), session: new Area(session), keyStore: memoryKeyStore(),
    makeApi: (origin, token) => new Api(origin, token, fetch), icons: new IconStore(),
  });
  await vault.setServer(server.origin);
  vault.backend = backend;
  return vault;
}

/** The sign-in page's answer for `vault`, split as the host hands it over; `previous` left out on request. */
async function answer(server, vault, email, { password = PASSWORD, intent, previous = true } = {}) {
  const address = await vault.beginSignIn({ returnTo: 'app', device: 'Test PC', intent });
  const url = new URL(await signInAnswer(address, { fetch: server.fetch, email, password }));
  return { search: url.search, hash: previous ? url.hash : url.hash.replace(/&?previous=[^&]+/, '') };
}

/** A new account of the organization, signed in and unlocked on a device of its own. */
async function account(server, email, options) {
  server.addUser({ email, password: PASSWORD, organization: ORG });
  const vault = await device(server, options);
  await vault.completeSignIn(await answer(server, vault, email));
  return vault;
}

const login = (title) => ({ ...blankItem('login'), title, login: { ...blankItem('login').login, username: 'u', password: 'p' } });
const titles = async (vault) => (await vault.entries()).map((e) => e.item.title).sort();
const view = async (vault, id) => (await vault.vaults()).find((v) => v.id === id);
const personalOf = async (vault) => (await vault.vaults()).find((v) => v.kind === 'personal');
const outcome = (promise) => promise.then(() => 'done', (error) => error.message);
const held = (gate) => ({ reached: gate.arrived(1), release: () => gate.release() });

async function keptOf(vault) {
  const { identity } = await vault.keys();
  return { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8 };
}

/** The same device after a restart: its disk as it was, an empty session. */
const restarted = (server, vault) => device(server, { backend: vault.backend });

/** Runs `start()` until it waits at `gate`, then `cut()`, then lets it go on; answers how it ended. */
async function cutDuring(start, gate, cut) {
  const running = outcome(start());
  await gate.reached;
  await cut();
  gate.release();
  return running;
}

// -----------------------------------------------------------------------------------------

/**
 * Ann owns "Team" with Bob and Carol as editors and two items in it; Carol's device is
 * synced. Answers the devices, the vault id, and Bob's user id.
 */
async function team(server, tag) {
  const ann = await account(server, `ann@${tag}.example`);
  const bob = await account(server, `bob@${tag}.example`);
  const carol = await account(server, `carol@${tag}.example`);
  const id = await ann.createSharedVault('Team');
  for (const who of ['bob', 'carol']) await ann.addMember(id, (await ann.candidates(id, `${who}@${tag}.`))[0]);
  for (const title of ['wiki', 'chat']) await ann.saveItem({ vault: id, item: login(title) });
  await Promise.all([bob.sync(), carol.sync()]);
  const bobId = server.user(`bob@${tag}.example`).id;
  return { ann, bob, carol, id, bobId };
}

/**
 * The vault is at key version `version`, every item of it at that version; Ann and Carol
 * read every item, Bob no longer lists the vault, and of the stored envelopes of the new
 * key none is for Bob and Bob's identity opens none of them.
 */
async function movedOn(server, { ann, bob, carol, id, bobId, tag }, version, items) {
  const stored = server.vault(id);
  assert.equal(stored.keyVersion, version);
  assert.deepEqual([...stored.members.keys()].sort(), [server.user(`ann@${tag}.example`).id, server.user(`carol@${tag}.example`).id].sort());
  for (const entry of (await ann.entries()).filter((e) => e.vault === id)) {
    assert.equal(server.item(entry.id).keyVersion, version);
  }
  await carol.sync();
  assert.deepEqual(await titles(ann), items);
  assert.deepEqual(await titles(carol), items);
  await bob.sync();
  assert.equal(await view(bob, id), undefined);
  const bobKeys = await importIdentity((await bob.keys()).identity.pkcs8);
  for (const member of stored.members.values()) {
    assert.notEqual(member.envelope.recipient, String(bobId));
    await assert.rejects(unwrapEnvelope({
      envelope: member.envelope, vaultId: id, me: bobId, myEcdh: bobKeys.ecdh, wrapperSign: (await ann.keys()).identity.sign,
    }));
  }
}

describe('a removal always ends under a new key', () => {
  test('cut by a lock, by a change of the items, by a sign-out elsewhere, by a failing server: finished, nothing sealed under the old key', async (ctx) => {
    ctx.mock.method(console, 'warn', () => {});
    const server = createVaultServer();
    const rows = [
      ['a lock while the removal is on its way, then a restart', async (t) => {
        const kept = await keptOf(t.ann);
        const gate = held(server.hold({ method: 'DELETE', path: `vaults/${t.id}/members/${t.bobId}` }));
        assert.equal(await cutDuring(() => t.ann.removeMember(t.id, t.bobId), gate, () => t.ann.lock()), 'Tessary is locked.');
        assert.equal(server.vault(t.id).keyVersion, 1);
        t.ann = await restarted(server, t.ann);
        await t.ann.unlockWithIdentity(kept);
      }],
      ['another member adds an item while the key change is on its way', async (t) => {
        const gate = held(server.hold({ method: 'POST', path: `vaults/${t.id}/rotate` }));
        const save = () => t.carol.saveItem({ vault: t.id, item: login('added') });
        assert.equal(await cutDuring(() => t.ann.removeMember(t.id, t.bobId), gate, save), 'done');
        return ['added', 'chat', 'wiki'];
      }],
      ['this device signed out elsewhere while the key change is on its way', async (t) => {
        const gate = held(server.hold({ method: 'POST', path: `vaults/${t.id}/rotate` }));
        const revoke = async () => server.revokeDevice((await t.ann.local.get('device')).token);
        assert.equal(await cutDuring(() => t.ann.removeMember(t.id, t.bobId), gate, revoke),
          'This device was signed out of Tessary. Sign in again.');
        await t.ann.completeSignIn(await answer(server, t.ann, `ann@${t.tag}.example`));
      }],
      ['the removal\'s answer cut off, then the next sync', async (t) => {
        server.loseAnswer({ method: 'DELETE', path: `vaults/${t.id}/members/${t.bobId}` });
        assert.notEqual(await outcome(t.ann.removeMember(t.id, t.bobId)), 'done');
        await t.ann.sync();
      }],
      ['a server that fails the key change, then a Save into the vault', async (t) => {
        server.failNext({ method: 'POST', path: `vaults/${t.id}/rotate`, status: 503 });
        assert.equal(await outcome(t.ann.removeMember(t.id, t.bobId)),
          `Removed bob@${t.tag}.example. The move of this vault to a new key is still to come: Tessary tries it again at every sync.`);
        // The page draws the members as the server has them, and says the change is owed.
        const seen = await view(t.ann, t.id);
        assert.deepEqual([seen.members.length, seen.keyChangeOwed], [2, true]);
        assert.equal(server.vault(t.id).keyVersion, 1);
        // Saved before any sync: the key change comes first.
        const saved = await t.ann.saveItem({ vault: t.id, item: login('after') });
        assert.equal(server.item(saved).keyVersion, 2);
        assert.equal((await view(t.ann, t.id)).keyChangeOwed, false);
        return ['after', 'chat', 'wiki'];
      }],
    ];
    for (const [i, [name, cut]] of rows.entries()) {
      const tag = `rm${i}`;
      const t = { ...(await team(server, tag)), tag };
      const items = (await cut(t)) ?? ['chat', 'wiki'];
      assert.equal(server.vault(t.id).keyVersion, 2, name);
      // What this device saves next is sealed under the new key.
      const next = await t.ann.saveItem({ vault: t.id, item: login('next') });
      assert.equal(server.item(next).keyVersion, 2, name);
      await movedOn(server, t, 2, [...items, 'next'].sort());
      assert.equal((await view(t.ann, t.id)).keyChangeOwed, false, name);
    }
  });

  test('a key change owed is remembered across a sign-out, and one that keeps being refused is reported', async (ctx) => {
    const warn = ctx.mock.method(console, 'warn', () => {});
    const server = createVaultServer();
    const t = await team(server, 'owe');
    const refusal = { error: 'rotation-mismatch', message: 'The items of this vault have changed. Sync and try again.' };
    for (let n = 0; n < 3; n++) server.failNext({ method: 'POST', path: `vaults/${t.id}/rotate`, status: 409, body: refusal });
    assert.match(await outcome(t.ann.removeMember(t.id, t.bobId)), /^Removed bob@owe\.example\. /);
    assert.equal(server.vault(t.id).keyVersion, 1);
    server.failNext({ method: 'POST', path: `vaults/${t.id}/rotate`, status: 503 });
    await t.ann.signOut();
    await t.ann.completeSignIn(await answer(server, t.ann, 'ann@owe.example'));
    // The sign-in's own sync failed the key change once more; the next one makes it.
    assert.equal(server.vault(t.id).keyVersion, 1);
    assert.equal(warn.mock.calls.at(-1).arguments[0], `Tessary: the key of vault ${t.id} wasn't changed yet:`);
    assert.equal((await view(t.ann, t.id)).keyChangeOwed, true);
    await t.ann.sync();
    assert.equal(server.vault(t.id).keyVersion, 2);
    assert.equal((await view(t.ann, t.id)).keyChangeOwed, false);
    // A removal the server refuses removed nobody: nothing is owed.
    await assert.rejects(t.ann.removeMember(t.id, t.bobId), { message: "That person isn't a member of this vault." });
    assert.equal((await view(t.ann, t.id)).keyChangeOwed, false);
  });
});

describe('an interrupted Start over is finished at the next unlock', () => {
  /**
   * Jo keeps one item in Personal and is a member of Ida's "Team"; Jo's password changed
   * elsewhere and the unlock with the new one asks for the previous one.
   */
  async function asked(server, tag) {
    const ida = await account(server, `ida@${tag}.example`);
    const jo = await account(server, `jo@${tag}.example`);
    const personal = (await personalOf(jo)).id;
    await jo.saveItem({ vault: personal, item: login('forum') });
    const team = await ida.createSharedVault('Team');
    await ida.addMember(team, (await ida.candidates(team, `jo@${tag}.`))[0]);
    server.changePassword(`jo@${tag}.example`, NEW_PASSWORD);
    await jo.lock();
    const bare = await answer(server, jo, `jo@${tag}.example`, { password: NEW_PASSWORD, intent: 'unlock', previous: false });
    await assert.rejects(jo.completeSignIn(bare), { code: 'needs-previous' });
    return { jo, personal, team };
  }

  /** Unlocks with the new password, or Starts over once more where the question is still open. */
  async function goOn(server, jo, email) {
    if ((await jo.status()).needsPrevious) await jo.startOver();
    else await jo.completeSignIn(await answer(server, jo, email, { password: NEW_PASSWORD, intent: 'unlock', previous: false }));
  }

  test('a lock and a failed request at each step: Personal opens and takes a new item, shared vaults wait for a re-share', async () => {
    const server = createVaultServer();
    const steps = [
      ['registering the new identity', () => ({ method: 'POST', path: 'identity' })],
      ['the first sync', () => ({ method: 'GET', path: 'sync' })],
      ['giving up the old personal vault', (personal) => ({ method: 'DELETE', path: `vaults/${personal}` })],
      ['making the new personal vault', () => ({ method: 'POST', path: 'vaults' })],
    ];
    let n = 0;
    for (const [step, request] of steps) {
      for (const cut of ['lock', 'failure']) {
        const tag = `so${n++}`;
        const email = `jo@${tag}.example`;
        const { jo, personal, team } = await asked(server, tag);
        const name = `${cut} while ${step}`;
        if (cut === 'lock') {
          await cutDuring(() => jo.startOver(), held(server.hold(request(personal))), () => jo.lock());
        } else {
          server.failNext({ ...request(personal), status: 500 });
          assert.notEqual(await outcome(jo.startOver()), 'done', name);
        }
        await goOn(server, jo, email);
        const mine = await personalOf(jo);
        assert.equal(mine.open, true, name);
        await jo.saveItem({ vault: mine.id, item: login('new') });
        assert.deepEqual(await titles(jo), ['new'], name);
        const waiting = await view(jo, team);
        assert.equal(waiting.open, false, name);
        assert.equal(waiting.members.find((m) => m.user.email === email).needs_reshare, true, name);
        assert.deepEqual([(await jo.status()).locked, (await jo.status()).needsPrevious], [false, false], name);
        assert.equal(server.vault(personal), null, name);
      }
    }
  });

  test('a personal vault the identity still opens is never given up: the previous-password route cut by a lock', async () => {
    const server = createVaultServer();
    const { jo, personal, team } = await asked(server, 'keep');
    await cutDuring(() => jo.providePreviousPassword(PASSWORD), held(server.hold({ method: 'POST', path: 'identity' })), () => jo.lock());
    await goOn(server, jo, 'jo@keep.example');
    assert.equal((await personalOf(jo)).id, personal);
    assert.deepEqual(await titles(jo), ['forum']);
    assert.equal((await view(jo, team)).open, true);
  });
});

describe('a lock in the middle of the keys moving on', () => {
  // A session area whose next write of `keys` waits, once it is made, until released.
  class HeldKeys extends MemoryBackend {
    holdNextWrite() {
      let arrived;
      const reached = new Promise((resolve) => { arrived = resolve; });
      let release;
      const opened = new Promise((resolve) => { release = resolve; });
      this.gate = { arrived, opened };
      return { reached, release };
    }

    async set(values) {
      const gate = Object.hasOwn(values, 'keys') ? this.gate : null;
      const done = await super.set(values);
      if (gate) {
        this.gate = null;
        gate.arrived();
        await gate.opened;
      }
      return done;
    }
  }

  test('a lock while an unlock stores the session keys: the unlock is refused, asks the server nothing more and leaves nothing open', async () => {
    const server = createVaultServer();
    const session = new HeldKeys();
    const vault = await account(server, 'kim@held.example', { session });
    const kept = await keptOf(vault);
    await vault.lock();
    let atLock;
    const result = await cutDuring(() => vault.unlockWithIdentity(kept), session.holdNextWrite(), async () => {
      await vault.lock();
      atLock = server.log.length;
    });
    assert.equal(result, 'Tessary is locked.');
    // Nothing of the unlock goes on after the lock: no sync, no vault made.
    assert.deepEqual(server.log.slice(atLock).map((e) => `${e.method} ${e.route}`), []);
    assert.deepEqual([await vault.session.get('keys'), await vault.session.get('activity')], [null, null]);
    assert.equal((await vault.status()).locked, true);
    await assert.rejects(vault.keys(), { code: 'locked' });
  });

  test('a lock during an automatic key change: the run stops there, asking the server nothing more', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@run.example');
    const vaults = [await ann.createSharedVault('One'), await ann.createSharedVault('Two')];
    for (const id of vaults) server.markRotation(id);
    const gate = server.hold({ method: 'POST', path: /\/rotate$/ });
    const syncing = outcome(ann.sync());
    await gate.arrived(1);
    await ann.lock();
    const atLock = server.log.length;
    gate.release();
    assert.equal(await syncing, 'done');
    // The change on its way finishes, with the sync that ends it; the other vault waits.
    assert.deepEqual(server.log.slice(atLock).map((e) => `${e.method} ${e.route}`), ['GET sync']);
    assert.deepEqual(vaults.map((id) => server.vault(id).keyVersion), [2, 1]);
  });
});

// -----------------------------------------------------------------------------------------

/** A fetch of `server` whose next request of one kind can be made to wait before it is sent. */
function pausingFetch(server) {
  let gate = null;
  const fetch = async (url, init = {}) => {
    if (gate && new URL(url).pathname === `/api/v1/${gate.path}` && (init.method ?? 'GET') === gate.method) {
      const { arrived, opened } = gate;
      gate = null;
      arrived();
      await opened;
    }
    return server.fetch(url, init);
  };
  const pauseNext = (method, path) => {
    let arrived;
    let release;
    const reached = new Promise((resolve) => { arrived = resolve; });
    const opened = new Promise((resolve) => { release = resolve; });
    gate = { method, path, arrived, opened };
    return { reached, release };
  };
  return { fetch, pauseNext };
}

/** One more device of the account of `email`, signed in and unlocked. */
async function another(server, email, options, password = PASSWORD) {
  const vault = await device(server, options);
  await vault.completeSignIn(await answer(server, vault, email, { password }));
  return vault;
}

/** Pat keeps "forum" in Personal and "wiki" in the shared vault "Team", on device A and device B. */
async function twoDevices(server, tag, options) {
  const email = `pat@${tag}.example`;
  const a = await account(server, email);
  await a.saveItem({ vault: (await personalOf(a)).id, item: login('forum') });
  const team = await a.createSharedVault('Team');
  await a.saveItem({ vault: team, item: login('wiki') });
  const b = await another(server, email, options);
  return { email, a, b, team, personal: (await personalOf(a)).id };
}

/** The sign-in page's answer to an unlock with the new password, the previous key handed over or not. */
const unlockAnswer = (server, vault, email, previous = true) => answer(server, vault, email, { password: NEW_PASSWORD, intent: 'unlock', previous });

describe('a password changed elsewhere: the keys move to the new identity once, whoever moves them', () => {
  test('two devices moving the keys at once: the second takes the account as the first left it', async () => {
    const server = createVaultServer();
    // B has read the account (identity 1); A moves everything before B reads the vaults,
    // or before B's registration of the new identity reaches the server.
    const rows = [['GET', 'sync'], ['POST', 'identity']];
    for (const [i, [method, path]] of rows.entries()) {
      const pausing = pausingFetch(server);
      const { email, a, b, team, personal } = await twoDevices(server, `two${i}`, { fetch: pausing.fetch });
      server.changePassword(email, NEW_PASSWORD);
      await a.lock();
      await b.lock();
      const bAnswer = await unlockAnswer(server, b, email);
      const cut = pausing.pauseNext(method, path);
      const result = outcome(b.completeSignIn(bAnswer));
      await cut.reached;
      await a.completeSignIn(await unlockAnswer(server, a, email));
      cut.release();
      assert.equal(await result, 'done', path);
      assert.equal(server.user(email).identities.length, 2, 'one new identity, the one A registered');
      for (const vault of [a, b, await another(server, email, {}, NEW_PASSWORD)]) {
        await vault.sync();
        assert.deepEqual(await titles(vault), ['forum', 'wiki'], path);
        assert.deepEqual([(await view(vault, personal)).open, (await view(vault, team)).open], [true, true], path);
      }
    }
  });

  test('a device unlocked before the move locks at its next sync and seals nothing more to the old identity', async () => {
    const server = createVaultServer();
    const { email, a, b } = await twoDevices(server, 'late');
    server.changePassword(email, NEW_PASSWORD);
    await a.lock();
    await a.completeSignIn(await unlockAnswer(server, a, email));
    await b.sync();
    assert.deepEqual([(await b.status()).locked, (await b.status()).passwordChanged], [true, true]);
    await assert.rejects(b.createSharedVault('Later'), { code: 'locked' });
    await b.completeSignIn(await unlockAnswer(server, b, email, false));
    assert.equal((await b.status()).passwordChanged, undefined);
    const later = await b.createSharedVault('Later');
    await b.saveItem({ vault: later, item: login('new') });
    await b.lock();
    await b.completeSignIn(await unlockAnswer(server, b, email, false));
    for (const vault of [a, b]) {
      await vault.sync();
      assert.equal((await view(vault, later)).open, true);
      assert.deepEqual(await titles(vault), ['forum', 'new', 'wiki']);
    }
  });

  test('the previous password asked after the keys moved: the right one unlocks, Start over keeps the moved vault', async () => {
    const server = createVaultServer();
    const rows = [
      ['another device moved the keys', 'previous'],
      ['another device moved the keys', 'start over'],
      ['this device\'s move went through, its answer cut', 'previous'],
      ['this device\'s move went through, its answer cut', 'start over'],
    ];
    for (const [i, [how, then]] of rows.entries()) {
      const name = `${how}, then ${then}`;
      const { email, a, b, personal } = await twoDevices(server, `prev${i}`);
      server.changePassword(email, NEW_PASSWORD);
      await b.lock();
      await assert.rejects(b.completeSignIn(await unlockAnswer(server, b, email, false)), { code: 'needs-previous' });
      if (how.startsWith('another')) {
        await a.lock();
        await a.completeSignIn(await unlockAnswer(server, a, email));
      } else {
        server.loseAnswer({ method: 'POST', path: 'identity', how: 'cut' });
        assert.notEqual(await outcome(b.providePreviousPassword(PASSWORD)), 'done', name);
        assert.equal((await b.status()).needsPrevious, true, name);
      }
      assert.equal(await outcome(then === 'previous' ? b.providePreviousPassword(PASSWORD) : b.startOver()), 'done', name);
      assert.deepEqual([(await b.status()).locked, (await b.status()).needsPrevious], [false, false], name);
      assert.equal((await personalOf(b)).id, personal, name);
      assert.deepEqual(await titles(b), ['forum', 'wiki'], name);
      assert.equal(server.user(email).identities.length, 2, name);
    }
  });

  test('"Share again" after the member started over once more: sealed to the identity the member holds now', async () => {
    const server = createVaultServer();
    const ida = await account(server, 'ida@again.example');
    const jo = await account(server, 'jo@again.example');
    const team = await ida.createSharedVault('Team');
    await ida.saveItem({ vault: team, item: login('wiki') });
    await ida.addMember(team, (await ida.candidates(team, 'jo@again.'))[0]);
    const startOver = async (password) => {
      server.changePassword('jo@again.example', password);
      await jo.lock();
      const bare = await answer(server, jo, 'jo@again.example', { password, intent: 'unlock', previous: false });
      await assert.rejects(jo.completeSignIn(bare), { code: 'needs-previous' });
      await jo.startOver();
    };
    await startOver(NEW_PASSWORD);
    await ida.sync();
    const stale = (await view(ida, team)).members.find((m) => m.user.email === 'jo@again.example');
    assert.equal(stale.needs_reshare, true);
    await startOver('third password');
    await ida.reshare(team, stale);
    await jo.sync();
    assert.equal((await view(jo, team)).open, true);
    assert.deepEqual(await titles(jo), ['wiki']);

    // Started over once more while the envelope is on its way: refused, then shared for real.
    await startOver('fourth password');
    const gate = held(server.hold({ method: 'PUT', path: /\/members\// }));
    const result = await cutDuring(() => ida.reshare(team, stale), gate, () => startOver('fifth password'));
    assert.equal(result, 'jo@again.example changed their keys again meanwhile. Share again to try once more.');
    await ida.reshare(team, stale);
    await jo.sync();
    assert.equal((await view(jo, team)).open, true);
  });
});
