// What the server now says, against the fixture vault server: a vault this account is no
// longer in, and a sign-in or unlock whose account answer was lost.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultServer } from './server/index.js';
import { account, login, personalId, titles } from './vault-kit.js';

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
