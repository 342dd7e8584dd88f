// What the server now says: on a shared vault's page while a co-owner acts at the same
// moment from another device, a vault this account was removed from, or that was deleted,
// lets go of the page, the side bar and the list, and a role the server took differently is
// drawn as the server has it; a sign-in whose account answer never came leaves the device
// at the sign-in screen.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PASSWORD, device, setup, signedIn } from './harness.js';

const run = setup();

const ORG = { name: 'Acme', can_share: true };
const ANN = 'ann@example.com';
const BOB = 'bob@example.com';
const member = (page, who) => page.locator('#detail .panel .member', { hasText: who });

/** Bob's "Team" with Ann as a second owner and "Router" in it; Ann signed in on the page, Team's page open. */
async function coOwned(t) {
  await device(t, ANN, { organization: ORG });
  const bob = await device(t, BOB, { organization: ORG });
  const team = await bob.createSharedVault('Team');
  const [ann] = await bob.candidates(team, ANN);
  await bob.addMember(team, ann, 'owner');
  await bob.saveItem({ vault: team, item: { type: 'login', title: 'Router', login: { username: 'admin' } } });
  await signedIn(t, { email: ANN });
  await t.page.locator('#list .item-row .title', { hasText: 'Router' }).waitFor();
  await t.page.locator('#side').getByRole('button', { name: 'Team', exact: true }).click();
  await t.page.locator('#detail h1', { hasText: 'Team' }).waitFor();
  // The page's own search of people to add has answered: a refusal of it, once Team is gone,
  // would lead the page away before the button under test is pressed.
  await t.page.locator('#detail .nobody').waitFor();
  return { bob, team, annId: ann.user.id };
}

for (const [what, elsewhere] of [
  ['removed from it', ({ bob, team, annId }) => bob.removeMember(team, annId)],
  ['deleted', ({ bob, team }) => bob.deleteVault(team)],
]) {
  test(`Team ${what} on another device while its page is open: Remove lands on All items, and nothing of Team is left`, async () => {
    await run({}, async (t) => {
      const { page } = t;
      const world = await coOwned(t);
      await elsewhere(world);
      t.nextDialogs.push(true);
      await t.asked(page.getByRole('button', { name: 'Remove bob' }));
      await page.locator('.toast', { hasText: "You're no longer in Team: it was deleted, or you were removed from it." }).waitFor();
      await page.locator('#side .nav.active', { hasText: 'All items' }).waitFor();
      await t.shot(`vault-gone-${what.split(' ')[0]}`);
      assert.equal(await page.locator('#side .nav', { hasText: 'Team' }).count(), 0);
      assert.equal(await page.locator('#list .item-row').count(), 0);
      assert.doesNotMatch(await page.locator('#side, #list, #detail').evaluateAll((nodes) => nodes.map((n) => n.innerText).join('\n')), /Team|Router/);
    });
  });
}

test('a role change the server took differently: her pill, her drop-down and her buttons as the server has them', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const { bob, team, annId } = await coOwned(t);
    // Ann makes Bob a manager while Bob makes Ann one: the server ends with two managers.
    const gate = t.vault.hold({ method: 'PUT', path: `vaults/${team}/members/${t.vault.user(BOB).id}` });
    await page.getByRole('combobox', { name: 'Role of bob' }).selectOption('manager');
    await gate.arrived(1);
    await bob.setRole(team, annId, 'manager');
    gate.release();
    await page.locator('.toast', { hasText: 'Role changed' }).waitFor();
    await page.locator('#detail .detail-top .pill', { hasText: 'Manager' }).waitFor();
    await t.shot('vault-role-taken-differently');
    assert.equal(await page.getByRole('combobox', { name: 'Role of ann' }).inputValue(), 'manager');
    assert.equal(await page.getByRole('combobox', { name: 'Role of bob' }).inputValue(), 'manager');
    assert.equal(await page.getByRole('button', { name: 'Delete vault' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Leave vault' }).count(), 1);
    assert.equal(await member(page, 'bob').getByRole('button', { name: 'Remove bob' }).count(), 1);
  });
});

test('a sign-in whose account answer never comes: the sign-in screen again, saying why, and the next sign-in gets in', async () => {
  await run({}, async (t) => {
    const { page } = t;
    t.vault.addUser({ email: ANN, password: PASSWORD });
    await t.goto('');
    const signIn = page.getByRole('button', { name: 'Sign in with Elvane' });
    await signIn.waitFor();
    await t.rpc({ type: 'set-server', server: t.server });
    t.signInAs = { email: ANN, password: PASSWORD };
    // A fault of the server's (the browser itself would send a request cut off unanswered again).
    for (let nth = 1; nth <= 3; nth++) t.vault.failNext({ method: 'GET', path: 'me', status: 503 });
    const box = page.getByRole('alertdialog');
    await signIn.click();
    await box.waitFor();
    assert.match(await box.innerText(), /Something went wrong on our side\. Try again in a moment\./);
    await signIn.waitFor();
    await t.shot('sign-in-account-lost');
    await box.getByRole('button', { name: 'OK', exact: true }).click();
    await signIn.click();
    await page.locator('#side .nav', { hasText: 'All items' }).waitFor();
  });
});
