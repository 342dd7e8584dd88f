// Import uploads and the field tidy-up against the fixture vault server, in a personal and a
// shared vault: which rows are left out as already there, a retry after a failed import
// once rows it uploaded changed, and work that went through reported as done when only the
// sync after it failed.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultServer } from './server/index.js';
import { signedInDevice } from './server/device.js';
import { blankItem } from '../page/src/lib/items.js';

const PASSWORD = 'correct horse battery staple';
const ORG = { name: 'Acme', can_share: true };

/**
 * An account with two devices, and the vault of `kind` the first one imports into. In a
 * shared vault the second device is another member's (an editor); in the personal vault it
 * is the same person's other computer.
 */
async function world(kind, name) {
  const server = createVaultServer();
  const device = await signedInDevice(server, `${name}@example.com`, PASSWORD, { organization: ORG });
  if (kind === 'personal') {
    const other = await signedInDevice(server, `${name}@example.com`, PASSWORD);
    return { server, device, other, vault: await device.personal() };
  }
  const vault = await device.createSharedVault('Team');
  const other = await signedInDevice(server, `${name}.member@example.com`, PASSWORD, { organization: ORG });
  await device.addMember(vault, (await device.candidates(vault, `${name}.member@`))[0]);
  await other.sync();
  return { server, device, other, vault };
}

const KINDS = ['personal', 'shared'];

function row(title, { url, username = '', password = '', totp = '', notes = '', fields = [], passkeys = [] } = {}) {
  const item = blankItem('login');
  Object.assign(item, { title, notes, fields });
  Object.assign(item.login, { urls: url ? [url] : [], username, password, totp, passkeys });
  return item;
}

/** Every item of `vault` as another device sees it: [title, username, password, totp], sorted. */
async function held(device, vault) {
  await device.sync();
  return (await device.entries()).filter((e) => e.vault === vault)
    .map(({ item }) => [item.title, item.login?.username ?? '', item.login?.password ?? '', item.login?.totp ?? ''])
    .sort((a, b) => a.join('\0').localeCompare(b.join('\0')));
}


// ---------------------------------------------------------------------------------------

describe('rows left out as already there', () => {
  // What a person exports from a router, an authenticator and a bank: distinct logins that
  // share a username and password, or hold only a one-time-code secret.
  const SIX = [
    row('Router upstairs', { username: 'admin', password: 'admin', notes: 'ssid home' }),
    row('Router garage', { username: 'admin', password: 'admin', notes: 'ssid garage' }),
    row('Mail codes', { totp: 'JBSWY3DPEHPK3PXP' }),
    row('Bank codes', { totp: 'KRSXG5CTMVRXEZLU' }),
    row('Bank', { url: 'https://bank.example/personal', username: 'ann', password: 'pw-bank' }),
    row('Bank business', { url: 'https://www.bank.example/business', username: 'Ann', password: 'pw-bank' }),
  ];

  for (const kind of KINDS) {
    test(`a ${kind} vault keeps distinct logins, and the same file again adds nothing`, async () => {
      const { device, other, vault } = await world(kind, `six-${kind}`);
      assert.deepEqual(await device.importItems(vault, SIX), { imported: 5, duplicates: 1 });
      assert.deepEqual((await held(other, vault)).map(([title]) => title).sort(),
        ['Bank', 'Bank codes', 'Mail codes', 'Router garage', 'Router upstairs']);
      assert.deepEqual(await device.importItems(vault, SIX), { imported: 0, duplicates: 6 });
      // The same on a device that never imported it: the rules alone, not a memory of the rows.
      assert.deepEqual(await other.importItems(vault, SIX), { imported: 0, duplicates: 6 });
      assert.equal((await held(other, vault)).length, 5);
    });
  }

  // [case, what the vault holds, the row of the file, left out]
  const SITE = { url: 'https://shop.example/login', username: 'ann', password: 'pw-1' };
  const PASSKEY = { credentialId: 'cred-1', rpId: 'shop.example', userName: 'ann', key: 'MIGH' };
  const CASES = [
    ['the same login, the address written another way', row('Shop', SITE),
      row('Shop', { ...SITE, url: 'HTTP://WWW.Shop.example:8443/other?x=1', username: 'ANN' }), true],
    ['another title or notes on the same site', row('Shop', SITE), row('My shop', { ...SITE, notes: 'x' }), true],
    ['a password differing in case', row('Shop', SITE), row('Shop', { ...SITE, password: 'PW-1' }), false],
    ['a one-time-code secret the vault lacks', row('Shop', SITE), row('Shop', { ...SITE, totp: 'JBSWY3DPEHPK3PXP' }), false],
    ['another one-time-code secret', row('Shop', { ...SITE, totp: 'KRSXG5CTMVRXEZLU' }),
      row('Shop', { ...SITE, totp: 'JBSWY3DPEHPK3PXP' }), false],
    ['the same secret, written with spaces', row('Shop', { ...SITE, totp: 'JBSWY3DPEHPK3PXP' }),
      row('Shop', { ...SITE, totp: 'jbsw y3dp ehpk 3pxp' }), true],
    ['a secret the file could not read, kept as a hidden field', row('Shop', SITE),
      row('Shop', { ...SITE, fields: [{ name: 'One-time password', value: '12345', hidden: true }] }), false],
    ['a passkey the vault lacks', row('Shop', SITE), row('Shop', { ...SITE, passkeys: [PASSKEY] }), false],
    ['the passkey the vault holds', row('Shop', { ...SITE, passkeys: [PASSKEY] }), row('Shop', { ...SITE, passkeys: [PASSKEY] }), true],
    ['no secret where the vault has one', row('Shop', { ...SITE, totp: 'JBSWY3DPEHPK3PXP' }), row('Shop', SITE), true],
    ['no address, the same username and password, another title', row('Router', { username: 'admin', password: 'admin' }),
      row('Modem', { username: 'admin', password: 'admin' }), false],
    ['no address, the same title too', row('Router', { username: 'admin', password: 'admin' }),
      row('Router', { username: 'ADMIN', password: 'admin' }), true],
    ['only a secret, another one', row('', { totp: 'KRSXG5CTMVRXEZLU' }), row('', { totp: 'JBSWY3DPEHPK3PXP' }), false],
    ['only a secret, the same title and another note', row('Codes', { totp: 'JBSWY3DPEHPK3PXP' }),
      row('Codes', { totp: 'JBSWY3DPEHPK3PXP', notes: 'work' }), false],
    ['only a secret, the same one', row('Codes', { totp: 'JBSWY3DPEHPK3PXP' }), row('Codes', { totp: 'JBSWY3DPEHPK3PXP' }), true],
  ];

  test('what counts as already there, against the vault and against an earlier row of the file', async () => {
    const { device } = await world('shared', 'cases');
    for (const [name, before, given, leftOut] of CASES) {
      const inVault = await device.createSharedVault(name);
      await device.importItems(inVault, [before]);
      assert.deepEqual(await device.importItems(inVault, [given]), { imported: leftOut ? 0 : 1, duplicates: leftOut ? 1 : 0 }, name);
      const inFile = await device.createSharedVault(`${name}, in one file`);
      assert.deepEqual(await device.importItems(inFile, [before, given]), { imported: leftOut ? 1 : 2, duplicates: leftOut ? 1 : 0 }, name);
    }
  });
});

// ---------------------------------------------------------------------------------------

describe('an import tried again', () => {
  // 120 rows as an app that exports the username as a custom field writes them.
  const ROWS = Array.from({ length: 120 }, (_, i) => row(`Site ${i}`, {
    url: `https://site${i}.example/login`, password: `pw-${i}`, fields: [{ name: 'E-mail', value: `u${i}@mail.example`, hidden: false }],
  }));
  /** Another device changes the login of the row titled `title`, or deletes it (`changes` null). */
  const elsewhere = (title, changes) => async ({ other }) => {
    await other.sync();
    const entry = (await other.entries()).find((e) => e.item.title === title);
    if (changes === null) return other.deleteItem(entry.id);
    return other.saveItem({ ...entry, item: { ...entry.item, login: { ...entry.item.login, ...changes } } });
  };
  const tidyUp = async ({ device, vault }) => {
    const done = await device.reconcileFields([vault], { field: 'E-mail', target: 'username' });
    assert.ok(done.updated >= 24, JSON.stringify(done));
  };

  // [what happens between the failed import and the retry, whether the 30th upload went
  //  through with its answer lost (else it is refused), the items the vault ends with, how
  //  many of them hold the password changed elsewhere]
  const MEANWHILE = [
    ['the field tidy-up on this device', false, tidyUp, 120, 0],
    ['another device changes a password', false, elsewhere('Site 3', { password: 'changed' }), 120, 1],
    ['another device fills in a username', false, elsewhere('Site 5', { username: 'someone' }), 120, 0],
    ['an upload whose answer was lost is changed on another device', true, elsewhere('Site 29', { password: 'changed' }), 120, 1],
    ['an upload whose answer was lost is deleted on another device', true, elsewhere('Site 29', null), 119, 0],
  ];

  for (const kind of KINDS) {
    test(`in a ${kind} vault, leaves out every row this device uploaded, whatever became of it`, async () => {
      for (const [index, [name, lost, change, count, changed]] of MEANWHILE.entries()) {
        const w = await world(kind, `retry-${kind}-${index}`);
        const { server, device, other, vault } = w;
        if (lost) server.loseAnswer({ method: 'POST', path: 'items', nth: 30 });
        else server.failNext({ method: 'POST', path: 'items', nth: 30, status: 503 });
        const refusal = await device.importItems(vault, ROWS).then(() => null, (error) => error);
        assert.match(refusal?.message ?? '', /^Imported \d+ of 120 before this went wrong: /, name);
        const uploaded = (await held(other, vault)).length;
        await change(w);
        const again = await device.importItems(vault, ROWS);
        assert.deepEqual(again, { imported: 120 - uploaded, duplicates: uploaded }, name);
        const after = await held(other, vault);
        assert.equal(after.length, count, name);
        assert.equal(new Set(after.map(([title]) => title)).size, count, `${name}: one item per row`);
        assert.equal(after.filter(([, , password]) => password === 'changed').length, changed, name);
      }
    });
  }
});

// ---------------------------------------------------------------------------------------

describe('work that went through, its closing sync failing', () => {
  const busy = { status: 503, body: { error: 'busy', message: 'Something went wrong on our side. Try again in a moment.' } };

  /** `write()` with every upload of it held until the sync before it is over, and the sync after it failing. */
  async function closingSyncFails(server, path, write) {
    const uploads = server.hold({ method: path === 'items' ? 'POST' : 'PUT', path });
    const writing = write();
    await uploads.arrived(1);
    server.failNext({ method: 'GET', path: 'sync', ...busy });
    uploads.release();
    return writing;
  }

  const tidyRows = (n) => Array.from({ length: n }, (_, i) => row(`Row ${i}`, {
    url: `https://row${i}.example`, password: `pw${i}`, fields: [{ name: 'E-mail', value: `r${i}@mail.example`, hidden: false }],
  }));
  const OPTIONS = { field: 'E-mail', target: 'username' };
  const usernames = async (other, vault) => (await held(other, vault)).map(([, username]) => username).sort();

  for (const kind of KINDS) {
    test(`an import into a ${kind} vault is reported as done, and a second one adds nothing`, async () => {
      const { server, device, other, vault } = await world(kind, `closing-${kind}`);
      const rows = Array.from({ length: 30 }, (_, i) => row(`Row ${i}`, { url: `https://row${i}.example`, username: 'ann', password: `pw${i}` }));
      assert.deepEqual(await closingSyncFails(server, 'items', () => device.importItems(vault, rows)),
        { imported: 30, duplicates: 0, unsynced: true });
      assert.deepEqual(await device.importItems(vault, rows), { imported: 0, duplicates: 30 });
      assert.equal((await held(other, vault)).length, 30);
    });

    test(`a field tidy-up in a ${kind} vault is reported as done, and running it again blames no other device`, async () => {
      const { server, device, other, vault } = await world(kind, `tidy-${kind}`);
      const rows = tidyRows(10);
      await device.importItems(vault, rows);
      assert.deepEqual(await closingSyncFails(server, /^items\//, () => device.reconcileFields([vault], OPTIONS)),
        { filled: 10, same: 0, left: 0, updated: 10, changedElsewhere: 0, unsynced: true });
      server.clearLog();
      assert.deepEqual(await device.reconcileFields([vault], OPTIONS), { filled: 0, same: 0, left: 0, updated: 0, changedElsewhere: 0 });
      assert.deepEqual(server.log.filter((e) => e.method === 'PUT'), []);
      assert.deepEqual(await usernames(other, vault), rows.map((_, i) => `r${i}@mail.example`).sort());
    });

    test(`a tidy-up in a ${kind} vault cut off with its answer lost, run again, takes this device's own update as done`, async () => {
      const { server, device, other, vault } = await world(kind, `tidy-lost-${kind}`);
      const rows = tidyRows(8);
      await device.importItems(vault, rows);
      // The seventh update goes through, its answer never arrives, and the sync after the
      // failure fails too: this device's list still shows that login as it was.
      server.loseAnswer({ method: 'PUT', path: /^items\//, nth: 7 });
      server.failNext({ method: 'GET', path: 'sync', ...busy });
      const refusal = await device.reconcileFields([vault], OPTIONS).then(() => null, (error) => error);
      assert.match(refusal?.message ?? '', /^Updated \d of 8 before this went wrong: /);
      const again = await device.reconcileFields([vault], OPTIONS);
      assert.equal(again.changedElsewhere, 0, JSON.stringify(again));
      assert.deepEqual(await usernames(other, vault), rows.map((_, i) => `r${i}@mail.example`).sort());
    });
  }
});
