// The vault service end to end against the fixture vault server: sign-in and unlocking,
// lock and sign-out, sync, items, import, sharing, rotation and devices.
//
// Password derivations cost 600,000 PBKDF2 rounds each, so devices sign in through the
// handoff (whose writer remembers each e-mail and password pair) and only the tests about
// passwords type one.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultServer, PENDING } from './server/index.js';
import { accountKeys } from './server/handoff.js';
import { memoryKeyStore } from './server/device.js';
import { Area, MemoryBackend } from '../page/src/lib/store.js';
import { Api, ApiError } from '../page/src/lib/api.js';
import { IconStore } from '../page/src/lib/icons.js';
import { blankItem, displayTitle, hasTotp, normalize, search, sortEntries, subtitle } from '../page/src/lib/items.js';
import { duplicateKey, loginFieldNames, reconcileFields } from '../page/src/lib/importers.js';
import { deriveIdentity, itemAad, newVaultKey, random, seal, wrapEnvelope } from '../page/src/lib/crypto.js';
import { VaultService, VaultError, DEFAULT_SERVER } from '../page/src/lib/vault.js';
import {
  PASSWORD, FullDiskBackend, newDevice, answerFor, signIn, account, anotherDevice, login, storedItemCount, requests,
  LOSSES, LOST, lossyDevice, lossyTeam, editorSave, seen, personalId, titles,
} from './vault-kit.js';

// A backend whose next read (`get`) or write (`set`) of one key can be held, before it is
// made or, with `after`, once it is made and before its caller hears of it: to land a lock
// or a sign-out in the middle of a method.
class GatedBackend extends MemoryBackend {
  holdNext(key, { op = 'get', after = false } = {}) {
    let release;
    let arrived;
    const reached = new Promise((resolve) => { arrived = resolve; });
    const opened = new Promise((resolve) => { release = resolve; });
    this.gate = { key, op, after, arrived, opened };
    return { reached, release };
  }

  async pass(op, key, work) {
    const gate = this.gate;
    if (gate?.key !== key || gate.op !== op) return work();
    this.gate = null;
    if (!gate.after) {
      gate.arrived();
      await gate.opened;
      return work();
    }
    const result = await work();
    gate.arrived();
    await gate.opened;
    return result;
  }

  async get(key) {
    return this.pass('get', key, () => super.get(key));
  }

  async set(values) {
    return this.pass('set', Object.keys(values)[0], () => super.set(values));
  }
}


// -----------------------------------------------------------------------------------------

describe('server address, status and settings', () => {
  test('status with nothing stored', async () => {
    const vault = new VaultService({
      local: new Area(new MemoryBackend()), session: new Area(new MemoryBackend()), keyStore: memoryKeyStore(),
    });
    assert.deepEqual(await vault.status(), {
      signedIn: false, locked: true, needsPrevious: false, email: '', name: '', organization: null, server: DEFAULT_SERVER,
    });
  });

  test('setServer accepts only a bare origin, and never while signed in elsewhere', async () => {
    const server = createVaultServer();
    const vault = await newDevice(server);
    const accepted = [
      ['https://vault.example.com///', 'https://vault.example.com'],
      ['  https://vault.example.com:8443 ', 'https://vault.example.com:8443'],
      ['http://localhost:8080', 'http://localhost:8080'],
      ['http://127.0.0.1', 'http://127.0.0.1'],
    ];
    for (const [given, stored] of accepted) {
      await vault.setServer(given);
      assert.equal(await vault.server(), stored, given);
    }
    const refused = [
      '', 'vault.example.com', 'HTTPS://vault.example.com', 'https://vault.example.com/api',
      'http://vault.example.com', 'http://localhost.evil.com', 'https://user:pw@vault.example.com',
      'https://evil.com@vault.example.com', 'https://vault.example.com?x=1', 'https://vault.example.com#x',
      'https://vault.example.com\\evil', 'https://vault.example.com?', 'https://bad host',
    ];
    for (const given of refused) {
      await assert.rejects(vault.setServer(given), {
        code: 'bad-server', message: `Enter the server's address, like ${DEFAULT_SERVER}. Plain http is accepted only on this computer (127.0.0.1).`,
      }, given);
    }
    assert.equal(await vault.server(), 'http://127.0.0.1');

    // Signed in: the token belongs to this origin only.
    await vault.setServer(server.origin);
    await vault.local.set('config', { server: server.origin, other: 1 });
    server.addUser({ email: 'sam@example.com', password: PASSWORD });
    await signIn(vault, server, 'sam@example.com');
    await assert.rejects(vault.setServer('https://elsewhere.example'), { code: 'signed-in' });
    await vault.setServer(`${server.origin}/`);
    assert.deepEqual(await vault.local.get('config'), { server: server.origin, other: 1 });
  });

  test('updateSettings merges, stores the whole object and empties the icon cache when icons go off', async () => {
    const vault = await newDevice(createVaultServer());
    await vault.icons.putMany({ 'example.com': { icon: null, at: Date.now() } });
    await vault.local.set('deviceUnlock', { sealed: 'x' });
    const merged = await vault.updateSettings({ siteIcons: false, deviceUnlock: false, extra: 'kept' });
    assert.equal(merged.autoLockMinutes, 30);
    assert.equal(merged.siteIcons, false);
    assert.equal(merged.extra, 'kept');
    assert.deepEqual(await vault.local.get('settings'), merged);
    assert.equal((await vault.icons.getMany(['example.com'])).size, 0);
    assert.equal(await vault.local.get('deviceUnlock'), null);
    merged.neverSave.push('changed.example');
    assert.deepEqual((await vault.settings()).neverSave, []);
  });
});

describe('signing in', () => {
  test('a first sign-in registers the identity, stores the device and makes the personal vault', async () => {
    const server = createVaultServer();
    server.addUser({ email: 'ann@example.com', password: PASSWORD, name: 'Ann' });
    const vault = await newDevice(server);
    const address = new URL(await vault.beginSignIn({ returnTo: 'app', device: 'Test PC' }));
    assert.equal(`${address.origin}${address.pathname}`, `${server.origin}/account/link/`);
    assert.deepEqual([...address.searchParams.keys()], ['challenge', 'state', 'device', 'return', 'vault_pk', 'previous']);
    assert.equal(address.searchParams.get('previous'), '1');
    assert.equal(address.searchParams.get('state').length, 32);

    const done = await vault.completeSignIn(await answerFor(server, String(address), { email: 'Ann@Example.com', password: PASSWORD }));
    assert.deepEqual(done, { done: true });
    const [exchange] = requests(server, 'POST', 'link/exchange');
    assert.equal(exchange.headers.authorization, undefined);
    assert.equal(exchange.body.device, 'Test PC');

    const status = await vault.status();
    assert.deepEqual({ ...status, server: undefined }, {
      signedIn: true, locked: false, needsPrevious: false, email: 'ann@example.com', name: 'Ann',
      organization: null, server: undefined,
    });
    const user = server.user('ann@example.com');
    assert.equal(user.identities.length, 1);
    assert.deepEqual(await vault.local.get('identity'), user.identities[0]);
    const views = await vault.vaults();
    assert.equal(views.length, 1);
    assert.deepEqual({ kind: views[0].kind, name: views[0].name, open: views[0].open, role: views[0].role },
      { kind: 'personal', name: 'Personal', open: true, role: 'owner' });
    assert.equal(await vault.keyStore.get('handoff'), null);
    assert.equal(await vault.session.get('pending'), null);
  });

  test('bad answers: another state, a replay, a missing code, a restart', async () => {
    const server = createVaultServer();
    server.addUser({ email: 'bo@example.com', password: PASSWORD });
    const keyStore = memoryKeyStore();
    const vault = await newDevice(server, { keyStore });
    const badState = { code: 'bad-state', message: 'That sign-in has expired. Start again from Tessary.' };

    // Another state is refused and removes nothing: the real answer still completes.
    const address = await vault.beginSignIn({ returnTo: 'app', device: 'Test PC' });
    const answer = await answerFor(server, address, { email: 'bo@example.com', password: PASSWORD });
    await assert.rejects(vault.completeSignIn({ ...answer, search: answer.search.replace(/state=[^&]+/, 'state=other') }), badState);
    await assert.rejects(vault.completeSignIn({ ...answer, search: answer.search.replace(/state=[^&]+&?/, '') }), badState);
    assert.deepEqual(await vault.completeSignIn(answer), { done: true });
    await assert.rejects(vault.completeSignIn(answer), badState);

    // A missing code uses the answer up.
    await vault.lock();
    const second = await answerFor(server, await vault.beginSignIn({}), { email: 'bo@example.com', password: PASSWORD });
    const noCode = { ...second, search: second.search.replace(/&?code=[^&]+/, '') };
    await assert.rejects(vault.completeSignIn(noCode), { code: 'no-code', message: "Signing in didn't finish. Try again." });
    await assert.rejects(vault.completeSignIn(second), badState);

    // After a restart the pending sign-in is gone, though the handoff key is still on disk.
    const third = await answerFor(server, await vault.beginSignIn({}), { email: 'bo@example.com', password: PASSWORD });
    const restarted = await newDevice(server, { backend: vault.backend, keyStore });
    assert.ok(await keyStore.get('handoff'));
    await assert.rejects(restarted.completeSignIn(third), badState);
  });

  test('an answer without the key is retried once as an unlock that forces the form, then refused', async () => {
    const server = createVaultServer();
    server.addUser({ email: 'cy@example.com', password: PASSWORD });
    server.rememberConsole('cy@example.com');
    const vault = await newDevice(server);

    const first = await vault.beginSignIn({ returnTo: 'app', device: 'Test PC' });
    const { retry } = await vault.completeSignIn(await answerFor(server, first, { remembered: true }));
    const again = new URL(retry);
    assert.equal(again.searchParams.get('intent'), 'unlock');
    assert.equal(again.searchParams.get('prompt'), 'login');
    assert.equal(again.searchParams.get('device'), 'Test PC');
    assert.equal((await vault.status()).signedIn, true);
    assert.equal((await vault.status()).email, 'cy@example.com');
    assert.equal(await vault.keyStore.get('handoff') !== null, true);

    // The form answered with the password unlocks.
    assert.deepEqual(await vault.completeSignIn(await answerFor(server, retry, { email: 'cy@example.com', password: PASSWORD })), { done: true });
    assert.equal((await vault.status()).locked, false);

    // A retry that brings no key either is the end of it.
    await vault.lock();
    const unlock = await vault.beginSignIn({ intent: 'unlock', returnTo: 'app', device: 'Test PC' });
    const { retry: second } = await vault.completeSignIn(await answerFor(server, unlock, { remembered: true }));
    await assert.rejects(vault.completeSignIn(await answerFor(server, second, { remembered: true })), {
      code: 'no-key', message: "Elvane didn't hand over your keys. Unlock with your Elvane password instead.",
    });
    assert.equal(await vault.keyStore.get('handoff'), null);
    assert.equal((await vault.status()).locked, true);
  });

  test('an unlock through the sign-in page for another account is refused after one refresh', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'di@example.com');
    server.addUser({ email: 'eve@example.com', password: PASSWORD });
    await vault.lock();
    server.clearLog();
    const address = await vault.beginSignIn({ intent: 'unlock', returnTo: 'app', device: 'Test PC' });
    await assert.rejects(vault.completeSignIn(await answerFor(server, address, { email: 'eve@example.com', password: PASSWORD })), {
      code: 'wrong-account',
      message: 'You signed in to Elvane as eve@example.com, but this extension belongs to di@example.com.',
    });
    assert.equal(requests(server, 'GET', 'me').length, 1);
    assert.equal((await vault.status()).locked, true);
  });
});

describe('unlocking', () => {
  test('with the password: online, wrong, offline, and with no identity anywhere', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'fay@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('mail') });

    await vault.lock();
    await vault.unlockWithPassword(PASSWORD);
    assert.deepEqual(await titles(vault), ['mail']);

    await vault.lock();
    await assert.rejects(vault.unlockWithPassword('not it'), {
      code: 'wrong-password', message: "That isn't your Elvane password. If you changed it recently, use Unlock with Elvane.",
    });
    assert.equal((await vault.status()).locked, true);

    // Offline: the stored identity and the cached vault records are enough; nothing is made.
    server.offline = true;
    server.clearLog();
    await vault.unlockWithPassword(PASSWORD);
    assert.deepEqual(await titles(vault), ['mail']);
    assert.ok(server.log.every((e) => e.route === 'me'), 'only the refreshes were tried');
    server.offline = false;

    // Neither the server nor this device knows an identity: the first unlock is the sign-in page's.
    server.addUser({ email: 'gus@example.com', password: PASSWORD });
    const fresh = await newDevice(server);
    await assert.rejects(fresh.unlockWithPassword(PASSWORD), { code: 'signed-out', message: 'Sign in first.' });
    await fresh.local.set('device', { token: server.signInDevice('gus@example.com').token });
    await fresh.refreshAccount();
    await assert.rejects(fresh.unlockWithPassword('anything'), { code: 'needs-elvane' });
  });

  test('after an e-mail change the former address moves the vault keys to the new identity', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'hal@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('bank') });
    await vault.lock();
    server.changeEmail('hal@example.com', 'hal@new.example');
    await vault.unlockWithPassword(PASSWORD);
    assert.deepEqual((await vault.local.get('account')).formerEmails, ['hal@example.com']);
    assert.equal((await vault.keys()).identity.version, 2);
    assert.deepEqual(await titles(vault), ['bank']);
  });

  test('a password change: the handed-over previous key, the previous password, and starting over', async () => {
    const server = createVaultServer();
    const owner = await account(server, 'ida@example.com');
    const vault = await account(server, 'jo@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('forum') });
    const shared = await owner.createSharedVault('Team');
    await owner.addMember(shared, (await owner.candidates(shared, 'jo@'))[0]);
    await vault.sync();
    assert.equal((await vault.vaults()).find((v) => v.id === shared).open, true);

    // With `previous` in the answer the keys move at once.
    server.changePassword('jo@example.com', 'second password');
    await vault.lock();
    const unlock = () => vault.beginSignIn({ intent: 'unlock', returnTo: 'app', device: 'Test PC' });
    const withPrevious = await answerFor(server, await unlock(), { email: 'jo@example.com', password: 'second password' });
    assert.match(withPrevious.hash, /previous=/);
    await vault.completeSignIn(withPrevious);
    assert.equal((await vault.keys()).identity.version, 2);
    assert.deepEqual(await titles(vault), ['forum']);
    assert.equal((await vault.vaults()).find((v) => v.id === shared).open, true);

    // Without it the previous password is asked for; a wrong one keeps the question open.
    server.changePassword('jo@example.com', 'third password');
    await vault.lock();
    const answer = await answerFor(server, await unlock(), { email: 'jo@example.com', password: 'third password' });
    const bare = { ...answer, hash: answer.hash.replace(/&?previous=[^&]+/, '') };
    await assert.rejects(vault.completeSignIn(bare), { code: 'needs-previous' });
    assert.equal((await vault.status()).needsPrevious, true);
    await assert.rejects(vault.providePreviousPassword('not it'), {
      code: 'wrong-password', message: "That isn't your previous Elvane password.",
    });
    assert.equal((await vault.status()).needsPrevious, true);
    await vault.providePreviousPassword('second password');
    assert.deepEqual({ ...(await vault.status()), server: undefined, organization: undefined, name: undefined },
      { signedIn: true, locked: false, needsPrevious: false, email: 'jo@example.com', server: undefined, organization: undefined, name: undefined });
    assert.equal((await vault.keys()).identity.version, 3);
    assert.deepEqual(await titles(vault), ['forum']);
    await assert.rejects(vault.providePreviousPassword('x'), { code: 'nothing-pending', message: "There's nothing to move." });

    // Starting over gives the old identity up: a new personal vault, the shared one waits.
    server.changePassword('jo@example.com', 'fourth password');
    await vault.lock();
    const lost = await answerFor(server, await unlock(), { email: 'jo@example.com', password: 'fourth password' });
    await assert.rejects(vault.completeSignIn({ ...lost, hash: lost.hash.replace(/&?previous=[^&]+/, '') }), { code: 'needs-previous' });
    await vault.startOver();
    assert.equal((await vault.status()).locked, false);
    assert.equal((await vault.keys()).identity.version, 4);
    assert.deepEqual(await titles(vault), []);
    const views = await vault.vaults();
    assert.equal(views.find((v) => v.kind === 'personal').open, true);
    const waiting = views.find((v) => v.id === shared);
    assert.deepEqual([waiting.open, waiting.name, waiting.members.length], [false, 'Shared vault', 2]);
    await assert.rejects(vault.startOver(), { code: 'nothing-pending', message: "There's nothing to reset." });

    // The owner shares it again with the identity the member record now carries.
    await owner.sync();
    const member = (await owner.vaults()).find((v) => v.id === shared).members.find((m) => m.user.email === 'jo@example.com');
    assert.equal(member.needs_reshare, true);
    await owner.reshare(shared, member);
    assert.deepEqual(requests(server, 'PUT', `vaults/${shared}/members/${member.user.id}`).at(-1).body.role, undefined);
    await vault.sync();
    assert.equal((await vault.vaults()).find((v) => v.id === shared).open, true);
  });

  test('a rekey whose registered version is not the one the envelopes name stores nothing', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'kim@example.com');
    server.changePassword('kim@example.com', 'new password');
    await vault.lock();
    const identityBefore = await vault.local.get('identity');
    const address = await vault.beginSignIn({ intent: 'unlock', returnTo: 'app', device: 'Test PC' });
    const answer = await answerFor(server, address, { email: 'kim@example.com', password: 'new password' });
    const next = await deriveIdentity((await accountKeys('kim@example.com', 'new password')).vault);
    server.failNext({
      method: 'POST', path: 'identity', status: 200, body: { identity: { ecdh: next.ecdh, sign: next.sign, version: 7 } },
    });
    await assert.rejects(vault.completeSignIn(answer), { code: 'rekey-failed' });
    assert.equal((await vault.status()).locked, true);
    assert.deepEqual(await vault.local.get('identity'), identityBefore);
  });

  test('with kept identity keys: matching, stale, offline', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'lu@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('shop') });
    const { identity } = await vault.keys();
    const kept = { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8 };

    await vault.lock();
    await vault.unlockWithIdentity(kept);
    assert.deepEqual(await titles(vault), ['shop']);

    await vault.lock();
    const other = await deriveIdentity(random(32));
    await assert.rejects(vault.unlockWithIdentity({ ecdh: other.ecdh, sign: other.sign, pkcs8: other.pkcs8 }), {
      code: 'stale-keys',
    });
    assert.equal((await vault.status()).locked, true);

    server.offline = true;
    await vault.unlockWithIdentity(kept);
    assert.deepEqual(await titles(vault), ['shop']);
    server.offline = false;

    const stranger = await newDevice(server);
    await assert.rejects(stranger.unlockWithIdentity(kept), { code: 'signed-out', message: 'Sign in first.' });
  });
});

describe('unlocking when the server gives no usable answer', () => {
  // Each row breaks the server for every request and answers the mend.
  const TROUBLE = [
    ['nothing answers', (server) => {
      server.offline = true;
      return () => { server.offline = false; };
    }],
    ['503 on every request', (server) => {
      server.fault = { status: 503, text: '<html>Service Unavailable</html>' };
      return () => { server.fault = null; };
    }],
    ['a captive portal: 200 with an HTML page', (server) => {
      server.fault = { status: 200, text: '<html>Sign in to the hotel Wi-Fi</html>' };
      return () => { server.fault = null; };
    }],
    ['accepts the connection, never answers', (server) => {
      const gate = server.hold({});
      return () => gate.release();
    }],
  ];

  test('password, kept keys and the sign-in page open the cache; nothing is written; the next sync tries again', async () => {
    const server = createVaultServer();
    const email = 'val@example.com';
    server.addUser({ email, password: PASSWORD });
    // A short limit, so that the server that never answers is given up on quickly.
    const vault = await newDevice(server, { limits: { reply: 100, stall: 100 } });
    await signIn(vault, server, email);
    const personal = await personalId(vault);
    await vault.saveItem({ vault: personal, item: login('kept') });
    const kept = await keptOf(vault);
    // Made elsewhere after this device's last sync: only a sync that works brings it.
    await (await anotherDevice(server, email)).saveItem({ vault: personal, item: login('later') });

    for (const [trouble, breakServer] of TROUBLE) {
      for (const way of ['password', 'kept keys', 'sign-in page']) {
        const what = `${trouble}, ${way}`;
        await vault.lock();
        const before = await diskOf(vault);
        const answer = way === 'sign-in page'
          ? await answerFor(server, await vault.beginSignIn({ intent: 'unlock', returnTo: 'app', device: 'Test PC' }),
            { email, password: PASSWORD })
          : null;
        server.clearLog();
        const mend = breakServer(server);
        try {
          if (way === 'password') await vault.unlockWithPassword(PASSWORD);
          else if (way === 'kept keys') await vault.unlockWithIdentity(kept);
          else await vault.completeSignIn(answer);
        } finally {
          mend();
        }
        assert.deepEqual(await titles(vault), ['kept'], what);
        assert.deepEqual(await diskOf(vault), before, what);
        assert.deepEqual(server.log.map((e) => `${e.method} ${e.route}`), ['GET me'], `${what}: GET me once, nothing else`);
      }
    }
    await vault.sync();
    assert.deepEqual(await titles(vault), ['kept', 'later']);
  });

  test('explicit refusals keep their meaning: 403 and 410 refuse, 401 signs out', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'wes@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('kept') });
    await vault.lock();
    for (const [status, message] of [[403, 'This account is suspended.'], [410, 'This account was closed.']]) {
      server.fault = { status, body: { error: 'refused', message } };
      await assert.rejects(vault.unlockWithPassword(PASSWORD), { code: 'refused', message }, String(status));
      server.fault = null;
      assert.equal((await vault.status()).locked, true, String(status));
    }
    server.revokeDevice((await vault.local.get('device')).token);
    await assert.rejects(vault.unlockWithPassword(PASSWORD), { code: 'signed-out' });
    assert.deepEqual([await vault.local.get('device'), await vault.local.get('cache')], [null, null]);
    assert.equal((await vault.status()).signedIn, false);
  });
});

describe('locking and signing out', () => {
  test('lock removes the session keys, the rekey record and the activity; nothing on disk', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'max@example.com');
    await vault.session.set('rekey', { next: {} });
    const disk = ['config', 'device', 'account', 'identity', 'cache'];
    const before = await Promise.all(disk.map((k) => vault.local.get(k)));
    await vault.lock();
    for (const key of ['keys', 'rekey', 'activity']) assert.equal(await vault.session.get(key), null, key);
    assert.deepEqual(await Promise.all(disk.map((k) => vault.local.get(k))), before);
    await assert.rejects(vault.keys(), { code: 'locked', message: 'Tessary is locked.' });
    await assert.rejects(vault.entries(), { code: 'locked' });
    assert.equal((await vault.vaults())[0].name, 'Personal');
  });

  test('signOut removes everything of the account, even when the server cannot hear it', async () => {
    for (const offline of [false, true]) {
      const server = createVaultServer();
      const vault = await account(server, 'ned@example.com');
      await vault.updateSettings({ autoLockMinutes: 5 });
      await vault.local.set('deviceUnlock', { x: 1 });
      await vault.icons.putMany({ 'example.com': { icon: null, at: Date.now() } });
      const { keyId } = await vault.local.get('device');
      server.offline = offline;
      await vault.signOut();
      for (const key of ['device', 'account', 'identity', 'cache', 'deviceUnlock']) {
        assert.equal(await vault.local.get(key), null, key);
      }
      assert.equal((await vault.settings()).autoLockMinutes, 5);
      assert.equal(await vault.server(), server.origin);
      assert.equal((await vault.icons.getMany(['example.com'])).size, 0);
      assert.deepEqual(await vault.status(), {
        signedIn: false, locked: true, needsPrevious: false, email: '', name: '', organization: null, server: server.origin,
      });
      server.offline = false;
      const token = server.signInDevice('ned@example.com').token;
      const others = await new Api(server.origin, token, server.fetch).devices();
      assert.equal(others.devices.some((d) => d.key_id === keyId), offline, 'the server heard of it when online');
    }
  });

  test('a 401 to any request locks and removes the device, the cache and the icons, keeping the account', async () => {
    const calls = {
      sync: (vault) => vault.sync(),
      refreshAccount: (vault) => vault.refreshAccount(),
      'a new item': (vault, { personal }) => vault.saveItem({ vault: personal, item: login('new') }),
      'a deletion': (vault, { kept }) => vault.deleteItem(kept),
      'a member search': (vault, { team }) => vault.candidates(team, 'x'),
      devices: (vault) => vault.devices(),
    };
    for (const [name, call] of Object.entries(calls)) {
      const server = createVaultServer();
      const vault = await account(server, 'ola@example.com');
      const personal = await personalId(vault);
      const kept = await vault.saveItem({ vault: personal, item: login('kept') });
      const team = await vault.createSharedVault('Team');
      await vault.local.set('deviceUnlock', { x: 1 });
      await vault.icons.putMany({ 'example.com': { icon: null, at: Date.now() } });
      server.revokeDevice((await vault.local.get('device')).token);
      await assert.rejects(call(vault, { personal, kept, team }), {
        code: 'signed-out', message: 'This device was signed out of Tessary. Sign in again.',
      }, name);
      for (const key of ['device', 'cache', 'deviceUnlock']) assert.equal(await vault.local.get(key), null, `${name}: ${key}`);
      assert.equal((await vault.local.get('account')).user.email, 'ola@example.com');
      assert.equal((await vault.status()).locked, true);
      assert.equal((await vault.icons.getMany(['example.com'])).size, 0, name);
    }
  });

  test('a sign-out during a slow sync: the late reply writes nothing back', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'pia@example.com');
    const gate = server.hold({ method: 'GET', path: 'sync' });
    const syncing = vault.sync();
    await gate.arrived(1);
    // The server does not hear of the sign-out, so the held sync still gets a full reply.
    server.failNext({ method: 'DELETE', path: 'devices/current', offline: true });
    await vault.signOut();
    gate.release();
    await assert.rejects(syncing, { code: 'signed-out' });
    for (const key of ['cache', 'identity', 'account', 'device']) assert.equal(await vault.local.get(key), null, key);
  });

  test('a lock while the entries are being opened leaves nothing opened behind', async () => {
    const server = createVaultServer();
    const backend = new GatedBackend();
    const vault = await newDevice(server, { backend });
    server.addUser({ email: 'quin@example.com', password: PASSWORD });
    await signIn(vault, server, 'quin@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('secret') });
    // Nothing opened or copied yet, as after a restart: the listing reads the cache from disk.
    vault.dropIndex();
    vault.life.account.cache = undefined;

    const { reached, release } = backend.holdNext('cache');
    const listing = vault.entries();
    await reached;
    await vault.lock();
    release();
    await assert.rejects(listing, { code: 'locked' });
    assert.equal(vault.index, null);
    assert.equal(vault.life.items.size, 0);
    assert.equal(vault.life.aes.size, 0);
    assert.equal(vault.identityKeys, null);
  });
});

describe('sync', () => {
  test('merges, replaces when full, applies tombstones and drops vaults no longer listed', async () => {
    const server = createVaultServer();
    const owner = await account(server, 'rae@example.com');
    const other = await anotherDevice(server, 'rae@example.com');
    const personal = await personalId(owner);
    const shared = await owner.createSharedVault('Family', 'at home');
    const a = await owner.saveItem({ vault: personal, item: login('a') });
    await owner.saveItem({ vault: personal, item: login('b') });
    await owner.saveItem({ vault: shared, item: login('c') });

    server.clearLog();
    const [first, second] = await Promise.all([other.sync(), other.sync({ full: true })]);
    assert.equal(first, second);
    assert.equal(requests(server, 'GET', 'sync').length, 1);
    assert.deepEqual(await titles(other), ['a', 'b', 'c']);

    await owner.deleteItem(a);
    const merged = await other.sync();
    assert.equal(merged.full, false);
    assert.deepEqual(await titles(other), ['b', 'c']);
    assert.equal(storedItemCount(await other.local.get('cache')), 2);

    await owner.deleteVault(shared);
    await other.sync();
    assert.deepEqual(await titles(other), ['b']);
    assert.equal((await other.keys()).vaults[shared], undefined);
    assert.deepEqual((await other.vaults()).map((v) => v.kind), ['personal']);

    const full = await other.sync({ full: true });
    assert.equal(full.full, true);
    assert.deepEqual(await titles(other), ['b']);
  });

  test('a cache stored in the earlier form (records by id) still reads, and the next sync goes on from it', async () => {
    const server = createVaultServer();
    const owner = await account(server, 'old@example.com');
    const personal = await personalId(owner);
    await owner.saveItem({ vault: personal, item: login('a') });
    await owner.saveItem({ vault: personal, item: login('b') });
    const other = await anotherDevice(server, 'old@example.com');
    // What an earlier version stored: the reply's records by id, one with a field this one does not know.
    const reply = await new Api(server.origin, (await other.local.get('device')).token, server.fetch).sync(0);
    const records = reply.items.map((r, i) => (i === 0 ? { ...r, note: 'kept' } : r));
    const earlier = { cursor: reply.cursor, vaults: reply.vaults, items: Object.fromEntries(records.map((r) => [r.id, r])) };
    await other.local.set('cache', earlier);
    // Started anew over the same disk: the earlier cache is read as it is.
    const restarted = new VaultService({
      local: other.local, session: other.session, keyStore: other.keyStore, makeApi: other.makeApi, icons: new IconStore(),
    });
    assert.deepEqual({ ...(await restarted.readCache()) }, { ...earlier, items: { ...earlier.items } });
    assert.deepEqual(await titles(restarted), ['a', 'b']);

    await owner.saveItem({ vault: personal, item: login('c') });
    server.clearLog();
    const merged = await restarted.sync();
    assert.equal(merged.full, false);
    assert.equal(new URLSearchParams(requests(server, 'GET', 'sync')[0].query).get('since'), reply.cursor);
    assert.deepEqual(await titles(restarted), ['a', 'b', 'c']);
    // Written back in columns; the record with the unknown field is kept whole and reads back the same.
    const stored = await restarted.local.get('cache');
    assert.equal(stored.items, undefined);
    assert.deepEqual(stored.others, [records[0]]);
    assert.equal(storedItemCount(stored), 3);
    const inMemory = await restarted.readCache();
    const reread = new VaultService({
      local: other.local, session: other.session, keyStore: other.keyStore, makeApi: other.makeApi, icons: new IconStore(),
    });
    assert.deepEqual({ ...(await reread.readCache()).items }, { ...inMemory.items });
    assert.deepEqual(await titles(reread), ['a', 'b', 'c']);
  });

  test('columns on disk that do not line up read as no cache, and the next sync is whole', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'col@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('a') });
    const stored = await vault.local.get('cache');
    for (const columns of [{ ...stored.columns, ciphertext: [] }, { ...stored.columns, id: 'x' }, null]) {
      await vault.local.set('cache', { ...stored, columns });
      vault.life.account.cache = undefined;
      server.clearLog();
      await vault.sync();
      assert.equal(new URLSearchParams(requests(server, 'GET', 'sync')[0].query).get('since'), '0');
      assert.deepEqual(await vault.local.get('cache'), stored);
      assert.deepEqual(await titles(vault), ['a']);
    }
  });

  test('a sync that brings nothing new leaves the stored cache alone; an item or a vault change writes it', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'still@example.com');
    const personal = await personalId(vault);
    await vault.saveItem({ vault: personal, item: login('a') });
    const written = [];
    const set = vault.local.set.bind(vault.local);
    vault.local.set = (key, value) => {
      if (key === 'cache') written.push(storedItemCount(value));
      return set(key, value);
    };
    const before = await vault.local.get('cache');
    await vault.sync();
    // Unlocking again reads the cache from disk and syncs: still nothing to write.
    await vault.lock();
    await vault.unlockWithPassword(PASSWORD);
    assert.deepEqual(written, []);
    assert.deepEqual(await vault.local.get('cache'), before);
    assert.deepEqual(await titles(vault), ['a']);

    const other = await anotherDevice(server, 'still@example.com');
    await other.saveItem({ vault: personal, item: login('b') });
    await vault.sync();
    await other.createSharedVault('Team');
    await vault.sync();
    assert.deepEqual(written, [2, 2]);
    assert.equal((await vault.local.get('cache')).vaults.length, 2);
    assert.deepEqual(await titles(vault), ['a', 'b']);
  });

  test('what a sync leaves on disk is what the service holds: each kind of change written, a whole sync included', async () => {
    const server = createVaultServer();
    const email = 'rue@example.com';
    const vault = await account(server, email);
    const personal = await personalId(vault);
    await vault.saveItem({ vault: personal, item: login('a') });
    const other = await anotherDevice(server, email);
    const team = await other.createSharedVault('Team');
    const stranger = await account(server, 'stranger@example.com');
    await vault.sync();
    // What a restart reads from disk.
    const onDisk = () => new VaultService({
      local: new Area(vault.backend), session: new Area(new MemoryBackend()), keyStore: memoryKeyStore(),
    }).readCache();
    // The reply a sync from this device's cursor gets now, changed, as the next one.
    const answerNext = async (change) => {
      const { token } = await vault.local.get('device');
      const reply = await new Api(server.origin, token, server.fetch).sync((await vault.readCache()).cursor);
      server.failNext({ method: 'GET', path: 'sync', status: 200, body: change(reply) });
    };
    const cases = [
      ['a vault renamed elsewhere, at the same cursor', () => other.renameVault(team, 'Renamed')],
      ['only the cursor moves on (another account\'s change)', async () => stranger.saveItem({ vault: await personalId(stranger), item: login('x') })],
      ['an item record changed at the same cursor', () => answerNext((reply) => {
        const record = Object.values(vault.life.account.cache.items)[0];
        return { ...reply, items: [{ ...record, updated_by: 'a restore' }] };
      })],
      ['a stored record of a vault no longer listed', async () => {
        const cache = await vault.readCache();
        await vault.local.set('cache', { ...cache, items: { ...cache.items, stray: { ...Object.values(cache.items)[0], id: 'stray', vault: 'gone' } } });
        vault.life.account.cache = undefined;
      }],
      ['a whole sync answered with nothing at all', () => answerNext(() => ({ cursor: 0, vaults: [], items: [] })), { full: true }],
    ];
    for (const [name, change, options] of cases) {
      await change();
      const before = JSON.stringify(await onDisk());
      await vault.sync(options);
      assert.notEqual(JSON.stringify(await onDisk()), before, name);
      assert.deepEqual(await onDisk(), await vault.readCache(), name);
    }
  });

  test('a sync while locked updates the cache and holds no keys', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'sol@example.com');
    const other = await anotherDevice(server, 'sol@example.com');
    await vault.lock();
    await other.saveItem({ vault: await personalId(other), item: login('new') });
    await vault.sync();
    assert.equal(storedItemCount(await vault.local.get('cache')), 1);
    assert.equal(await vault.session.get('keys'), null);
  });

  test('a change made while a sync is in flight is in the sync that ends it', async () => {
    const server = createVaultServer();
    // The reply of a sync asked before the change arrives only after the change is made.
    let late = null;
    const fetch = async (url, init) => {
      const response = await server.fetch(url, init);
      if (late && String(url).includes('/api/v1/sync')) {
        const { wait } = late;
        late = null;
        await wait;
      }
      return response;
    };
    server.addUser({ email: 'tia@example.com', password: PASSWORD });
    const vault = await newDevice(server, { fetch });
    await signIn(vault, server, 'tia@example.com');
    const personal = await personalId(vault);
    let answer;
    late = { wait: new Promise((resolve) => { answer = resolve; }) };
    const plain = vault.sync();
    await new Promise((resolve) => { setTimeout(resolve, 10); });
    const saving = vault.saveItem({ vault: personal, item: login('during') });
    await new Promise((resolve) => { setTimeout(resolve, 10); });
    answer();
    assert.equal((await plain).items.length, 0);
    await saving;
    assert.deepEqual(await titles(vault), ['during']);
  });

  test('a reply that is not a sync reply fails the sync and leaves the cache as it was', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'uma@example.com');
    const before = await vault.local.get('cache');
    for (const text of ['<html>proxy</html>', '', '[]', '{"vaults":null}', '{"vaults":[],"items":{}}']) {
      server.failNext({ method: 'GET', path: 'sync', status: 200, text });
      await assert.rejects(vault.sync(), { code: 'bad-reply' }, text);
      assert.deepEqual(await vault.local.get('cache'), before, text);
    }
  });
});

describe('items', () => {
  test('saving: new, update, conflicts with and without the server revision', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'val@example.com');
    const other = await anotherDevice(server, 'val@example.com');
    const personal = await personalId(vault);
    const id = await vault.saveItem({ vault: personal, item: login('site') });
    await other.sync();

    const mine = await vault.entry(id);
    await vault.saveItem({ ...mine, item: { ...mine.item, notes: 'first' } });
    assert.equal((await vault.entry(id)).revision, 2);
    assert.notEqual((await vault.entry(id)).item.updatedAt, undefined);

    for (const withoutItem of [false, true]) {
      const stale = await other.entry(id);
      await vault.sync();
      const current = await vault.entry(id);
      await vault.saveItem({ ...current, item: { ...current.item, notes: `mine ${withoutItem}` } });
      server.conflictWithoutItem = withoutItem;
      const error = await other.saveItem({ ...stale, item: { ...stale.item, notes: 'theirs' } }).catch((e) => e);
      assert.ok(error instanceof VaultError);
      assert.equal(error.code, 'conflict');
      assert.equal(error.message, 'This item changed on another device. Save again to keep your version.');
      const revision = server.item(id).revision;
      assert.deepEqual(error.details, { revision });
      assert.equal((await other.entry(id)).revision, revision, 'synced before answering');
      await other.saveItem({ id, vault: personal, revision, item: { ...stale.item, notes: 'theirs' } });
      await vault.sync();
      assert.equal((await vault.entry(id)).item.notes, 'theirs');
    }
  });

  test('a new item whose upload went through while this device could not write: three Saves, one item', async () => {
    const server = createVaultServer();
    const email = 'sal@example.com';
    server.addUser({ email, password: PASSWORD });
    const backend = new FullDiskBackend();
    const vault = await newDevice(server, { backend });
    await signIn(vault, server, email);
    const personal = await personalId(vault);
    const disk = { code: 'disk-failed', message: "Tessary couldn't write to this computer's disk. Free some space and try again." };
    // The editor chose the new item's id once, and sends it with each Save.
    const id = crypto.randomUUID();
    backend.full = true;
    await assert.rejects(vault.saveItem({ id, vault: personal, item: login('mail', 'one') }), disk);
    await assert.rejects(vault.saveItem({ id, vault: personal, item: login('mail', 'two') }), disk);
    backend.full = false;
    assert.equal(await vault.saveItem({ id, vault: personal, item: login('mail', 'three') }), id);
    for (const device of [vault, await anotherDevice(server, email)]) {
      assert.deepEqual((await device.entries()).map((e) => [e.id, e.item.login.username]), [[id, 'three']]);
    }
    assert.equal(requests(server, 'POST', 'items').length, 3);

    // With the disk full, an unlock still opens the vault; the next sync writes what this one could not.
    await vault.lock();
    const elsewhere = await (await anotherDevice(server, email)).saveItem({ vault: personal, item: login('elsewhere') });
    backend.full = true;
    await vault.unlockWithPassword(PASSWORD);
    assert.deepEqual(await titles(vault), ['elsewhere', 'mail']);
    await assert.rejects(vault.sync(), disk);
    backend.full = false;
    await vault.sync();
    assert.equal(storedItemCount(await vault.local.get('cache')), 2);

    // A create refused because the id is someone else's item is refused, not taken over.
    await assert.rejects(vault.saveItem({ id: elsewhere, vault: personal, item: login('other') }), { status: 409, code: 'exists' });
    assert.deepEqual(await titles(vault), ['elsewhere', 'mail']);
  });

  test('an existing item is sealed for the vault it is cached in, whatever vault the caller names', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'wes@example.com');
    const personal = await personalId(vault);
    const shared = await vault.createSharedVault('Work');
    const id = await vault.saveItem({ vault: personal, item: login('bound') });
    const entry = await vault.entry(id);
    await vault.saveItem({ id, vault: shared, revision: entry.revision, item: { ...entry.item, notes: 'edited' } });
    const reader = await anotherDevice(server, 'wes@example.com');
    assert.equal((await reader.entry(id)).item.notes, 'edited');
    assert.equal((await reader.entry(id)).vault, personal);
  });

  test('delete and move', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'xia@example.com');
    const personal = await personalId(vault);
    const shared = await vault.createSharedVault('Moves');
    const id = await vault.saveItem({ vault: personal, item: login('moving') });

    server.clearLog();
    await vault.deleteItem('no-such-item');
    assert.equal(await vault.moveItem(id, personal), id);
    assert.equal(await vault.moveItem('no-such-item', shared), 'no-such-item');
    assert.deepEqual(server.log, []);

    const moved = await vault.moveItem(id, shared);
    assert.notEqual(moved, id);
    assert.deepEqual((await vault.entries()).map((e) => [e.id, e.vault]), [[moved, shared]]);
    assert.equal(server.item(id).deleted, true);

    await vault.deleteItem(moved);
    assert.deepEqual(await vault.entries(), []);
  });

  test('a Save whose answer was lost, saved again: saved, not "changed on another device"; a change elsewhere still is', async () => {
    const server = createVaultServer();
    let n = 0;
    for (const how of [...LOSSES, 'late, then a change elsewhere']) {
      const email = `lost${n++}@example.com`;
      server.addUser({ email, password: PASSWORD });
      const vault = await lossyDevice(server, email);
      const personal = await personalId(vault);
      const id = await vault.saveItem({ vault: personal, item: login('mail') });
      const entry = await vault.entry(id);
      vault.loseNext(how.split(',')[0], { method: 'PUT', path: `items/${id}` });
      await assert.rejects(vault.saveItem({ ...entry, item: { ...entry.item, notes: 'one' } }), { code: LOST[how] ?? 'offline' }, how);
      vault.disk.full = false;
      if (how in LOST) {
        // The editor still holds the revision it opened with.
        assert.equal(await vault.saveItem({ ...entry, item: { ...entry.item, notes: 'two' } }), id, how);
        assert.deepEqual(await seen(server, email), [[personal, 'mail', 'two']], how);
        assert.equal(server.item(id).revision, 3, how);
      } else {
        const other = await anotherDevice(server, email);
        const theirs = await other.entry(id);
        await other.saveItem({ ...theirs, item: { ...theirs.item, notes: 'theirs' } });
        await assert.rejects(vault.saveItem({ ...entry, item: { ...entry.item, notes: 'two' } }), {
          code: 'conflict', message: 'This item changed on another device. Save again to keep your version.', details: { revision: 3 },
        });
        assert.deepEqual(await seen(server, email), [[personal, 'mail', 'theirs']]);
      }
    }
  });

  test('a move whose answer was lost, the copy\'s or the removal\'s, saved again and again: one item, in the vault chosen', async () => {
    const server = createVaultServer();
    let n = 0;
    for (const how of LOSSES) {
      for (const step of ['copy', 'removal']) {
        const email = `mover${n++}@example.com`;
        const { vault, personal, team } = await lossyTeam(server, email);
        const id = await vault.saveItem({ vault: personal, item: login('router') });
        const entry = await vault.entry(id);
        const session = { id, vault: personal, revision: entry.revision, target: team, to: crypto.randomUUID() };
        vault.loseNext(how, step === 'copy' ? { method: 'POST', path: 'items' } : { method: 'DELETE', path: `items/${id}` });
        const label = `${how}, ${step}`;
        await assert.rejects(editorSave(vault, session, { ...entry.item, notes: 'one' }), { code: LOST[how] }, label);
        vault.disk.full = false;
        for (const notes of ['two', 'three']) {
          assert.equal(await editorSave(vault, session, { ...entry.item, notes }), session.to, label);
          assert.deepEqual(await seen(server, email), [[team, 'router', notes]], label);
        }
        assert.deepEqual((await vault.entries()).map((e) => [e.id, e.vault]), [[session.to, team]], label);
      }
    }
  });

  test('a new item whose first Save went through unseen, saved again into another vault, answers lost again: once, readable, there', async () => {
    const server = createVaultServer();
    let n = 0;
    for (const how of LOSSES) {
      for (const then of ['copy', 'removal']) {
        const email = `chooser${n++}@example.com`;
        const { vault, personal, team } = await lossyTeam(server, email);
        const first = crypto.randomUUID();
        const session = { id: first, vault: personal, target: personal, to: crypto.randomUUID() };
        const label = `${how}, then ${then}`;
        vault.loseNext(how, { method: 'POST', path: 'items' });
        await assert.rejects(editorSave(vault, session, { ...login('wifi'), notes: 'one' }), { code: LOST[how] }, label);
        vault.disk.full = false;
        // The person chooses Team and saves again, and the answer of the copy there, or of
        // the removal from Personal, is lost too.
        Object.assign(session, { vault: team, target: team });
        vault.loseNext(how, then === 'copy' ? { method: 'POST', path: 'items', nth: 2 } : { method: 'DELETE', path: `items/${first}` });
        await assert.rejects(editorSave(vault, session, { ...login('wifi'), notes: 'two' }), { code: LOST[how] }, label);
        vault.disk.full = false;
        const id = await editorSave(vault, session, { ...login('wifi'), notes: 'three' });
        assert.deepEqual(await seen(server, email), [[team, 'wifi', 'three']], label);
        assert.deepEqual((await vault.entries()).map((e) => [e.id, e.vault]), [[id, team]], label);
        // Nothing saved after the vault was changed went into Personal.
        assert.equal(requests(server, 'PUT', `items/${first}`).length, 0, label);
      }
    }
  });

  test('a copy made by a Save whose answer was lost, then another vault chosen or the first one again: one item, in the vault chosen last', async () => {
    const server = createVaultServer();
    let n = 0;
    for (const how of LOSSES) {
      for (const start of ['existing', 'new']) {
        for (const last of ['lab', 'personal']) {
          const email = `wanderer${n++}@example.com`;
          const label = `${how}, ${start}, then ${last}`;
          const { vault, personal, team } = await lossyTeam(server, email);
          const lab = await vault.createSharedVault('Lab');
          const session = start === 'new'
            ? { id: crypto.randomUUID(), vault: personal, target: personal }
            : { id: await vault.saveItem({ vault: personal, item: login('router') }), vault: personal };
          if (start === 'new') {
            // Its first Save went through unseen.
            vault.loseNext('cut', { method: 'POST', path: 'items' });
            await assert.rejects(editorSave(vault, session, { ...login('router'), notes: 'one' }), { code: 'offline' }, label);
          } else {
            session.revision = (await vault.entry(session.id)).revision;
          }
          // Team is chosen: the copy there is made, its answer lost.
          Object.assign(session, { target: team, to: crypto.randomUUID() }, start === 'new' ? { vault: team } : {});
          vault.loseNext(how, { method: 'POST', path: 'items', nth: start === 'new' ? 2 : 1 });
          await assert.rejects(editorSave(vault, session, { ...login('router'), notes: 'two' }), { code: LOST[how] }, label);
          vault.disk.full = false;
          // Then another vault, or the one it was in.
          const chosen = last === 'lab' ? lab : personal;
          Object.assign(session, { target: chosen, to: crypto.randomUUID() }, start === 'new' ? { vault: chosen } : {});
          await editorSave(vault, session, { ...login('router'), notes: 'three' });
          assert.deepEqual(await seen(server, email), [[chosen, 'router', 'three']], label);
          assert.deepEqual((await vault.entries()).map((e) => e.vault), [chosen], label);
        }
      }
    }
  });

  test('removed from a shared vault while editing one of its items: "That vault is gone.", before and after a sync', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@removed.example');
    const bob = await account(server, 'bob@removed.example');
    const team = await bob.createSharedVault('Bob team');
    const [person] = await bob.candidates(team, 'ann');
    await bob.addMember(team, person);
    const router = await bob.saveItem({ vault: team, item: login('Router') });
    await ann.sync();
    const entry = await ann.entry(router);
    await bob.removeMember(team, person.user.id);

    const gone = { code: 'gone', message: 'That vault is gone.' };
    await assert.rejects(ann.saveItem({ ...entry, item: { ...entry.item, notes: 'mine' } }), gone);
    assert.deepEqual(await titles(ann), []);
    assert.equal((await ann.vaults()).some((v) => v.id === team), false);
    server.clearLog();
    await assert.rejects(ann.saveItem({ ...entry, item: { ...entry.item, notes: 'mine' } }), gone);
    await assert.rejects(ann.saveItem({ vault: team, item: login('new') }), gone);
    assert.deepEqual(server.log, [], 'nothing sent for a vault known to be gone');
    const own = await ann.saveItem({ vault: await personalId(ann), item: login('own') });
    server.clearLog();
    await assert.rejects(ann.moveItem(own, team), gone);
    assert.deepEqual(server.log, [], 'nothing sent for a vault known to be gone');
    assert.equal((await bob.entry(router)).item.notes, '');
  });

  test('import: duplicates left out, six at a time, and a failure in the second group', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'yan@example.com');
    const personal = await personalId(vault);
    await vault.saveItem({ vault: personal, item: login('existing') });

    const fresh = Array.from({ length: 7 }, (_, i) => login(`site${i}`));
    const given = [login('existing'), ...fresh, login('site3')];
    server.clearLog();
    server.failNext({ method: 'POST', path: 'items', nth: 7, status: 503, body: { error: 'busy', message: 'The server is busy.' } });
    await assert.rejects(vault.importItems(personal, given), {
      code: 'busy', message: 'Imported 6 of 7 before this went wrong: The server is busy.',
    });
    assert.equal(server.maxInFlight, 6);
    assert.equal((await vault.entries()).length, 7, 'what went up stays');

    const again = await vault.importItems(personal, [...fresh, login('another'), login('another')]);
    assert.deepEqual(again, { imported: 2, duplicates: 7 });
    assert.equal((await vault.entries()).length, 9);

    server.failNext({ method: 'POST', path: 'items', offline: true });
    await assert.rejects(vault.importItems(personal, [login('z')]), {
      code: 'offline', message: "Imported 0 of 1 before this went wrong: Tessary can't reach its server. Check your connection.",
    });
  });

  test('an import cut off by a dropped connection, tried again, leaves exactly one copy of every row', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'zia@example.com');
    const personal = await personalId(vault);
    const rows = Array.from({ length: 300 }, (_, i) => login(`row${i}`, `user${i}`, `pw${i}`));
    // The connection drops after about a third of the uploads; the sync after the failure
    // gets no answer either, so this device's cache never hears of them.
    server.dropAfter({ method: 'POST', path: 'items', count: 100 });
    await assert.rejects(vault.importItems(personal, rows), {
      code: 'offline', message: /^Imported \d+ of 300 before this went wrong: Tessary can't reach its server/,
    });
    server.offline = false;
    assert.deepEqual(await vault.importItems(personal, rows), { imported: 200, duplicates: 100 });
    const other = await anotherDevice(server, 'zia@example.com');
    assert.deepEqual(await titles(other), rows.map((r) => r.title).sort());

    // Without a cache brought up to date nothing is sent.
    server.offline = true;
    server.clearLog();
    await assert.rejects(vault.importItems(personal, [login('one more')]), { code: 'offline' });
    assert.deepEqual(server.log.map((e) => `${e.method} ${e.route}`), ['GET sync']);
  });

  test('tidying custom fields writes changed logins back and counts those changed elsewhere', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'zed@example.com');
    const other = await anotherDevice(server, 'zed@example.com');
    const personal = await personalId(vault);
    const withField = (title) => ({ ...login(title, ''), fields: [{ name: 'E-mail', value: `${title}@mail.example`, hidden: false }] });
    const a = await vault.saveItem({ vault: personal, item: withField('a') });
    await vault.saveItem({ vault: personal, item: withField('b') });
    await vault.saveItem({ vault: personal, item: login('c') });
    await other.sync();
    const edited = await other.entry(a);
    await other.saveItem({ ...edited, item: { ...edited.item, notes: 'elsewhere' } });

    const result = await vault.reconcileFields([personal], { field: 'E-mail', target: 'username' });
    assert.deepEqual(result, { filled: 2, same: 0, left: 0, updated: 1, changedElsewhere: 1 });
    const b = (await vault.entries()).find((e) => e.item.title === 'b');
    assert.equal(b.item.login.username, 'b@mail.example');
    assert.deepEqual(b.item.fields, []);
  });

  test('site icons: names filtered, kept answers used, only pictures kept, no token no asking', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'amy@example.com');
    server.setIcon('pic.example', 'data:image/png;base64,AAAA');
    server.setIcon('link.example', 'https://evil.example/icon.png');
    server.setIcon('slow.example', PENDING);
    const names = ['pic.example', 'Upper.example', 'a/b', 'x'.repeat(254), 'link.example', 'slow.example', 'pic.example', 7];
    const first = await vault.siteIcons(names);
    assert.deepEqual(first, {
      icons: { 'pic.example': 'data:image/png;base64,AAAA', 'link.example': null }, missing: ['slow.example'],
    });
    assert.deepEqual(requests(server, 'POST', 'icons').at(-1).body.domains, ['pic.example', 'link.example', 'slow.example']);

    server.clearLog();
    assert.deepEqual(await vault.siteIcons(['pic.example'], { ask: false }), {
      icons: { 'pic.example': 'data:image/png;base64,AAAA' }, missing: [],
    });
    assert.deepEqual(await vault.siteIcons(['new.example'], { ask: false }), { icons: {}, missing: ['new.example'] });
    assert.deepEqual(server.log, []);

    const many = Array.from({ length: 60 }, (_, i) => `s${i}.example`);
    const batch = await vault.siteIcons(many);
    assert.equal(requests(server, 'POST', 'icons')[0].body.domains.length, 50);
    assert.deepEqual(batch.missing, many.slice(50));

    await vault.updateSettings({ siteIcons: false });
    assert.deepEqual(await vault.siteIcons(['pic.example']), { icons: {}, missing: [] });
    await vault.updateSettings({ siteIcons: true });
    await vault.local.remove('device');
    server.clearLog();
    assert.deepEqual(await vault.siteIcons(['other.example']), { icons: {}, missing: ['other.example'] });
    assert.deepEqual(server.log, []);
  });
});

describe('shared vaults', () => {
  test('two accounts: create, add, role change, remove with rotation, leave', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@team.example');
    const ben = await account(server, 'ben@team.example');
    const shared = await ann.createSharedVault('Team', 'shared logins');
    const first = await ann.saveItem({ vault: shared, item: login('wiki') });

    const people = await ann.candidates(shared, 'ben');
    assert.deepEqual(people.map((p) => p.user.email), ['ben@team.example']);
    await ann.addMember(shared, people[0]);
    assert.equal(requests(server, 'PUT', `vaults/${shared}/members/${people[0].user.id}`)[0].body.role, 'editor');
    await ben.sync();
    const seen = (await ben.vaults()).find((v) => v.id === shared);
    assert.deepEqual([seen.name, seen.description, seen.role, seen.open, seen.canEdit, seen.canManage],
      ['Team', 'shared logins', 'editor', true, true, false]);
    assert.deepEqual(await titles(ben), ['wiki']);
    await ben.saveItem({ vault: shared, item: login('chat') });

    await ann.setRole(shared, people[0].user.id, 'viewer');
    assert.equal(requests(server, 'PUT', `vaults/${shared}/members/${people[0].user.id}`).at(-1).body.envelope, undefined);
    await ben.sync();
    assert.equal((await ben.vaults()).find((v) => v.id === shared).canEdit, false);
    await assert.rejects(ben.saveItem({ vault: shared, item: login('nope') }), (e) => e instanceof ApiError && e.status === 403);

    // Removing him moves the vault to a key he never held.
    const revisions = (await ann.entries()).map((e) => [e.id, e.revision]);
    const ciphertexts = new Map((await ann.entries()).map((e) => [e.id, server.item(e.id).ciphertext]));
    await ann.removeMember(shared, people[0].user.id);
    assert.equal(server.vault(shared).keyVersion, 2);
    assert.equal(server.vault(shared).members.size, 1);
    assert.deepEqual((await ann.entries()).map((e) => [e.id, e.revision]), revisions);
    for (const [id, ciphertext] of ciphertexts) {
      assert.notEqual(server.item(id).ciphertext, ciphertext);
      assert.equal(server.item(id).keyVersion, 2);
    }
    assert.deepEqual(await titles(ann), ['chat', 'wiki']);
    await ben.sync();
    assert.equal((await ben.vaults()).some((v) => v.id === shared), false);
    assert.deepEqual(await titles(ben), []);

    // Leaving never rotates.
    await ann.addMember(shared, (await ann.candidates(shared))[0], 'manager');
    await ben.sync();
    await ben.leaveVault(shared);
    assert.equal(server.vault(shared).keyVersion, 2);
    assert.equal((await ben.vaults()).some((v) => v.id === shared), false);
  });

  test('rotation refusals: a member without an identity, a vault gone, a key behind, a personal vault', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@rot.example');
    server.addUser({ email: 'new@rot.example', password: PASSWORD, organization: { name: 'Acme', can_share: true } });
    const shared = await ann.createSharedVault('Rot');
    const newcomer = (await ann.candidates(shared, 'new@'))[0];
    assert.equal(newcomer.identity, null);
    await assert.rejects(ann.addMember(shared, newcomer), (e) => !(e instanceof VaultError));

    // A member record without an identity (as a server may list one) stops a rotation before anything is sent.
    const reply = await ann.sync();
    const record = reply.vaults.find((v) => v.id === shared);
    const broken = { ...reply, vaults: reply.vaults.map((v) => (v.id === shared
      ? { ...record, members: [...record.members, { user: newcomer.user, identity: null, role: 'editor', needs_reshare: true }] } : v)) };
    server.failNext({ method: 'GET', path: 'sync', status: 200, body: broken });
    server.clearLog();
    await assert.rejects(ann.rotateVault(shared), { code: 'member-no-identity', message: 'new@rot.example has no identity yet.' });
    assert.equal(requests(server, 'POST', `vaults/${shared}/rotate`).length, 0);

    await assert.rejects(ann.rotateVault('not-a-vault'), { code: 'gone', message: 'That vault is gone.' });

    const personal = await personalId(ann);
    await ann.saveItem({ vault: personal, item: login('mine') });
    await ann.rotateVault(personal);
    assert.equal(requests(server, 'POST', `vaults/${personal}/rotate`)[0].body.meta, null);
    assert.deepEqual(await titles(ann), ['mine']);
  });

  test('automatic rotation: owners and managers only, only while unlocked, retried after a failure', async (t) => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@auto.example');
    const ben = await account(server, 'ben@auto.example');
    const shared = await ann.createSharedVault('Auto');
    await ann.addMember(shared, (await ann.candidates(shared, 'ben'))[0]);
    await ben.sync();

    server.markRotation(shared);
    await ben.sync();
    assert.equal(server.vault(shared).keyVersion, 1, 'an editor never rotates');
    const kept = await keptOf(ann);
    await ann.lock();
    await ann.sync();
    assert.equal(server.vault(shared).keyVersion, 1, 'nothing rotates while locked');

    await ann.unlockWithIdentity(kept);
    // That unlock's own sync already rotated: the owner's first sync after unlocking.
    assert.equal(server.vault(shared).keyVersion, 2);
    assert.equal(server.vault(shared).rotationNeeded, false);

    const warn = t.mock.method(console, 'warn', () => {});
    server.markRotation(shared);
    server.failNext({ method: 'POST', path: `vaults/${shared}/rotate`, status: 503 });
    await ann.sync();
    assert.equal(server.vault(shared).keyVersion, 2);
    assert.equal(warn.mock.callCount(), 1);
    assert.equal(warn.mock.calls[0].arguments[0], `Tessary: the key of vault ${shared} wasn't changed yet:`);
    assert.equal(warn.mock.calls[0].arguments[1], 'Something went wrong on our side. Try again in a moment.');
    await ann.sync();
    assert.equal(server.vault(shared).keyVersion, 3);
    await ben.sync();
    assert.equal((await ben.vaults()).find((v) => v.id === shared).open, true);
  });

  test('a stale writer after a rotation is refused, and succeeds after a sync', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@stale.example');
    const ben = await account(server, 'ben@stale.example');
    const shared = await ann.createSharedVault('Stale');
    const id = await ann.saveItem({ vault: shared, item: login('doc') });
    await ann.addMember(shared, (await ann.candidates(shared, 'ben'))[0]);
    await ben.sync();
    const stale = await ben.entry(id);
    await ann.rotateVault(shared);

    // Ben's cache still says key version 1 when he writes.
    const refused = await ben.saveItem({ ...stale, item: { ...stale.item, notes: 'edit' } }).catch((e) => e);
    assert.ok(refused instanceof ApiError);
    assert.equal(refused.status, 409);
    assert.equal(refused.code, 'stale-key');
    const fresh = await ben.entry(id);
    assert.equal(fresh.keyVersion, 2);
    await ben.saveItem({ ...fresh, item: { ...fresh.item, notes: 'edit' } });
    await ann.sync();
    assert.equal((await ann.entry(id)).item.notes, 'edit');
  });

  test('a removal this device never heard of: the 404 drops the item and says so; a key change goes past its record', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@gone.example');
    const ben = await account(server, 'ben@gone.example');
    const team = await ann.createSharedVault('Team');
    await ann.addMember(team, (await ann.candidates(team, 'ben'))[0], 'manager');
    const gone = await ann.saveItem({ vault: team, item: login('gone') });
    await ann.saveItem({ vault: team, item: login('stays') });
    await ben.sync();
    const record = structuredClone(ben.life.account.cache.items[gone]);
    await ann.deleteItem(gone);
    await ben.sync();
    // What a device holds when a removal never reached it: the record, for good.
    const plant = (stale) => {
      ben.life.account.cache.items[gone] = stale;
      ben.dropIndex();
    };
    const restarted = () => new VaultService({
      local: new Area(ben.backend), session: new Area(new MemoryBackend()), keyStore: memoryKeyStore(),
    }).readCache();

    plant(record);
    const entry = await ben.entry(gone);
    await assert.rejects(ben.saveItem({ ...entry, item: { ...entry.item, notes: 'edited' } }), {
      code: 'item-gone', message: 'This item was deleted on another device.',
    });
    assert.deepEqual(await titles(ben), ['stays']);
    assert.equal((await restarted()).items[gone], undefined);
    plant(record);
    await ben.deleteItem(gone);
    assert.deepEqual(await titles(ben), ['stays']);

    // A 404 for an item the server still has (a fault of its own) drops nothing.
    const stays = (await ben.entries()).find((e) => e.item.title === 'stays');
    server.failNext({ method: 'PUT', path: `items/${stays.id}`, status: 404, body: { error: 'not-found', message: 'Not here.' } });
    await assert.rejects(ben.saveItem({ ...stays, item: stays.item }), { status: 404, message: 'Not here.' });
    assert.deepEqual(await titles(ben), ['stays']);

    // The vault moves to a new key; the stale record stays at the old one, which Ben no
    // longer holds. His own key changes, by hand and automatic, go past it.
    await ann.rotateVault(team);
    await ben.sync();
    plant(record);
    await ben.rotateVault(team);
    server.markRotation(team);
    plant(record);
    await ben.sync();
    assert.equal(server.vault(team).keyVersion, 4);
    assert.deepEqual(await titles(ann), ['stays']);
  });

  test('forged and replayed envelopes never open', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@forge.example');
    const mal = await account(server, 'mal@forge.example');
    const shared = await ann.createSharedVault('Forge');
    await ann.saveItem({ vault: shared, item: login('team') });
    const personal = await personalId(ann);
    await ann.saveItem({ vault: personal, item: login('private') });
    const annUser = server.user('ann@forge.example');
    const malUser = server.user('mal@forge.example');
    const kept = await keptOf(ann);
    const mine = structuredClone(server.vault(shared).members.get(annUser.id).envelope);
    await ann.rotateVault(shared);

    // Mallory wraps a key she knows for Ann's personal vault, signed with her own identity.
    const malKeys = await mal.keys();
    const planted = await wrapEnvelope({
      vaultKey: newVaultKey(), vaultId: personal, version: 1, recipient: annUser.id, recipientIdv: 1,
      recipientEcdh: annUser.identities[0].ecdh, wrapper: malUser.id, wrapperIdv: 1, signKey: malKeys.imported.sign,
    });

    // Each case changes Ann's vault record in one sync reply, as a server could.
    const reply = await ann.sync();
    const cases = [
      ['an envelope of the old key version replayed', shared, (r) => ({ ...r, envelope: mine })],
      ["a key version other than the record's", shared, (r) => ({ ...r, envelope: { ...r.envelope, version: 1 } })],
      ['another recipient identity version', shared, (r) => ({ ...r, envelope: { ...r.envelope, recipient_identity_version: 2 } })],
      ['a wrapper identity whose version did not sign', shared, (r) => ({ ...r, wrapper_identity: { ...r.wrapper_identity, version: 2 } })],
      ['no wrapper identity', shared, (r) => ({ ...r, wrapper_identity: null })],
      ['a personal vault key wrapped by someone else', personal,
        (r) => ({ ...r, envelope: planted, wrapper_identity: malUser.identities[0] })],
      ['no envelope at all', shared, (r) => ({ ...r, envelope: null })],
      ['an envelope that is not an object', shared, (r) => ({ ...r, envelope: 'envelope' })],
      ['an altered wrapped key', shared,
        (r) => ({ ...r, envelope: { ...r.envelope, wrapped: r.envelope.wrapped.replace(/^./, (c) => (c === 'A' ? 'B' : 'A')) } })],
    ];
    for (const [name, vaultId, change] of cases) {
      const tampered = { ...reply, vaults: reply.vaults.map((v) => (v.id === vaultId ? change(v) : v)) };
      await ann.lock();
      server.failNext({ method: 'GET', path: 'sync', status: 200, body: tampered });
      await ann.unlockWithIdentity(kept);
      assert.equal((await ann.vaults()).find((v) => v.id === vaultId).open, false, name);
      assert.equal((await ann.entries()).some((e) => e.vault === vaultId), false, name);
    }
    await ann.sync();
    assert.deepEqual((await ann.vaults()).map((v) => v.open), [true, true]);
    assert.deepEqual(await titles(ann), ['private', 'team']);
  });
});

describe('devices', () => {
  test('lists this account\'s devices and signs another out, leaving this one as it was', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'dev@example.com');
    const other = server.signInDevice('dev@example.com', 'Laptop');
    const listed = await vault.devices();
    assert.deepEqual(listed.map((d) => [d.name, d.current]).sort(), [['Laptop', false], ['Test PC', true]]);
    const cache = await vault.local.get('cache');
    server.clearLog();
    await vault.signOutDevice(other.keyId);
    assert.deepEqual(server.log.map((e) => `${e.method} ${e.route}`), [`DELETE devices/${other.keyId}`]);
    assert.deepEqual((await vault.devices()).map((d) => d.name), ['Test PC']);
    assert.deepEqual(await vault.local.get('cache'), cache);
    assert.equal((await vault.status()).signedIn, true);
  });
});

/** The identity keys `vault` holds, as the host keeps them behind Windows Hello. */
async function keptOf(vault) {
  const { identity } = await vault.keys();
  return { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8 };
}

// -----------------------------------------------------------------------------------------

/** What this device keeps on disk of the account, to compare before and after. */
const ACCOUNT_KEYS = ['config', 'device', 'account', 'identity', 'cache'];
const diskOf = (vault) => Promise.all(ACCOUNT_KEYS.map((k) => vault.local.get(k)));

/** An icon cache whose emptying waits until released, to hold a sign-out at its very end. */
function gatedIcons() {
  const icons = new IconStore();
  let arrived;
  let release;
  const reached = new Promise((resolve) => { arrived = resolve; });
  const opened = new Promise((resolve) => { release = resolve; });
  const clear = icons.clear.bind(icons);
  // Only the first emptying waits.
  icons.clear = async () => {
    icons.clear = clear;
    arrived();
    await opened;
    return clear();
  };
  return { icons, reached, release };
}

/**
 * A fetch whose answers to one route reach the device late: the server handles the request
 * at once (before it hears of anything that follows), and `hold()` returns the function
 * that lets the next such answer through.
 */
function lateFetch(server, route) {
  let late = null;
  const fetch = async (url, init) => {
    const response = await server.fetch(url, init);
    if (late && new URL(url).pathname === `/api/v1/${route}`) {
      const { wait } = late;
      late = null;
      await wait;
    }
    return response;
  };
  const hold = () => {
    let deliver;
    late = { wait: new Promise((resolve) => { deliver = resolve; }) };
    return deliver;
  };
  return { fetch, hold };
}

describe('server replies are checked before anything is stored', () => {
  test('a portal page answering GET me during an unlock through the sign-in page opens this device\'s vault, changing nothing', async () => {
    const server = createVaultServer();
    const email = 'pat@example.com';
    const vault = await account(server, email);
    await vault.saveItem({ vault: await personalId(vault), item: login('kept') });
    await vault.lock();
    const before = await diskOf(vault);
    const { id } = server.user(email);
    const unlockAnswer = async () => answerFor(server,
      await vault.beginSignIn({ intent: 'unlock', returnTo: 'app', device: 'Test PC' }), { email, password: PASSWORD });
    const portals = [
      '<html>Sign in to the hotel Wi-Fi</html>',
      '{}',
      '{"user": {"id": 5, "email": "pat@example.com"}}',
      '{"user": "pat", "identity": null}',
      '{"user": {"email": "pat@example.com"}, "identity": null}',
      '{"user": {"id": 5, "email": {"toString": 0}}, "identity": null}',
      '{"user": {"id": 5, "email": "pat@example.com"}, "identity": {"ecdh": "x", "sign": "y"}}',
    ];
    for (const text of portals) {
      const answer = await unlockAnswer();
      server.failNext({ method: 'GET', path: 'me', status: 200, text });
      await vault.completeSignIn(answer);
      assert.deepEqual(await titles(vault), ['kept'], text);
      assert.deepEqual(await diskOf(vault), before, text);
      await vault.lock();
    }
    // Plainly "nothing registered" for the account whose identity this device has seen: the
    // refusal names the way out.
    const answer = await unlockAnswer();
    server.failNext({ method: 'GET', path: 'me', status: 200, text: JSON.stringify({ user: { id, email }, identity: null }) });
    await assert.rejects(vault.completeSignIn(answer), {
      code: 'identity-gone',
      message: "Tessary's server answered that your account has no keys, but this computer knows it has, so nothing was changed. To go on, sign out of Tessary on this computer and sign in again.",
    });
    assert.deepEqual(await diskOf(vault), before);
    assert.equal((await vault.status()).locked, true);
    assert.equal(server.user(email).identities.length, 1, 'no second identity registered');
    assert.equal(requests(server, 'POST', 'identity').length, 1);

    // The vault still opens, here and on a second device.
    await vault.completeSignIn(await answerFor(server,
      await vault.beginSignIn({ intent: 'unlock', returnTo: 'app', device: 'Test PC' }), { email, password: PASSWORD }));
    assert.deepEqual(await titles(vault), ['kept']);
    assert.deepEqual(await titles(await anotherDevice(server, email)), ['kept']);
  });

  test('an exchange or an identity registration of the wrong shape is refused and stores nothing', async () => {
    const server = createVaultServer();
    server.addUser({ email: 'quy@example.com', password: PASSWORD });
    const vault = await newDevice(server);
    const before = await diskOf(vault);
    for (const text of ['<html>proxy</html>', '{"token": ""}', '{"token": "t"}', '{"token": {"toString": 0}, "device": {}}']) {
      server.failNext({ method: 'POST', path: 'link/exchange', status: 200, text });
      await assert.rejects(signIn(vault, server, 'quy@example.com'), { code: 'bad-reply' }, text);
      assert.deepEqual(await diskOf(vault), before, text);
    }
    const stranger = await deriveIdentity(random(32));
    for (const body of [{}, { identity: null }, { identity: { ...stranger, version: 1 } }]) {
      server.failNext({ method: 'POST', path: 'identity', status: 200, body });
      await assert.rejects(signIn(vault, server, 'quy@example.com'), { code: 'bad-reply' }, JSON.stringify(body));
      assert.equal(await vault.local.get('identity'), null);
      assert.equal((await vault.status()).locked, true);
    }
    await signIn(vault, server, 'quy@example.com');
    assert.equal((await vault.status()).locked, false);
    for (const [call, path, method] of [['devices', 'devices', 'GET'], ['candidates', /candidates$/, 'GET']]) {
      server.failNext({ method, path, status: 200, text: '{"people": {}, "devices": 3}' });
      await assert.rejects(vault[call](await personalId(vault)), { code: 'bad-reply' }, call);
    }
  });
});

describe('one session lifetime', () => {
  test('a sync started while the sign-out request is in flight writes nothing back', async () => {
    const server = createVaultServer();
    // Bea's vault fills before Al's device ever syncs, so a cursor of Al's lies past it.
    const bea = await account(server, 'bea@example.com');
    await bea.saveItem({ vault: await personalId(bea), item: login('bea-1') });
    await bea.saveItem({ vault: await personalId(bea), item: login('bea-2') });
    server.addUser({ email: 'al@example.com', password: PASSWORD });
    const { fetch, hold } = lateFetch(server, 'sync');
    const gated = gatedIcons();
    const vault = await newDevice(server, { fetch });
    vault.icons = gated.icons;
    await signIn(vault, server, 'al@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('al') });

    const signingOut = server.hold({ method: 'DELETE', path: 'devices/current' });
    const out = vault.signOut();
    await signingOut.arrived(1);
    const deliver = hold();
    const syncing = vault.sync().then(() => 'written', (e) => e.code);
    await new Promise((resolve) => { setTimeout(resolve, 10); });
    signingOut.release();
    await gated.reached; // the sign-out has removed everything and is emptying the icons
    deliver();
    const outcome = await syncing;
    gated.release();
    await out;
    assert.equal(outcome, 'signed-out');
    for (const key of ['cache', 'identity', 'account', 'device']) assert.equal(await vault.local.get(key), null, key);

    // The next sign-in on this device, of another account, sees its whole vault.
    await signIn(vault, server, 'bea@example.com');
    assert.deepEqual(await titles(vault), ['bea-1', 'bea-2']);
  });

  test('a sign-in that stores a new device record never syncs from a cache left behind', async () => {
    const server = createVaultServer();
    const bea = await account(server, 'bo2@example.com');
    await bea.saveItem({ vault: await personalId(bea), item: login('bo') });
    const vault = await account(server, 'cal@example.com');
    await vault.saveItem({ vault: await personalId(vault), item: login('cal') });
    const left = await vault.local.get('cache');
    await vault.signOut();
    // As an older version of this program could leave it.
    await vault.local.set('cache', left);
    server.clearLog();
    await signIn(vault, server, 'bo2@example.com');
    assert.deepEqual(await titles(vault), ['bo']);
    assert.notEqual(new URLSearchParams(requests(server, 'GET', 'sync')[0].query).get('since'), left.cursor);
  });

  test('a sign-out while GET me is answered: the late reply writes no account back', async () => {
    const server = createVaultServer();
    const { fetch, hold } = lateFetch(server, 'me');
    server.addUser({ email: 'dot@example.com', password: PASSWORD });
    const vault = await newDevice(server, { fetch });
    await signIn(vault, server, 'dot@example.com');
    const deliver = hold();
    const refreshing = vault.refreshAccount().then(() => 'written', (e) => e.code);
    await vault.signOut();
    deliver();
    assert.equal(await refreshing, 'signed-out');
    for (const key of ['account', 'identity', 'device']) assert.equal(await vault.local.get(key), null, key);
  });

  test('keys unwrapped under keys since replaced are not written into the new ones', async () => {
    const server = createVaultServer();
    const backend = new GatedBackend();
    const vault = await newDevice(server, { backend });
    server.addUser({ email: 'eli@example.com', password: PASSWORD });
    await signIn(vault, server, 'eli@example.com');
    const { identity } = await vault.keys();
    const cache = await vault.local.get('cache');
    await vault.lock();
    await vault.setKeys(identity, identity.version);
    // The unwrapping reads the account record after it took the keys: lock and unlock there.
    const { reached, release } = backend.holdNext('account');
    const unwrapping = vault.unwrapVaultKeys(cache.vaults);
    await reached;
    await vault.lock();
    await vault.setKeys(identity, identity.version);
    release();
    await unwrapping;
    assert.deepEqual((await vault.keys()).vaults, {});
  });
});

// Values another client or member may have stored where text belongs.
const ODD_VALUES = [{ toString: 0 }, { toString: 'x', valueOf: 1 }, ['a', 'b'], [], 42, -0.5, null, true, {}];

/** Turns the event loop until `done()` holds. */
async function until(done, what) {
  const started = performance.now();
  while (!(await done())) {
    if (performance.now() - started > 20_000) throw new Error(`Waited too long for ${what}`);
    await new Promise((resolve) => { setImmediate(resolve); });
  }
}

/** How a method ended: 'done', or the message it was refused with. */
const outcome = (promise) => promise.then(() => 'done', (error) => error.message);

/** An account on a device of its own, made with `options` for the device. */
async function deviceOf(server, email, options) {
  server.addUser({ email, password: PASSWORD, organization: { name: 'Acme', can_share: true } });
  const vault = await newDevice(server, options);
  await signIn(vault, server, email);
  return vault;
}

/** Runs `start()` until it waits at `reached`, signs the device out, lets it go on. */
async function signOutDuring(vault, start, { reached, release }) {
  const result = outcome(start());
  await reached;
  await vault.signOut();
  release();
  return result;
}

const held = (gate) => ({ reached: gate.arrived(1), release: () => gate.release() });

/** Holds the next call of `object[name]` before it runs, until released. */
function holdNextCall(object, name) {
  const original = object[name];
  let arrived;
  let release;
  const reached = new Promise((resolve) => { arrived = resolve; });
  const opened = new Promise((resolve) => { release = resolve; });
  object[name] = async (...args) => {
    object[name] = original;
    arrived();
    await opened;
    return original.apply(object, args);
  };
  return { reached, release };
}

/** After a password change: the device locked, and the sign-in page's answer to an unlock. */
async function unlockAfterPasswordChange(server, vault, email) {
  server.changePassword(email, 'second password');
  await vault.lock();
  const address = await vault.beginSignIn({ intent: 'unlock', returnTo: 'app', device: 'Test PC' });
  return answerFor(server, address, { email, password: 'second password' });
}

/** The answer as a sign-in page gives it that hands over no previous key. */
const withoutPrevious = (answer) => ({ ...answer, hash: answer.hash.replace(/&?previous=[^&]+/, '') });

describe('one session lifetime: a lock, a sign-out or another sign-in in the middle of each write', () => {
  test('a sign-out while the sign-in code is exchanged: the sign-in stores nothing', async () => {
    const server = createVaultServer();
    server.addUser({ email: 'ari@example.com', password: PASSWORD });
    const vault = await newDevice(server);
    const result = await signOutDuring(vault, () => signIn(vault, server, 'ari@example.com'),
      held(server.hold({ method: 'POST', path: 'link/exchange' })));
    assert.equal(result, 'Sign in first.');
    assert.equal((await vault.status()).signedIn, false);
  });

  test('a sign-out in the middle: no identity is written back', async () => {
    const server = createVaultServer();
    const rows = [
      ['GET me answered and the account record written', async (email) => {
        const backend = new GatedBackend();
        const vault = await deviceOf(server, email, { backend });
        // Both differ from what the server answers, so the refresh writes both.
        await vault.local.set('account', { ...(await vault.local.get('account')), organization: null });
        await vault.local.set('identity', null);
        return [vault, () => vault.refreshAccount(), backend.holdNext('account', { op: 'set', after: true })];
      }],
      ['the first identity registered', async (email) => {
        server.addUser({ email, password: PASSWORD });
        const vault = await newDevice(server);
        return [vault, () => signIn(vault, server, email), held(server.hold({ method: 'POST', path: 'identity' }))];
      }],
      ['starting over with a new identity', async (email) => {
        const vault = await deviceOf(server, email);
        const answer = await unlockAfterPasswordChange(server, vault, email);
        await assert.rejects(vault.completeSignIn(withoutPrevious(answer)), { code: 'needs-previous' });
        return [vault, () => vault.startOver(), held(server.hold({ method: 'POST', path: 'identity' }))];
      }],
      ['the keys moved to the identity of a new password', async (email) => {
        const vault = await deviceOf(server, email);
        const answer = await unlockAfterPasswordChange(server, vault, email);
        return [vault, () => vault.completeSignIn(answer), held(server.hold({ method: 'POST', path: 'identity' }))];
      }],
      ['a sync that wrote the cache', async (email) => {
        const backend = new GatedBackend();
        const vault = await deviceOf(server, email, { backend });
        await (await anotherDevice(server, email)).saveItem({ vault: await personalId(vault), item: login('new') });
        return [vault, () => vault.sync(), backend.holdNext('cache', { op: 'set', after: true })];
      }],
    ];
    for (const [name, arrange] of rows) {
      const email = `${name.split(' ').at(-1)}@identity.example`;
      const [vault, start, gate] = await arrange(email);
      // The server does not hear of the sign-out, so what it holds still gets its answer.
      server.failNext({ method: 'DELETE', path: 'devices/current', offline: true });
      await signOutDuring(vault, start, gate);
      assert.equal(await vault.local.get('identity'), null, name);
      assert.equal((await vault.status()).signedIn, false, name);
    }
  });

  test('a sign-out in the middle: no rekey record, no session keys, no lifetime of the old account', async () => {
    const server = createVaultServer();
    // The unlock through the sign-in page after a password change, waiting once the refresh
    // wrote the identity: no question about the previous password is left behind.
    const backend = new GatedBackend();
    const asking = await deviceOf(server, 'rex@example.com', { backend });
    const answer = await unlockAfterPasswordChange(server, asking, 'rex@example.com');
    await asking.local.set('identity', null);
    await signOutDuring(asking, () => asking.completeSignIn(withoutPrevious(answer)),
      backend.holdNext('identity', { op: 'set', after: true }));
    assert.equal((await asking.status()).needsPrevious, false);

    // An unlock without the server, waiting once it read the stored identity: no keys.
    const offlineDisk = new GatedBackend();
    const offline = await deviceOf(server, 'sue@example.com', { backend: offlineDisk });
    const kept = await keptOf(offline);
    await offline.lock();
    server.offline = true;
    await signOutDuring(offline, () => offline.unlockWithIdentity(kept), offlineDisk.holdNext('identity', { after: true }));
    server.offline = false;
    assert.equal(await offline.session.get('keys'), null);
    assert.equal((await offline.status()).locked, true);

    // An unlock waiting once it stored the session keys: the sign-out's lifetime stays, so
    // nothing of the old account (its cached vaults) shows after.
    const session = new GatedBackend();
    const late = await deviceOf(server, 'ty@example.com', { session });
    const keptToo = await keptOf(late);
    await late.lock();
    const gate = session.holdNext('keys', { op: 'set', after: true });
    const unlocking = outcome(late.unlockWithIdentity(keptToo));
    await gate.reached;
    await late.signOut();
    server.offline = true;
    gate.release();
    await unlocking;
    server.offline = false;
    assert.deepEqual(await late.vaults(), []);
  });

  test('a 401 for an account signed out meanwhile leaves the next account alone', async () => {
    const server = createVaultServer();
    server.addUser({ email: 'bee@example.com', password: PASSWORD });
    const vault = await deviceOf(server, 'al2@example.com');
    const gate = server.hold({ method: 'GET', path: 'sync' });
    // Refused once it reaches the server: the sign-out below signs the device out there too.
    const first = outcome(vault.sync());
    await gate.arrived(1);
    await vault.signOut();
    const signingIn = outcome(signIn(vault, server, 'bee@example.com'));
    await until(async () => Boolean(await vault.session.get('keys')), 'the next account unlocked');
    gate.release();
    assert.equal(await first, 'This device was signed out of Tessary. Sign in again.');
    assert.equal(await signingIn, 'done');
    assert.deepEqual([(await vault.status()).signedIn, (await vault.status()).email], [true, 'bee@example.com']);
  });

  test('a sign-out that ends after another sign-out, or a 401 clean-up, undoes no sign-in begun since', async () => {
    const server = createVaultServer();
    for (const [i, first] of ['another sign-out', 'a 401 clean-up'].entries()) {
      const vault = await deviceOf(server, `first${i}@example.com`);
      const gated = gatedIcons();
      vault.icons = gated.icons;
      let ending;
      if (first === 'another sign-out') {
        ending = outcome(vault.signOut());
      } else {
        server.revokeDevice((await vault.local.get('device')).token);
        ending = outcome(vault.sync());
      }
      await gated.reached;
      await vault.signOut();
      server.addUser({ email: `next${i}@example.com`, password: PASSWORD });
      const gate = server.hold({ method: 'POST', path: 'link/exchange' });
      const signingIn = outcome(signIn(vault, server, `next${i}@example.com`));
      await gate.arrived(1);
      gated.release();
      await ending;
      gate.release();
      assert.equal(await signingIn, 'done', first);
      assert.equal((await vault.status()).locked, false, first);
    }
  });

  test('the session keys asked for while a lock lands: refused, whether read or being imported', async () => {
    const server = createVaultServer();
    const session = new GatedBackend();
    const vault = await deviceOf(server, 'kai@example.com', { session });
    const { identity } = await vault.keys();
    const gate = session.holdNext('keys', { after: true });
    const reading = outcome(vault.keys());
    await gate.reached;
    await vault.lock();
    gate.release();
    assert.equal(await reading, 'Tessary is locked.');

    // The first use after an unlock imports the private keys.
    await vault.setKeys(identity, identity.version);
    const { reached, release } = holdNextCall(globalThis.crypto.subtle, 'importKey');
    const importing = outcome(vault.keys());
    await reached;
    await vault.lock();
    release();
    assert.equal(await importing, 'Tessary is locked.');
  });

  test('a sync in flight for an account signed out meanwhile answers nobody of the next account', async () => {
    const server = createVaultServer();
    server.addUser({ email: 'bo3@example.com', password: PASSWORD, organization: { name: 'Acme', can_share: true } });
    // The answer to one device token's sync reaches the device late.
    let lateFor = null;
    let arrived;
    let deliver;
    const reached = new Promise((resolve) => { arrived = resolve; });
    const late = new Promise((resolve) => { deliver = resolve; });
    const fetch = async (url, init) => {
      const response = await server.fetch(url, init);
      if (lateFor && String(url).includes('/api/v1/sync') && init.headers.Authorization === `Bearer ${lateFor}`) {
        lateFor = null;
        arrived();
        await late;
      }
      return response;
    };
    const vault = await deviceOf(server, 'al3@example.com', { fetch });
    lateFor = (await vault.local.get('device')).token;
    const first = outcome(vault.sync());
    await reached;
    await vault.signOut();
    const signingIn = outcome(signIn(vault, server, 'bo3@example.com'));
    await until(async () => Boolean(await vault.session.get('keys')), 'the next account unlocked');
    const next = outcome(vault.sync());
    deliver();
    assert.equal(await first, 'Sign in first.');
    assert.equal(await next, 'done');
    assert.equal(await signingIn, 'done');
  });

  test('entries and vault views opened while the keys or a lock move on are never answered', async () => {
    const server = createVaultServer();
    const session = new GatedBackend();
    const vault = await deviceOf(server, 'fen@example.com', { session });
    const owner = await account(server, 'own@example.com');
    vault.dropIndex();
    const gate = session.holdNext('keys', { after: true });
    const listing = vault.entries();
    await gate.reached;
    // A vault shared meanwhile: its key and its item arrive with the sync below.
    const team = await owner.createSharedVault('Team');
    await owner.addMember(team, (await owner.candidates(team, 'fen@'))[0]);
    await owner.saveItem({ vault: team, item: login('shared') });
    await vault.sync();
    gate.release();
    assert.deepEqual((await listing).map((e) => e.item.title), ['shared']);

    const viewGate = session.holdNext('keys', { after: true });
    const views = vault.vaults();
    await viewGate.reached;
    await vault.lock();
    viewGate.release();
    assert.deepEqual((await views).map((v) => [v.name, v.open]), [['Personal', false], ['Shared vault', false]]);
  });

  test('the vault cache in memory: none kept for a signed-out account, none older than one just written', async () => {
    const server = createVaultServer();
    const gated = gatedIcons();
    const vault = await deviceOf(server, 'gil@example.com');
    vault.icons = gated.icons;
    const gate = server.hold({ method: 'DELETE', path: 'devices/current' });
    const out = vault.signOut();
    await gate.arrived(1);
    await vault.vaults(); // the cache read while the sign-out waits for the server
    gate.release();
    await gated.reached; // the sign-out has removed the cache
    assert.deepEqual(await vault.vaults(), []);
    gated.release();
    await out;

    const backend = new GatedBackend();
    const reader = await deviceOf(server, 'hal2@example.com', { backend });
    const personal = await personalId(reader);
    await reader.saveItem({ vault: personal, item: login('a') });
    reader.life.account.cache = undefined; // as after a restart: the cache is read from disk
    const read = backend.holdNext('cache', { after: true });
    const viewing = reader.vaults();
    await read.reached;
    await (await anotherDevice(server, 'hal2@example.com')).saveItem({ vault: personal, item: login('b') });
    await reader.sync();
    read.release();
    await viewing;
    assert.deepEqual(await titles(reader), ['a', 'b']);
  });
});

describe('a lock ends every use of the vault keys', () => {
  test('a 400-row import over a slow server, locked at about 110: nothing goes up after the lock, and again after unlocking exactly the missing rows', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'imp@example.com');
    const personal = await personalId(vault);
    const kept = await keptOf(vault);
    const rows = Array.from({ length: 400 }, (_, i) => login(`row${i}`, `user${i}`, `pw${i}`));
    const uploads = () => requests(server, 'POST', 'items').length;
    server.latency = 250;
    server.clearLog();
    const importing = vault.importItems(personal, rows).then(() => null, (error) => error);
    await until(() => uploads() >= 110, 'about 110 uploads');
    await vault.lock();
    const atLock = server.log.length;
    const refusal = await importing;
    server.latency = 0;

    assert.equal(refusal?.code, 'locked');
    const done = Number(/^Imported (\d+) of 400 before this went wrong: Tessary is locked\.$/.exec(refusal.message)?.[1]);
    assert.ok(done >= 110 && done < 400, refusal.message);
    // The uploads of the group on its way when the lock came may finish; no new one starts.
    assert.deepEqual(afterLock(server, atLock), []);
    assert.equal(uploads(), done);

    await vault.unlockWithIdentity(kept);
    assert.deepEqual(await vault.importItems(personal, rows), { imported: 400 - done, duplicates: done });
    assert.equal((await (await anotherDevice(server, 'imp@example.com')).entries()).length, 400);
  });

  test('a lock while a write seals: it is refused "locked" and nothing it sealed reaches the server', async () => {
    const server = createVaultServer();
    const owner = await account(server, 'own@seal.example');
    const personal = await personalId(owner);
    const withField = { ...login('tidy', ''), fields: [{ name: 'E-mail', value: 'me@mail.example', hidden: false }] };
    const tidy = await owner.saveItem({ vault: personal, item: withField });
    const team = await owner.createSharedVault('Sealed');
    await owner.saveItem({ vault: team, item: login('wiki') });
    await account(server, 'mem@seal.example');
    await account(server, 'new@seal.example');
    await owner.addMember(team, (await owner.candidates(team, 'mem@'))[0]);
    // As after a password change of the member's: the envelope is for an identity gone by.
    server.forgeEnvelope(team, 'mem@seal.example', { recipient_identity_version: 0 });
    await owner.sync();
    const stale = (await owner.vaults()).find((v) => v.id === team).members.find((m) => m.needs_reshare);
    const kept = await keptOf(owner);

    const writes = [
      ['a new item', () => owner.saveItem({ vault: personal, item: login('new') })],
      ['an edited item', async () => {
        const entry = await owner.entry(tidy);
        return owner.saveItem({ ...entry, item: { ...entry.item, notes: 'edited' } });
      }],
      ['an import', () => owner.importItems(personal, [login('imported')])],
      ['a tidy-up of fields', () => owner.reconcileFields([personal], { field: 'E-mail', target: 'username' })],
      ['a new shared vault', () => owner.createSharedVault('Another')],
      ['a new name', () => owner.renameVault(team, 'Renamed')],
      ['a new member', async () => owner.addMember(team, (await owner.candidates(team, 'new@'))[0])],
      ['a re-share', () => owner.reshare(team, stale)],
      ['a key change', () => owner.rotateVault(team)],
    ];
    for (const [name, write] of writes) {
      await owner.unlockWithIdentity(kept);
      const { error, sent } = await lockedWhileSealing(server, owner, write);
      assert.equal(error?.code, 'locked', name);
      assert.deepEqual(sent, [], name);
      assert.equal((await owner.status()).locked, true, name);
    }
  });

  test('a lock while an unlock seals: the first personal vault, the vault keys moved to a new password', async () => {
    const server = createVaultServer();
    const unlocks = [
      ['the personal vault of a first sign-in', async (email) => {
        server.addUser({ email, password: PASSWORD });
        const vault = await newDevice(server);
        const answer = await answerFor(server, await vault.beginSignIn({ returnTo: 'app', device: 'Test PC' }),
          { email, password: PASSWORD });
        return [vault, () => vault.completeSignIn(answer)];
      }],
      ['the keys moved by the previous password', async (email) => {
        const vault = await deviceOf(server, email);
        await vault.saveItem({ vault: await personalId(vault), item: login('kept') });
        const answer = await unlockAfterPasswordChange(server, vault, email);
        await assert.rejects(vault.completeSignIn(withoutPrevious(answer)), { code: 'needs-previous' });
        return [vault, () => vault.providePreviousPassword(PASSWORD)];
      }],
    ];
    for (const [i, [name, arrange]] of unlocks.entries()) {
      const [vault, unlock] = await arrange(`u${i}@seal.example`);
      const { error, sent } = await lockedWhileSealing(server, vault, unlock);
      assert.equal(error?.code, 'locked', name);
      assert.deepEqual(sent, [], name);
      assert.deepEqual(await vault.status().then((s) => [s.locked, s.needsPrevious]), [true, false], name);
      assert.equal(await vault.session.get('keys'), null, name);
    }
  });

  test('a key change cut by a lock: before its request nothing changes, during it the change is whole; every member reads every item', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@cut.example');
    const ben = await account(server, 'ben@cut.example');
    const team = await ann.createSharedVault('Cut');
    await ann.addMember(team, (await ann.candidates(team, 'ben'))[0]);
    for (const title of ['a', 'b', 'c']) await ann.saveItem({ vault: team, item: login(title) });
    const kept = await keptOf(ann);
    const readers = async () => {
      await ann.unlockWithIdentity(kept);
      await ben.sync();
      return [await titles(ann), await titles(ben), (await ben.vaults()).find((v) => v.id === team).name];
    };

    // Locked while the new key is being sealed for the members: nothing is sent and the
    // vault stays under its old key, which every member still holds.
    const { error, sent } = await lockedWhileSealing(server, ann, () => ann.rotateVault(team));
    assert.deepEqual([error?.code, sent], ['locked', []]);
    assert.equal(server.vault(team).keyVersion, 1);
    assert.deepEqual(await readers(), [['a', 'b', 'c'], ['a', 'b', 'c'], 'Cut']);

    // Locked while its one request is on the way: the server takes the whole change in that
    // request (the new key version, every item and the name sealed again, an envelope for
    // every member) or none of it. The sync after it, locked, holds no key; the next unlock
    // opens this account's new envelope, and the member opens theirs.
    const gate = server.hold({ method: 'POST', path: `vaults/${team}/rotate` });
    const second = ann.rotateVault(team).then(() => null, (error) => error);
    await gate.arrived(1);
    await ann.lock();
    gate.release();
    assert.equal(await second, null);
    assert.equal(server.vault(team).keyVersion, 2);
    assert.equal(await ann.session.get('keys'), null);
    assert.deepEqual(await readers(), [['a', 'b', 'c'], ['a', 'b', 'c'], 'Cut']);
  });
});

/** The requests that reached the server since the log had `length` entries, the syncs left out. */
const afterLock = (server, length) => server.log.slice(length).map((e) => `${e.method} ${e.route}`).filter((r) => r !== 'GET sync');

/**
 * Runs `start()` and locks `vault` while the first sealing or key wrapping it does is under
 * way; answers how it ended (`error`, null when it went through) and what reached the
 * server after the lock (`sent`, the syncs left out).
 */
async function lockedWhileSealing(server, vault, start) {
  const sealing = holdNextCall(globalThis.crypto.subtle, 'encrypt');
  const running = start().then(() => null, (error) => error);
  await sealing.reached;
  await vault.lock();
  const atLock = server.log.length;
  sealing.release();
  return { error: await running, sent: afterLock(server, atLock) };
}

describe('values of other members', () => {
  test('odd values in every item section and in a vault name break no list, helper or import', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@odd.example');
    const personal = await personalId(ann);
    const oddItems = ODD_VALUES.flatMap((v) => [
      { ...blankItem('login'), title: v, notes: v, tags: [v], fields: [{ name: v, value: v }],
        login: { username: v, password: v, urls: [v], totp: v, passkeys: [v] } },
      { ...blankItem('card'), card: { cardholder: v, number: v, expMonth: v, expYear: v, cvv: v, brand: v } },
      { ...blankItem('identity'), identity: { firstName: v, lastName: v, email: v, address1: v } },
      { ...blankItem('note'), title: v, notes: v },
      { ...blankItem('login'), login: v },
    ]);
    for (const item of oddItems) await ann.saveItem({ vault: personal, item });
    const named = [];
    for (const v of ODD_VALUES) named.push(await ann.createSharedVault(v, v));

    const other = await anotherDevice(server, 'ann@odd.example');
    const entries = await other.entries();
    assert.equal(entries.length, oddItems.length);
    for (const entry of entries) {
      assert.equal(typeof displayTitle(entry.item), 'string');
      assert.equal(typeof subtitle(entry.item), 'string');
      assert.equal(typeof hasTotp(entry.item), 'boolean');
      assert.equal(typeof duplicateKey(entry.item), 'string');
    }
    assert.equal(sortEntries(entries).length, entries.length);
    assert.ok(search(entries, '42').length > 0, 'a number reads as its text');
    // A tolerant reader changes nothing that is stored.
    const stored = entries.find((e) => e.item.type === 'note' && Array.isArray(e.item.title) && e.item.title.length === 2);
    assert.deepEqual([stored.item.title, stored.item.notes], [['a', 'b'], ['a', 'b']]);

    const views = await other.vaults();
    assert.equal(views[0].kind, 'personal');
    for (const [i, id] of named.entries()) {
      const view = views.find((v) => v.id === id);
      const v = ODD_VALUES[i];
      assert.equal(view.name, typeof v === 'number' ? String(v) : 'Shared vault', JSON.stringify(v));
      assert.equal(view.description, typeof v === 'number' ? String(v) : '');
    }
    // Importing beside them, and the same odd items again, sends only what is new.
    const result = await other.importItems(personal, [login('fresh'), ...oddItems]);
    assert.equal(result.imported, 1);
  });
});

describe('sync replies', () => {
  test('odd sync replies: refused before the cache is written, or their unusable records left out', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'sy@example.com');
    const personal = await personalId(vault);
    await vault.saveItem({ vault: personal, item: login('one') });
    const { identity } = await vault.keys();
    const disk = () => JSON.stringify(vault.backend.values.get('cache'));
    const before = disk();
    // What the server would answer now: nothing has changed.
    const reply = await new Api(server.origin, (await vault.local.get('device')).token, server.fetch).sync(0);
    const [record] = reply.vaults;
    const oddWrapper = {
      ...record, id: 'odd-wrapper', meta: '',
      envelope: { ...record.envelope, wrapper: { toString: 0 }, recipient_identity_version: identity.version },
    };
    const cases = [
      ['an object cursor', { ...reply, cursor: { at: 1 } }, 'bad-reply'],
      ['no cursor', { ...reply, cursor: undefined }, 'bad-reply'],
      ['a list cursor', { ...reply, cursor: [1] }, 'bad-reply'],
      ['an identity that is no record', { ...reply, identity: { version: 'x' } }, 'bad-reply'],
      ['items not a list', { ...reply, items: { a: 1 } }, 'bad-reply'],
      ['null records', { ...reply, vaults: [null, ...reply.vaults], items: [null, 5, 'x', ...reply.items] }, 'same'],
      ['a number vault id', { ...reply, vaults: [...reply.vaults, { ...record, id: 7 }] }, 'same'],
      ['a number item id', { ...reply, items: [...reply.items, { ...reply.items[0], id: 8 }] }, 'same'],
      ['an object item id', { ...reply, items: [...reply.items, { ...reply.items[0], id: { toString: 0 } }] }, 'same'],
      ['an envelope wrapper that is no text', { ...reply, vaults: [...reply.vaults, oddWrapper] }, 'kept, not open'],
    ];
    for (const [name, body, outcome] of cases) {
      server.failNext({ method: 'GET', path: 'sync', status: 200, body });
      if (outcome === 'bad-reply') {
        await assert.rejects(vault.sync(), { code: 'bad-reply' }, name);
        assert.equal(disk(), before, name);
      } else {
        await vault.sync();
        const views = await vault.vaults();
        if (outcome === 'same') {
          assert.deepEqual(await vault.local.get('cache'), JSON.parse(before), name);
        } else {
          assert.equal(views.find((v) => v.id === 'odd-wrapper').open, false, name);
        }
      }
      assert.deepEqual(await titles(vault), ['one'], name);
    }
    // An older version could store an object cursor: it reads as no cache, and the next sync is whole.
    await vault.local.set('cache', { ...JSON.parse(before), cursor: { at: 1 } });
    vault.life.account.cache = undefined;
    server.clearLog();
    await vault.sync();
    assert.equal(new URLSearchParams(requests(server, 'GET', 'sync')[0].query).get('since'), '0');
    assert.deepEqual(await vault.local.get('cache'), JSON.parse(before));
  });

  test('an opened entry is opened again when a new ciphertext comes at the same revision', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'rev@example.com');
    const personal = await personalId(vault);
    const id = await vault.saveItem({ vault: personal, item: login('before') });
    assert.deepEqual(await titles(vault), ['before']);
    // A restore on the server: other contents, same revision.
    const held = await vault.vaultKey(personal);
    const record = server.item(id);
    record.ciphertext = await seal(held.key, itemAad(personal, held.version, id), login('restored'));
    await vault.sync({ full: true });
    assert.equal((await vault.entry(id)).revision, record.revision);
    assert.deepEqual(await titles(vault), ['restored']);
  });
});

describe('completing a sign-in', () => {
  test('two completions of one answer at once: one signs in, the other is refused and changes nothing', async () => {
    for (const intent of ['link', 'unlock']) {
      const server = createVaultServer();
      const vault = await account(server, 'two@example.com');
      await vault.lock();
      server.clearLog();
      const address = await vault.beginSignIn({ intent, returnTo: 'app', device: 'Test PC' });
      const answer = await answerFor(server, address, { email: 'two@example.com', password: PASSWORD });
      const outcomes = await Promise.allSettled([vault.completeSignIn(answer), vault.completeSignIn(answer)]);
      assert.deepEqual(outcomes.map((o) => o.value ?? o.reason.code).sort(), [{ done: true }, 'bad-state'].sort(), intent);
      assert.equal(requests(server, 'POST', 'link/exchange').length, intent === 'link' ? 1 : 0, intent);
      assert.equal(requests(server, 'GET', 'me').length, intent === 'link' ? 2 : 1, intent);
      assert.equal((await vault.status()).locked, false);
    }
  });
});

// -----------------------------------------------------------------------------------------
// Bounded fuzzing with a fixed seed: the same cases on every run, a few seconds in all.
// Only the invariants are asserted: no failure but the service's own, nothing stored
// changed by a refusal or by reading.

/** A small seeded generator (mulberry32): numbers in [0, 1). */
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const FUZZ_VALUES = [...ODD_VALUES, '', ' ', 'text', 'otpauth://totp/x?secret=JBSWY3DPEHPK3PXP', 'JBSWY3DPEHPK3PXP',
  'https://example.com', 0, 1, NaN, Infinity, undefined, { a: { b: 1 } }, [null], [{ toString: 0 }]];

function oddValue(rnd, depth = 0) {
  const v = FUZZ_VALUES[Math.floor(rnd() * FUZZ_VALUES.length)];
  if (depth < 2 && rnd() < 0.1) return [oddValue(rnd, depth + 1), oddValue(rnd, depth + 1)];
  return v;
}

/** Replaces, removes or adds one member somewhere inside `value` (a JSON-like tree). */
function mutate(value, rnd) {
  const copy = structuredClone(value);
  const walk = [];
  const visit = (node) => {
    if (node !== null && typeof node === 'object') {
      walk.push(node);
      for (const key of Object.keys(node)) visit(node[key]);
    }
  };
  visit(copy);
  const node = walk[Math.floor(rnd() * walk.length)];
  const keys = Object.keys(node);
  const key = keys.length && rnd() < 0.8 ? keys[Math.floor(rnd() * keys.length)] : ['id', 'vault', 'cursor', 'x'][Math.floor(rnd() * 4)];
  if (rnd() < 0.15 && !Array.isArray(node)) delete node[key];
  else node[key] = oddValue(rnd);
  return copy;
}

function itemWithOddValues(rnd) {
  const type = ['login', 'card', 'identity', 'note', 'other'][Math.floor(rnd() * 5)];
  let item = { ...blankItem(TYPES_OF[type] ?? 'note'), type };
  for (let n = 1 + Math.floor(rnd() * 4); n > 0; n--) item = mutate(item, rnd);
  return rnd() < 0.05 ? oddValue(rnd) : item;
}
const TYPES_OF = { login: 'login', card: 'card', identity: 'identity', note: 'note' };

describe('bounded fuzz', () => {
  test('items with odd values through normalize and every list helper', () => {
    const rnd = seeded(0x7e55a1);
    const entries = [];
    for (let i = 0; i < 3000; i++) {
      const item = itemWithOddValues(rnd);
      const before = JSON.stringify(item);
      const normal = normalize(item);
      if (item !== null && typeof item === 'object' && !Array.isArray(item)) {
        // Everything but the lists and the section that normalize completes stays as it was.
        for (const key of Object.keys(item)) {
          if (['fields', 'tags', 'login', 'card', 'identity'].includes(key)) continue;
          assert.deepEqual(normal[key], item[key], before);
        }
      }
      for (const it of [item, normal]) {
        displayTitle(it);
        subtitle(it);
        hasTotp(it);
        duplicateKey(it);
      }
      entries.push({ id: String(i), item: normal });
      assert.equal(JSON.stringify(item), before, 'reading changes nothing');
    }
    assert.equal(sortEntries(entries).length, entries.length);
    search(entries, 'a 4');
    const items = entries.map((e) => e.item);
    for (const { name } of loginFieldNames(items).slice(0, 3)) {
      for (const target of ['username', 'password', 'website', 'totp']) reconcileFields(items, { field: name, target });
    }
  });

  test('mutated sync replies: only the service\'s own refusals, and a refusal leaves the cache as it was', async () => {
    const server = createVaultServer();
    const ann = await account(server, 'ann@fuzz.example');
    const bob = await account(server, 'bob@fuzz.example');
    const shared = await ann.createSharedVault('Fuzz', 'shared');
    await ann.addMember(shared, (await ann.candidates(shared, 'bob'))[0]);
    const rnd = seeded(0xc0ffee);
    for (let i = 0; i < 6; i++) await ann.saveItem({ vault: i % 2 ? shared : await personalId(ann), item: itemWithOddValues(rnd) });
    await bob.sync();
    const opened = (await bob.entries()).length;
    const token = (await bob.local.get('device')).token;
    const base = await new Api(server.origin, token, server.fetch).sync(0);
    const disk = () => JSON.stringify(bob.backend.values.get('cache'));
    const own = (e) => e instanceof VaultError || e instanceof ApiError;
    let refused = 0;
    for (let i = 0; i < 1500; i++) {
      let reply = base;
      for (let n = 1 + Math.floor(rnd() * 3); n > 0; n--) reply = mutate(reply, rnd);
      const before = disk();
      server.failNext({ method: 'GET', path: 'sync', status: 200, body: reply });
      try {
        await bob.sync();
      } catch (error) {
        assert.ok(own(error), `case ${i}: ${error?.stack}`);
        assert.equal(disk(), before, `case ${i}`);
        refused++;
      }
      try {
        const entries = await bob.entries();
        sortEntries(entries);
        for (const entry of entries) { displayTitle(entry.item); subtitle(entry.item); duplicateKey(entry.item); }
        await bob.vaults();
      } catch (error) {
        assert.ok(own(error), `case ${i}: ${error?.stack}`);
      }
      // Back to the server's own state every few cases, so mutations do not pile up.
      if (i % 10 === 9) await bob.sync({ full: true });
    }
    assert.ok(refused > 100 && refused < 1400, `a mix of refused and applied replies (${refused} refused)`);
    await bob.sync({ full: true });
    assert.equal((await bob.entries()).length, opened);
  });
});
