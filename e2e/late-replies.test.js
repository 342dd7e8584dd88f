// Replies that come back after the person has moved on draw nothing over the screen shown
// now, and an action that runs cannot be started twice. Each reply is held by the page's
// message log until the test lets it through.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, signedIn } from './harness.js';
import { seedAccounts } from './fixtures.js';

const run = setup();

const hold = (page, ...types) => page.evaluate((list) => list.forEach((m) => window.__messages.hold(m)), types);
const held = (page, type) => page.waitForFunction((m) => window.__messages.held(m) > 0, type);
/**
 * Lets the held replies through together once each has come. Whatever they lead to that
 * needs no further reply has run by the next step of the test.
 */
async function release(page, ...types) {
  for (const type of types) await held(page, type);
  await page.evaluate((list) => list.forEach((m) => window.__messages.release(m)), types);
}
const heading = (page) => page.locator('#detail h1').allTextContents();

test('late replies: a Save, the version for Settings, the devices and an Add draw nothing over the screen shown now', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await seedAccounts(t);
    await signedIn(t);
    const detail = page.locator('#detail');
    const nav = (name) => page.locator('#side .nav', { hasText: name });
    const row = (title) => page.locator('#list .item-row').filter({ has: page.getByText(title, { exact: true }) });

    // A Save answered after another item was chosen.
    await row('Example').click();
    await detail.getByRole('button', { name: 'Edit' }).click();
    await hold(page, 'save-item', 'entries', 'vaults');
    await detail.getByRole('button', { name: 'Save' }).click();
    await held(page, 'save-item');
    await row('Me').click();
    await detail.locator('h1', { hasText: 'Me' }).waitFor();
    await release(page, 'save-item');
    await release(page, 'entries', 'vaults');
    assert.deepEqual(await heading(page), ['Me'], 'the saved item is not shown over Me');

    // Settings' version answered after Devices was chosen, and the devices after Settings.
    for (const [type, first, then, shown] of [
      ['app-version', 'Settings', 'Devices', 'Signed-in devices'],
      ['devices', 'Devices', 'Settings', 'Settings'],
    ]) {
      await hold(page, type);
      await nav(first).click();
      await held(page, type);
      await nav(then).click();
      await detail.locator('h1', { hasText: shown }).waitFor();
      await release(page, type);
      assert.deepEqual(await heading(page), [shown], `a late "${type}"`);
    }

    // An Add on a vault's page answered after All items was chosen.
    await nav('Team').click();
    await hold(page, 'add-member', 'entries', 'vaults');
    await detail.getByRole('button', { name: 'Add bob' }).click();
    await held(page, 'add-member');
    await nav('All items').click();
    await detail.locator('.empty-state').waitFor();
    await release(page, 'add-member');
    await release(page, 'entries', 'vaults');
    assert.equal(await detail.getByRole('heading', { name: 'People' }).count(), 0, 'the vault page is not drawn over All items');
    assert.equal(await detail.locator('.empty-state').count(), 1);
  });
});

test('Delete is held while it runs: a second click sends nothing more', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await seedAccounts(t, { viewer: false, team: false });
    await signedIn(t);
    const detail = page.locator('#detail');
    await page.locator('#list .item-row').filter({ has: page.getByText('Visa card', { exact: true }) }).click();
    await detail.getByRole('button', { name: 'Edit' }).click();
    await hold(page, 'delete-item');
    t.nextDialogs.push(true);
    await t.asked(detail.getByRole('button', { name: 'Delete', exact: true }));
    await held(page, 'delete-item');
    const remove = detail.getByRole('button', { name: 'Delete', exact: true });
    assert.equal(await remove.isDisabled(), true);
    assert.equal(await detail.getByRole('button', { name: 'Save' }).isDisabled(), true);
    await remove.click({ force: true });
    assert.equal(await page.getByRole('alertdialog').count(), 0);
    await release(page, 'delete-item');
    await page.locator('.toast', { hasText: 'Deleted' }).waitFor();
    assert.equal((await t.sent('delete-item')).length, 1);
  });
});
