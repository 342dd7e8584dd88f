// What the server now says, against the fixture vault server: a vault this account is no
// longer in, and a sign-in or unlock whose account answer was lost.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultServer } from './server/index.js';
import {
  PASSWORD, account, answerFor, login, newDevice, personalId, requests, signIn, titles,
} from './vault-kit.js';

/** Ann owns "Team" with Router in it and has added Ben, whose device has seen it; then she removes him. */
async function removedFromTeam(server) {
  const ann = await account(server, 'ann@gone.example');
  const ben = await account(server, 'ben@gone.example');
  const team = await ann.createSharedVault('Team');
  const [person] = await ann.candidates(team, 'ben');
  await ann.addMember(team, person);
  const router = await ann.saveItem({ vault: team, item: login('Router') });
  await ben.sync();
  await ann.removeMember(team, person.user.id);
  return { ann, ben, team, router };
}

describe('a vault this account is no longer in', () => {
  test('Delete and the removal of a moved item\'s original: "That vault is gone.", and nothing of it is left here or lost there', async () => {
    for (const step of ['delete', 'move']) {
      const { ann, ben, router } = await removedFromTeam(createVaultServer());
      const ask = step === 'delete' ? ben.deleteItem(router) : ben.moveItem(router, await personalId(ben));
      await assert.rejects(ask, { code: 'gone', message: 'That vault is gone.' }, step);
      assert.deepEqual(await titles(ann), ['Router'], step);
      assert.equal((await ann.entry(router)).revision, 1, step);
      assert.deepEqual(await titles(ben), [], step);
    }
  });
});

describe('the account request of a sign-in or an unlock lost', () => {
  test('a sign-in: the request tried again finishes it; when it never comes, the device is back at the sign-in screen', async () => {
    for (const [lost, ends] of [[2, 'signed in'], [3, 'sign-in screen']]) {
      const server = createVaultServer();
      const email = `lost-me-${lost}@example.com`;
      server.addUser({ email, password: PASSWORD });
      const vault = await newDevice(server);
      const address = await vault.beginSignIn({ returnTo: 'app', device: 'Test PC' });
      const answer = await answerFor(server, address, { email, password: PASSWORD });
      for (let nth = 1; nth <= lost; nth++) server.failNext({ method: 'GET', path: 'me', offline: true });
      const status = () => vault.status().then(({ signedIn, locked, email: shown }) => ({ signedIn, locked, email: shown }));
      if (ends === 'signed in') {
        assert.deepEqual(await vault.completeSignIn(answer), { done: true });
        assert.deepEqual(await status(), { signedIn: true, locked: false, email });
        assert.ok((await vault.vaults()).some((v) => v.kind === 'personal' && v.open));
      } else {
        await assert.rejects(vault.completeSignIn(answer), { code: 'offline' });
        assert.deepEqual(await status(), { signedIn: false, locked: true, email: '' });
        assert.equal(requests(server, 'DELETE', 'devices/current')[0].status, 204, 'the token of the undone sign-in is signed out');
        // Signing in again works as the first time.
        await signIn(vault, server, email);
        assert.deepEqual(await status(), { signedIn: true, locked: false, email });
      }
    }
  });

  test('an unlock after a sync while locked, with no account record here and the account answer lost: refused, not "done"', async () => {
    const server = createVaultServer();
    const email = 'no-record@example.com';
    const vault = await account(server, email);
    await vault.saveItem({ vault: await personalId(vault), item: login('mail') });
    // A device in the state an earlier lost sign-in left: a token and no account record.
    // It shows the sign-in screen, and an unlock through the sign-in page gets out too.
    await vault.local.remove('account');
    await vault.lock();
    await vault.sync();
    assert.equal((await vault.status()).signedIn, false);
    const unlock = async () => vault.completeSignIn(await answerFor(server, await vault.beginSignIn({ intent: 'unlock' }), { email, password: PASSWORD }));
    server.failNext({ method: 'GET', path: 'me', offline: true });
    await assert.rejects(unlock(), { code: 'offline' });
    assert.equal((await vault.status()).locked, true);
    assert.deepEqual(await unlock(), { done: true });
    assert.deepEqual(await titles(vault), ['mail']);
    assert.ok((await vault.vaults()).every((v) => v.open));
  });
});
