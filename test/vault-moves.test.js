// Moves and new items against the fixture vault server, with answers lost on the way back
// and another device of the account changing things in between: no copy left behind, no
// edit thrown away, and every Save ends in a bounded number of requests.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultServer } from './server/index.js';
import {
  account, anotherDevice, newDevice, signIn, login, requests, LOSSES, LOST, lossyTeam, editorSave, seen, personalId, PASSWORD,
} from './vault-kit.js';
import { CONFLICT } from '../page/src/lib/vault.js';

const sorted = (rows) => rows.map((row) => JSON.stringify(row)).sort().map((row) => JSON.parse(row));

/** Another device of the account writes `notes` into item `id`. */
async function changedElsewhere(server, email, id, notes) {
  const other = await anotherDevice(server, email);
  const theirs = await other.entry(id);
  await other.saveItem({ ...theirs, item: { ...theirs.item, notes } });
}

/** The only item of `vaultId` as this device holds it after a sync. */
async function onlyIn(vault, vaultId) {
  await vault.sync();
  const found = (await vault.entries()).filter((e) => e.vault === vaultId);
  assert.equal(found.length, 1);
  return found[0];
}

describe('a copy a move left behind', () => {
  test('once the copy is saved again, here or on another device, a later move of the original leaves it alone', async () => {
    const server = createVaultServer();
    let n = 0;
    // [how the original's removal is refused, who edits the copy, through which steps]
    const cases = [
      ['no connection', 'here', 'service'],
      ['no connection', 'here', 'editor'],
      ['changed elsewhere', 'here', 'service'],
      ['changed elsewhere', 'here', 'editor'],
      ['no connection', 'another device', 'service'],
    ];
    for (const [refused, editedBy, steps] of cases) {
      const label = `${refused}, edited ${editedBy}, ${steps}`;
      const email = `copier${n++}@example.com`;
      const { vault, personal, team } = await lossyTeam(server, email);
      const lab = await vault.createSharedVault('Lab');
      const id = await vault.saveItem({ vault: personal, item: login('router') });
      const entry = await vault.entry(id);

      // Move to Team: the copy is made, the original's removal refused.
      const gate = server.hold({ method: 'DELETE', path: `items/${id}` });
      const move = steps === 'service' ? vault.moveItem(id, team)
        : editorSave(vault, { id, vault: personal, revision: entry.revision, target: team, to: crypto.randomUUID() }, entry.item);
      const refusal = assert.rejects(move, label);
      await gate.arrived(1);
      if (refused === 'no connection') server.failNext({ method: 'DELETE', path: `items/${id}`, offline: true });
      else await changedElsewhere(server, email, id, 'theirs');
      gate.release();
      await refusal;

      // The copy is edited: a new password in Team.
      const copy = await onlyIn(vault, team);
      const edited = { ...copy.item, login: { ...copy.item.login, password: 'new password' }, notes: 'edited copy' };
      if (editedBy === 'another device') await changedElsewhere(server, email, copy.id, 'edited copy');
      else if (steps === 'service') await vault.saveItem({ ...copy, item: edited });
      else await editorSave(vault, { id: copy.id, vault: team, revision: copy.revision, target: team }, edited);

      // Later the original, still in Personal, goes to Lab.
      const original = await vault.entry(id);
      if (steps === 'service') await vault.moveItem(id, lab);
      else await editorSave(vault, { id, vault: personal, revision: original.revision, target: lab, to: crypto.randomUUID() }, original.item);

      assert.deepEqual(sorted(await seen(server, email)), sorted([
        [team, 'router', 'edited copy'], [lab, 'router', original.item.notes],
      ]), label);
      if (editedBy === 'here') assert.equal((await onlyIn(vault, team)).item.login.password, 'new password', label);
    }
  });

  test('closing the editor of an unfinished move: the copy goes only while it is the move\'s own and the original is still there', async () => {
    const server = createVaultServer();
    let n = 0;
    // [whose answer is lost, what happens elsewhere meanwhile, what is left: [vault, notes]]
    const cases = [
      ['copy', 'the original changed', (v) => [[v.personal, 'theirs']]],
      ['copy', 'the copy changed', (v) => [[v.personal, 'one'], [v.team, 'theirs']]],
      ['removal', 'nothing', (v) => [[v.team, 'one']]],
      ['removal', 'the copy changed', (v) => [[v.team, 'theirs']]],
    ];
    for (const [lost, meanwhile, left] of cases) {
      const label = `${lost} lost, ${meanwhile}`;
      const email = `canceller${n++}@example.com`;
      const { vault, personal, team } = await lossyTeam(server, email);
      const id = await vault.saveItem({ vault: personal, item: login('alpha') });
      const entry = await vault.entry(id);
      const session = { id, vault: personal, revision: entry.revision, target: team, to: crypto.randomUUID() };
      vault.loseNext('cut', lost === 'copy' ? { method: 'POST', path: 'items' } : { method: 'DELETE', path: `items/${id}` });
      await assert.rejects(editorSave(vault, session, { ...entry.item, notes: 'one' }), { code: 'offline' }, label);
      if (meanwhile === 'the original changed') {
        await changedElsewhere(server, email, id, 'theirs');
        await assert.rejects(editorSave(vault, session, { ...entry.item, notes: 'two' }), { code: 'conflict', message: CONFLICT }, label);
      } else if (meanwhile === 'the copy changed') {
        await changedElsewhere(server, email, session.to, 'theirs');
      }
      // Cancel: the editor asks for the item to stay where it is.
      await vault.moveItem(id, personal);
      const expected = left({ personal, team }).map(([where, notes]) => [where, 'alpha', notes]);
      assert.deepEqual(sorted(await seen(server, email)), sorted(expected), label);
      await vault.sync();
      assert.deepEqual(sorted((await vault.entries()).map((e) => [e.vault, e.item.title, e.item.notes])), sorted(expected), label);
    }
  });

  test('a Cancel that cannot reach the server is remembered: the next sync that can removes the copy', async () => {
    const server = createVaultServer();
    const email = 'offline-cancel@example.com';
    const { vault, personal, team } = await lossyTeam(server, email);
    const id = await vault.saveItem({ vault: personal, item: login('alpha') });
    const entry = await vault.entry(id);
    const session = { id, vault: personal, revision: entry.revision, target: team, to: crypto.randomUUID() };
    vault.loseNext('cut', { method: 'POST', path: 'items' });
    await assert.rejects(editorSave(vault, session, { ...entry.item, notes: 'one' }), { code: 'offline' });
    server.offline = true;
    await assert.rejects(vault.moveItem(id, personal), { code: 'offline' });
    server.offline = false;
    await vault.sync();
    assert.deepEqual(await seen(server, email), [[personal, 'alpha', 'one']]);
    // Moved again later, the item goes where it is asked, and the next sync leaves it there.
    assert.notEqual(await vault.moveItem(id, team), id);
    await vault.sync();
    assert.deepEqual(await seen(server, email), [[team, 'alpha', 'one']]);
  });

  test('a move\'s copy id removed on another device: the move takes a fresh id once and completes', async () => {
    const server = createVaultServer();
    let n = 0;
    for (const how of LOSSES) {
      for (const elsewhere of ['deleted', 'changed']) {
        const label = `${how}, the copy ${elsewhere} elsewhere`;
        const email = `taken${n++}@example.com`;
        const { vault, personal, team } = await lossyTeam(server, email);
        const id = await vault.saveItem({ vault: personal, item: login('wiki') });
        const entry = await vault.entry(id);
        const session = { id, vault: personal, revision: entry.revision, target: team, to: crypto.randomUUID() };
        vault.loseNext(how, { method: 'POST', path: 'items' });
        await assert.rejects(editorSave(vault, session, { ...entry.item, notes: 'one' }), { code: LOST[how] }, label);
        vault.disk.full = false;
        const other = await anotherDevice(server, email);
        if (elsewhere === 'deleted') await other.deleteItem(session.to);
        else await changedElsewhere(server, email, session.to, 'theirs');

        server.clearLog();
        const moved = await editorSave(vault, session, { ...entry.item, notes: 'two' });
        assert.notEqual(moved, session.to, label);
        const kept = elsewhere === 'deleted' ? [] : [[team, 'wiki', 'theirs']];
        assert.deepEqual(sorted(await seen(server, email)), sorted([...kept, [team, 'wiki', 'two']]), label);
        assert.ok(requests(server, 'POST', 'items').length <= 2, label);
        // Saved again in the same editor: still one item of hers, in Team.
        assert.equal(await editorSave(vault, session, { ...entry.item, notes: 'three' }), moved, label);
        assert.deepEqual(sorted(await seen(server, email)), sorted([...kept, [team, 'wiki', 'three']]), label);
      }
    }
  });
});

describe('a move cut off by a reload or a lock', () => {
  test('the next unlock finishes or undoes it: the item in one vault, with her latest content, and nothing left owed', async () => {
    const server = createVaultServer();
    let n = 0;
    // [what became of the original's removal, what happens elsewhere before the cut, what is left: [vault, notes]]
    const cases = [
      ['refused', 'nothing', (v) => [[v.personal, 'one']]],
      ['lost', 'nothing', (v) => [[v.team, 'one']]],
      ['refused', 'the copy changed', (v) => [[v.personal, 'one'], [v.team, 'theirs']]],
    ];
    for (const cut of ['reload', 'lock', 'sign-out']) {
      for (const [removal, meanwhile, left] of cases) {
        const label = `removal ${removal}, ${meanwhile}, then a ${cut}`;
        const email = `cut${n++}@example.com`;
        const { vault, personal, team } = await lossyTeam(server, email);
        const id = await vault.saveItem({ vault: personal, item: login('alpha') });
        const entry = await vault.entry(id);
        const session = { id, vault: personal, revision: entry.revision, target: team, to: crypto.randomUUID() };
        // Saved where it is, then moved: the copy goes up, the original's removal never
        // reaches the server, or does with its answer lost.
        if (removal === 'lost') vault.loseNext('cut', { method: 'DELETE', path: `items/${id}` });
        else server.failNext({ method: 'DELETE', path: `items/${id}`, offline: true });
        await assert.rejects(editorSave(vault, session, { ...entry.item, notes: 'one' }), { code: 'offline' }, label);
        if (meanwhile === 'the copy changed') await changedElsewhere(server, email, session.to, 'theirs');

        let after = vault;
        if (cut === 'reload') after = await newDevice(server, vault.areas);
        else if (cut === 'lock') await vault.lock();
        else {
          await vault.signOut();
          await signIn(vault, server, email);
        }
        await after.unlockWithPassword(PASSWORD);
        await after.sync();

        const expected = sorted(left({ personal, team }).map(([where, notes]) => [where, 'alpha', notes]));
        assert.deepEqual(sorted(await seen(server, email)), expected, label);
        assert.deepEqual(sorted((await after.entries()).map((e) => [e.vault, e.item.title, e.item.notes])), expected, label);
        assert.equal(await after.local.get('movesOwed'), null, label);
      }
    }
  });
});

describe('a move cut off in flight', () => {
  test('a lock while the copy goes up is a Cancel: the original stays, and the next unlock removes the copy', async () => {
    const server = createVaultServer();
    const email = 'locked-mid-move@example.com';
    const { vault, personal, team } = await lossyTeam(server, email);
    const id = await vault.saveItem({ vault: personal, item: login('alpha') });
    const entry = await vault.entry(id);
    const session = { id, vault: personal, revision: entry.revision, target: team, to: crypto.randomUUID() };
    const gate = server.hold({ method: 'POST', path: 'items' });
    const save = assert.rejects(editorSave(vault, session, { ...entry.item, notes: 'one' }), { code: 'locked' });
    await gate.arrived(1);
    await vault.lock();
    gate.release();
    await save;
    assert.equal(requests(server, 'DELETE', `items/${id}`).length, 0);
    await vault.unlockWithPassword(PASSWORD);
    await vault.sync();
    assert.deepEqual(await seen(server, email), [[personal, 'alpha', 'one']]);
    assert.equal(await vault.local.get('movesOwed'), null);
  });

  test('a disk that cannot keep the move\'s record: refused before the copy goes up', async () => {
    const server = createVaultServer();
    const email = 'full-disk-move@example.com';
    const { vault, personal, team } = await lossyTeam(server, email);
    const id = await vault.saveItem({ vault: personal, item: { ...login('alpha'), notes: 'one' } });
    vault.disk.full = true;
    server.clearLog();
    await assert.rejects(vault.moveItem(id, team), { code: 'disk-failed' });
    assert.equal(requests(server, 'POST', 'items').length, 0);
    vault.disk.full = false;
    assert.deepEqual(await seen(server, email), [[personal, 'alpha', 'one']]);
  });
});

describe('a new item whose answer was lost', () => {
  test('changed on another device meanwhile: a conflict, and the next Save stores this version over it', async () => {
    const server = createVaultServer();
    let n = 0;
    for (const how of LOSSES) {
      const email = `newcomer${n++}@example.com`;
      const { vault, personal } = await lossyTeam(server, email);
      const id = crypto.randomUUID();
      vault.loseNext(how, { method: 'POST', path: 'items' });
      await assert.rejects(vault.saveItem({ id, vault: personal, item: { ...login('wifi'), notes: 'one' } }), { code: LOST[how] }, how);
      vault.disk.full = false;
      await changedElsewhere(server, email, id, 'theirs');

      let revision;
      await assert.rejects(vault.saveItem({ id, vault: personal, item: { ...login('wifi'), notes: 'mine' } }), (error) => {
        assert.equal(error.code, 'conflict', how);
        assert.equal(error.message, CONFLICT, how);
        ({ revision } = error.details);
        return true;
      });
      assert.equal(revision, 2, how);
      assert.deepEqual((await vault.entries()).map((e) => [e.id, e.item.notes]), [[id, 'theirs']], how);
      assert.equal(await vault.saveItem({ id, vault: personal, revision, item: { ...login('wifi'), notes: 'mine' } }), id, how);
      assert.deepEqual(await seen(server, email), [[personal, 'wifi', 'mine']], how);
    }
  });
});

describe('bounds', () => {
  test('a server that refuses this device\'s own upload for ever: a conflict after at most three writes', async () => {
    const server = createVaultServer();
    const vault = await account(server, 'stubborn@example.com');
    const id = await vault.saveItem({ vault: await personalId(vault), item: login('mail') });
    const entry = await vault.entry(id);
    const refusal = { error: 'conflict', message: 'This item was changed on another device.', item: { revision: entry.revision } };
    // Enough refusals that a Save without a bound would outlast them and succeed.
    for (let i = 0; i < 20; i++) server.failNext({ method: 'PUT', path: `items/${id}`, status: 409, body: refusal });
    server.clearLog();
    await assert.rejects(vault.saveItem({ ...entry, item: { ...entry.item, notes: 'mine' } }), { code: 'conflict', message: CONFLICT });
    assert.ok(requests(server, 'PUT', `items/${id}`).length <= 3);
  });
});

describe('no loop', () => {
  test('Save again after a cut move whose copy was moved on: saved once, in the vault chosen, in a bounded number of requests', async () => {
    const server = createVaultServer();
    const email = 'looper@example.com';
    const { vault, personal, team } = await lossyTeam(server, email);
    const id = await vault.saveItem({ vault: team, item: login('wiki') });
    const entry = await vault.entry(id);
    // Moved to Personal: the copy is made, the answer to the original's removal cut.
    const first = { id, vault: team, revision: entry.revision, target: personal, to: crypto.randomUUID() };
    vault.loseNext('cut', { method: 'DELETE', path: `items/${id}` });
    await assert.rejects(editorSave(vault, first, { ...entry.item, notes: 'one' }), { code: 'offline' });
    // In another editor the copy is moved on to Team.
    await vault.sync();
    const copy = await vault.entry(first.to);
    const second = { id: copy.id, vault: personal, revision: copy.revision, target: team, to: crypto.randomUUID() };
    await editorSave(vault, second, { ...copy.item, notes: 'two' });

    // A device that loops is stopped after this many requests, so the test ends either way.
    const real = server.fetch;
    let count = 0;
    server.fetch = (url, init) => (++count > 300 ? Promise.reject(new TypeError('stopped')) : real(url, init));
    const saved = await editorSave(vault, first, { ...entry.item, notes: 'three' });
    server.fetch = real;
    assert.ok(count <= 30, `${count} requests`);
    assert.deepEqual(await seen(server, email), [[personal, 'wiki', 'three']]);
    assert.deepEqual((await vault.entries()).map((e) => [e.id, e.vault]), [[saved, personal]]);
  });
});
