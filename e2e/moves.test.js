// The item editor when a move or a new item's Save is cut off and another device of the
// account changes the item meanwhile: Cancel leaves the item where it was, and a new item
// changed elsewhere is a conflict the next Save settles.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ACME, OFFLINE, alert, button, device, rowTitles, setup, signedIn } from './harness.js';

const run = setup();

const CONFLICT = 'This item changed on another device. Save again to keep your version.';
const rowCount = (page, count) => page.waitForFunction((n) => document.querySelectorAll('#list .item-row').length === n, count);

/** [vault name, title, notes] of every live item of the account, as another device of it opens them. */
async function placed(t) {
  const other = await device(t, t.email);
  const names = new Map((await other.vaults()).map((v) => [v.id, v.name]));
  return (await other.entries()).map((e) => [names.get(e.vault), e.item.title, e.item.notes]);
}

/** Another device of the account writes `notes` into the item titled `title`. */
async function changedElsewhere(t, title, notes) {
  const other = await device(t, t.email);
  const theirs = (await other.entries()).find((e) => e.item.title === title);
  await other.saveItem({ ...theirs, item: { ...theirs.item, notes } });
}

/** Presses Save and waits for what it ends with: the error box, or the item shown with "Saved". */
async function pressSave(t) {
  const { page } = t;
  await page.evaluate(() => document.querySelector('#detail [role=alert]')?.classList.add('hidden'));
  await button(page, 'Save').click();
  await alert(page).or(page.locator('#detail .toolbar', { hasText: 'Edit' })).waitFor();
  return (await alert(page).count()) ? alert(page).textContent() : 'Saved';
}

test('a move to Team cut off, the item changed on another device, then Cancel: the item stays in Personal only', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    await ann.createSharedVault('Team');
    await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Alpha', login: { username: 'admin' } } });
    await signedIn(t);
    await page.locator('#list .item-row .title', { hasText: 'Alpha' }).click();
    await button(page, 'Edit').click();
    await page.locator('#detail h1', { hasText: 'Edit Alpha' }).waitFor();
    await page.locator('#detail').getByLabel('Vault', { exact: true }).selectOption({ label: 'Team' });
    await page.locator('#detail').getByPlaceholder('Notes').fill('mine');
    t.vault.loseAnswer({ method: 'POST', path: 'items', how: 'cut' });
    assert.equal(await pressSave(t), OFFLINE);
    await changedElsewhere(t, 'Alpha', 'theirs');
    assert.equal(await pressSave(t), CONFLICT);
    // Her copy in Team and their Alpha in Personal, until she backs out.
    await rowCount(page, 2);
    await t.shot('moves-cut-then-changed-elsewhere');
    await button(page, 'Cancel').click();
    await rowCount(page, 1);
    await page.locator('#detail p.faint', { hasText: 'Login in Personal' }).waitFor();
    await t.shot('moves-cancelled');
    assert.deepEqual(await rowTitles(page), ['Alpha']);
    assert.deepEqual(await placed(t), [['Personal', 'Alpha', 'theirs']]);
  });
});

test('a new item whose Save was cut off, then changed on another device: the conflict, and the next Save keeps her version', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await device(t, 'ann@example.com');
    await signedIn(t);
    await page.locator('#list').getByRole('button', { name: 'New' }).click();
    await page.locator('#detail').getByPlaceholder('Title').fill('Wi-Fi');
    await page.locator('#detail').getByPlaceholder('Notes').fill('mine');
    t.vault.loseAnswer({ method: 'POST', path: 'items', how: 'cut' });
    assert.equal(await pressSave(t), OFFLINE);
    await changedElsewhere(t, 'Wi-Fi', 'theirs');
    assert.equal(await pressSave(t), CONFLICT);
    await page.locator('#list .item-row .title', { hasText: 'Wi-Fi' }).waitFor();
    await t.shot('moves-new-item-changed-elsewhere');
    assert.equal(await pressSave(t), 'Saved');
    await page.locator('#detail .notes-text', { hasText: 'mine' }).waitFor();
    assert.deepEqual(await rowTitles(page), ['Wi-Fi']);
    assert.deepEqual(await placed(t), [['Personal', 'Wi-Fi', 'mine']]);
  });
});
