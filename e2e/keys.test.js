// Key changes as the page shows them: a removal whose key change the server refused shows
// the members as the server has them, says that the key change is still to come, and the
// next sync makes it; a password changed and the keys moved on another device lock this
// one at its next sync, and the lock screen says why.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { device, setup, signedIn } from './harness.js';
import { signedInDevice } from '../test/server/device.js';

const run = setup();

const ORG = { name: 'Acme', can_share: true };
const ANN = 'ann@example.com';
const BOB = 'bob@example.com';
const CAROL = 'carol@example.com';
const OWED = 'The move of this vault to a new key after a removal is still to come. Tessary tries it again at every sync.';

const member = (page, who) => page.locator('#detail .panel .member', { hasText: who });

test('a removal whose key change failed: the members as the server has them, the change said to be owed, then made', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, ANN, { organization: ORG });
    await device(t, BOB, { organization: ORG });
    await device(t, CAROL, { organization: ORG });
    const id = await ann.createSharedVault('Team', 'Team things');
    for (const email of [BOB, CAROL]) {
      await ann.addMember(id, (await ann.candidates(id, email)).find((p) => p.user.email === email));
    }
    await ann.saveItem({ vault: id, item: { type: 'note', title: 'Plan', notes: 'x' } });
    await signedIn(t, { email: ANN });
    await page.getByRole('button', { name: 'Team', exact: true }).click();
    await page.locator('#detail h1', { hasText: 'Team' }).waitFor();

    // Refused at the removal and again at the sync of the page's refresh after it.
    t.vault.failNext({ method: 'POST', path: `vaults/${id}/rotate`, status: 503 });
    t.vault.failNext({ method: 'POST', path: `vaults/${id}/rotate`, status: 503 });
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Remove bob' }));
    const alert = page.locator('#detail [role=alert]', { hasText: 'Removed bob@example.com.' });
    await alert.waitFor();
    assert.equal(await alert.textContent(),
      'Removed bob@example.com. The move of this vault to a new key is still to come: Tessary tries it again at every sync.');
    await member(page, 'bob').waitFor({ state: 'detached' });
    await member(page, 'carol').waitFor();
    assert.equal(await page.locator('#detail .panel .member').count(), 2);
    assert.equal(await page.locator('#detail .owed').textContent(), OWED);
    // Bob is no member any more, so he is among the people who could be added.
    await page.getByRole('button', { name: 'Add bob' }).waitFor();
    assert.equal(t.vault.vault(id).keyVersion, 1);
    assert.equal(t.vault.vault(id).members.has(t.vault.user(BOB).id), false);
    await t.shot('keys-removal-owed');

    // The next sync makes the change; the page drawn again says nothing more of it.
    await t.rpc({ type: 'sync' });
    assert.equal(t.vault.vault(id).keyVersion, 2);
    await page.evaluate(async () => (await import('/src/vault/vault.js')).refresh());
    await page.getByRole('button', { name: 'Team', exact: true }).click();
    await page.locator('#detail h1', { hasText: 'Team' }).waitFor();
    await member(page, 'carol').waitFor();
    assert.equal(await page.locator('#detail .owed').count(), 0);
    await t.shot('keys-removal-made');
  });
});

test('the keys moved to a new password on another device: the next sync locks, the lock screen says why, the new password unlocks', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t, { email: ANN });
    const phone = await device(t, ANN);
    await phone.saveItem({ vault: await phone.personal(), item: { type: 'note', title: 'Plan', notes: 'x' } });
    t.vault.changePassword(ANN, 'second password');
    // Another device signs in with the new password and moves the keys to it.
    await signedInDevice(t.vault, ANN, 'second password');
    assert.equal(t.vault.user(ANN).identities.length, 2);

    await t.rpc({ type: 'sync' });
    const alert = page.locator('#detail [role=alert]');
    await page.locator('#detail h1', { hasText: 'Tessary is locked' }).waitFor();
    await alert.waitFor();
    assert.equal(await alert.textContent(), 'Your Elvane password changed. Unlock with your new Elvane password.');
    await t.shot('keys-password-moved');

    t.signInAs = { email: ANN, password: 'second password' };
    await page.getByRole('button', { name: 'Unlock with Elvane' }).click();
    await page.locator('#list', { hasText: 'Plan' }).waitFor();
    assert.equal((await t.rpc({ type: 'status' })).passwordChanged, undefined);
  });
});
