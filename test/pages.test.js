// The page protocol through the host's shim, as the page uses it: one table of message
// types and reply shapes against the fixture vault server, then the refusal rules.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultServer } from './server/index.js';
import { blankItem } from '../page/src/lib/items.js';
import { totp } from '../page/src/lib/totp.js';
import { CONFLICT } from '../page/src/lib/vault.js';
import { FAILED, codeFor } from '../page/src/lib/pages.js';
import { unlockedHost, startHost, send, NOW, PASSWORD } from './host-kit.js';
import { signedInDevice } from './server/device.js';

const STATUS_KEYS = ['email', 'locked', 'name', 'needsPrevious', 'organization', 'server', 'signedIn'];
const keysOf = (value) => Object.keys(value).sort();

const SECRET = 'JBSWY3DPEHPK3PXP';
const login = (title, totpSetting = '') => ({
  ...blankItem('login'),
  title,
  login: { ...blankItem('login').login, username: 'ann', password: 'pw-of-ann', urls: [`https://${title}.example`], totp: totpSetting },
});

describe('page messages and their replies', () => {
  test('every row answers with its reply shape', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, 'ann@example.com');
    const { vault } = kit.host;
    const personal = (await vault.vaults())[0].id;
    const withCode = (await send(kit, { type: 'save-item', entry: { vault: personal, item: login('code', SECRET) } })).id;
    const noCode = (await send(kit, { type: 'save-item', entry: { vault: personal, item: login('plain', 'not a key!') } })).id;
    const expectedCode = await totp({ secret: SECRET, period: 30, digits: 6, algorithm: 'SHA1' }, NOW / 1000);
    const iconRequests = () => server.log.filter((e) => e.route?.includes('icons')).length;

    const rows = [
      [{ type: 'status' }, (r) => {
        assert.deepEqual(keysOf(r), [...STATUS_KEYS, 'hello', 'platform'].sort());
        assert.equal(r.platform, 'desktop');
        assert.deepEqual(r.hello, { available: true, on: false });
      }],
      [{ type: 'set-server', server: server.origin }, (r) => {
        assert.deepEqual(keysOf(r), [...STATUS_KEYS, 'platform'].sort());
        assert.equal(r.platform, 'desktop');
      }],
      [{ type: 'settings' }, (r) => assert.equal(r.autoLockMinutes, 30)],
      [{ type: 'update-settings', changes: { autoLockMinutes: 5 } }, (r) => assert.equal(r.autoLockMinutes, 5)],
      [{ type: 'update-settings' }, async (r) => {
        assert.equal(r.autoLockMinutes, 5);
        assert.deepEqual(await kit.local.get('settings'), r); // stored whole
      }],
      [{ type: 'entries' }, async (r) => {
        assert.deepEqual(keysOf(r), ['entries']);
        assert.equal(r.entries, await vault.entries()); // the service's own list, not a copy
        assert.equal(r.entries.length, 2);
      }],
      [{ type: 'vaults' }, (r) => {
        assert.deepEqual(r.vaults.map((v) => v.id), [personal]);
        assert.equal(r.me.email, 'ann@example.com');
      }],
      [{ type: 'totp', id: withCode }, (r) => assert.deepEqual(r, { code: expectedCode })],
      [{ type: 'totp', id: noCode }, (r) => assert.deepEqual(r, { code: null })],
      [{ type: 'totp', id: 'no-such-item' }, (r) => assert.deepEqual(r, {})],
      [{ type: 'move-item', id: withCode, vault: personal }, (r) => assert.deepEqual(r, { id: withCode })],
      [{ type: 'import-items', vault: personal, items: [login('code', SECRET), login('new')] }, (r) => {
        assert.deepEqual(r, { imported: 1, duplicates: 1 });
      }],
      [{ type: 'reconcile-fields', vaults: [personal], options: { field: 'username', target: 'ann', remove: false } },
        (r) => assert.deepEqual(keysOf(r), ['changedElsewhere', 'filled', 'left', 'same', 'updated'])],
      [{ type: 'create-vault', name: 'Team', description: 'shared' }, (r) => {
        assert.deepEqual(keysOf(r), ['id']);
        kit.shared = r.id;
      }],
      [() => ({ type: 'rename-vault', id: kit.shared, name: 'Team 2', description: '' }), (r) => assert.deepEqual(r, {})],
      [() => ({ type: 'candidates', id: kit.shared, q: '' }), (r) => assert.deepEqual(keysOf(r), ['people'])],
      [() => ({ type: 'delete-vault', id: kit.shared }), (r) => assert.deepEqual(r, {})],
      [{ type: 'devices' }, (r) => assert.equal(r.devices.length, 1)],
      [{ type: 'sync' }, (r) => assert.deepEqual(r, {})],
      [{ type: 'delete-item', id: noCode }, (r) => assert.deepEqual(r, {})],
      [{ type: 'copy', text: 'pw-of-ann' }, (r) => {
        assert.deepEqual(r, {});
        assert.equal(kit.clipboard.text, 'pw-of-ann');
      }],
      [{ type: 'copy' }, () => assert.equal(kit.clipboard.text, '')],
      // "ask" missing asks the server; only false keeps to this device's copy.
      [{ type: 'site-icons', domains: ['one.example'] }, (r) => {
        assert.deepEqual(keysOf(r), ['icons', 'missing']);
        assert.equal(iconRequests(), 1);
      }],
      [{ type: 'site-icons', domains: ['two.example'], ask: false }, (r) => {
        assert.deepEqual(r.missing, ['two.example']);
        assert.equal(iconRequests(), 1);
      }],
      [{ type: 'site-icons', domains: ['two.example'], ask: 0 }, () => assert.equal(iconRequests(), 2)],
      [{ type: 'app-version' }, (r) => assert.deepEqual(r, { version: '1.4.2' })],
      [{ type: 'check-for-updates' }, (r) => assert.deepEqual(r, { ok: true })],
      [{ type: 'constructor' }, (r) => assert.deepEqual(r, { error: 'unknown' })],
      [{ type: 'toString' }, (r) => assert.deepEqual(r, { error: 'unknown' })],
      [{ type: 'no-such-type' }, (r) => assert.deepEqual(r, { error: 'unknown' })],
      [null, (r) => assert.deepEqual(r, { error: 'failed', message: FAILED })],
      [{ type: 7 }, (r) => assert.deepEqual(r, { error: 'failed', message: FAILED })],
      ['status', (r) => assert.deepEqual(r, { error: 'failed', message: FAILED })],
      [{ type: 'lock' }, (r) => {
        assert.deepEqual(keysOf(r), STATUS_KEYS);
        assert.equal(r.locked, true);
      }],
      [{ type: 'sign-out' }, (r) => {
        assert.deepEqual(keysOf(r), STATUS_KEYS);
        assert.equal(r.signedIn, false);
      }],
      [{ type: 'vaults' }, (r) => assert.deepEqual(r, { vaults: [], me: null })],
    ];
    server.clearLog();
    for (const [given, check] of rows) {
      const message = typeof given === 'function' ? given() : given;
      const reply = await send(kit, message);
      await check(reply);
    }
    assert.equal(server.log.filter((e) => e.route?.includes('icons')).length, 2);
  });

  test('codeFor reads bare keys and otpauth addresses, and nothing else', async (t) => {
    t.mock.timers.enable({ apis: ['Date'], now: NOW });
    const expected = await totp({ secret: SECRET }, NOW / 1000);
    assert.deepEqual(await codeFor(login('a', SECRET.toLowerCase())), expected);
    assert.deepEqual(await codeFor(login('a', `otpauth://totp/A:ann?secret=${SECRET}&issuer=A`)), expected);
    for (const setting of ['', 'otpauth://hotp/A?secret=JBSWY3DP', '0189']) {
      assert.equal(await codeFor(login('a', setting)), null, setting);
    }
    assert.equal(await codeFor({ ...blankItem('note') }), null);
  });
});

describe('refusals', () => {
  test('a conflict carries the server revision; a server error carries no details or body', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, 'ann@example.com');
    const personal = (await kit.host.vault.vaults())[0].id;
    const id = (await send(kit, { type: 'save-item', entry: { vault: personal, item: login('site') } })).id;
    const entry = await kit.host.vault.entry(id);
    // Another device of the account changes it meanwhile.
    const other = await signedInDevice(server, 'ann@example.com', PASSWORD);
    await other.saveItem({ ...(await other.entry(id)), item: login('site 2') });

    const stale = await send(kit, { type: 'save-item', entry: { id, vault: personal, revision: entry.revision, item: login('x') } });
    assert.deepEqual(stale, { error: 'conflict', message: CONFLICT, details: { revision: entry.revision + 1 } });

    server.failNext({ method: 'GET', path: 'devices', status: 503, body: { error: 'busy', message: 'Busy now.', detail: 'x' } });
    const refused = await send(kit, { type: 'devices' });
    assert.deepEqual(keysOf(refused), ['error', 'message']);
    assert.equal(typeof refused.message, 'string');
  });

  test('any other error is "failed", logged without the message that caused it', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    kit.host.vault.unlockWithPassword = async () => { throw new TypeError('broken inside'); };
    const reply = await send(kit, { type: 'unlock-password', password: 'hunter2-very-secret' });
    assert.deepEqual(reply, { error: 'failed', message: 'Something went wrong. Try again.' });
    assert.equal(kit.console.lines.length, 1);
    const [line] = kit.console.lines;
    assert.match(line, /unlock-password/);
    assert.match(line, /TypeError: broken inside/);
    assert.doesNotMatch(line, /hunter2/);
  });
});
