// The page's own question box on every page that asks: its text word for word, Cancel then
// OK, Escape for Cancel, Enter on the focused button, the focus kept inside and given back;
// and a failed sign-in told in the same box with OK alone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, signedIn } from './harness.js';
import { seedAccounts } from './fixtures.js';

const run = setup();

const focused = (page) => page.evaluate(() => document.activeElement?.textContent || document.activeElement?.getAttribute('aria-label'));

/** The open box: its name, its description, its buttons in order, and what has the focus. */
async function box(page) {
  const dialog = page.getByRole('alertdialog');
  await dialog.waitFor();
  return {
    dialog,
    ...(await dialog.evaluate((node) => ({
      name: node.getAttribute('aria-label'),
      text: document.getElementById(node.getAttribute('aria-describedby'))?.textContent,
      buttons: [...node.querySelectorAll('button')].map((b) => b.textContent),
      modal: node.matches(':modal'),
    }))),
    focus: await focused(page),
  };
}

test('every confirmation: Escape cancels and gives the focus back, Tab stays inside, Enter on OK carries it out', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await seedAccounts(t, { viewer: false });
    await signedIn(t);
    const detail = page.locator('#detail');
    const row = (title) => page.locator('#list .item-row').filter({ has: page.getByText(title, { exact: true }) });
    const edit = async (title) => {
      await row(title).click();
      await detail.getByRole('button', { name: 'Edit' }).click();
    };
    const pages = [
      {
        name: 'removing a passkey in the editor',
        open: () => edit('Example'),
        asks: () => detail.locator('.member', { hasText: 'ann · example.com' }).getByRole('button', { name: 'Remove' }),
        text: "Remove this passkey? You won't be able to sign in with it.",
        done: () => detail.locator('.member', { hasText: 'ann · example.com' }).waitFor({ state: 'detached' }),
      },
      {
        name: 'deleting an item',
        open: () => edit('Visa card'),
        asks: () => detail.getByRole('button', { name: 'Delete', exact: true }),
        text: 'Delete Visa card? Everyone with access to Personal loses it too.',
        done: () => page.locator('.toast', { hasText: 'Deleted' }).waitFor(),
        sent: 'delete-item',
      },
      {
        name: 'moving a shared vault to a new key',
        open: () => page.locator('#side .nav', { hasText: 'Team' }).click(),
        asks: () => detail.getByRole('button', { name: 'Change key' }),
        text: 'Move this vault to a new key now? Everyone keeps access; anyone who copied the old key loses it.',
        done: () => page.locator('.toast', { hasText: 'Vault moved to a new key' }).waitFor(),
        sent: 'rotate-vault',
      },
      {
        name: 'signing another device out',
        open: () => page.getByRole('button', { name: 'Devices' }).click(),
        asks: () => detail.getByRole('button', { name: 'Sign out Seed PC' }),
        text: 'Sign Seed PC out of Tessary?',
        done: () => detail.getByRole('button', { name: 'Sign out Seed PC' }).waitFor({ state: 'detached' }),
        sent: 'sign-out-device',
      },
      {
        name: 'signing this computer out',
        open: () => page.getByRole('button', { name: 'Settings' }).click(),
        asks: () => detail.getByRole('button', { name: 'Sign out of this computer' }),
        text: 'Sign out of Tessary on this computer? Your vault stays safe on the server.',
        done: () => detail.locator('h1', { hasText: 'Sign in to Tessary' }).waitFor(),
        sent: 'sign-out',
      },
    ];
    for (const step of pages) {
      await step.open();
      const trigger = step.asks();
      await trigger.click();
      const asked = await box(page);
      assert.deepEqual([asked.name, asked.text, asked.buttons, asked.modal, asked.focus],
        ['Tessary', step.text, ['Cancel', 'OK'], true, 'Cancel'], step.name);
      await t.shot(`confirm-${step.name.replace(/\W+/g, '-')}`);
      // The focus goes round the two buttons and never leaves the box.
      const round = [];
      for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        round.push(await focused(page));
      }
      assert.deepEqual(round, ['OK', 'Cancel', 'OK', 'Cancel'], step.name);
      await page.keyboard.press('Escape');
      await asked.dialog.waitFor({ state: 'detached' });
      assert.equal(await trigger.evaluate((node) => node === document.activeElement), true, `${step.name}: the focus is back`);
      if (step.sent) assert.equal((await t.sent(step.sent)).length, 0, step.name);

      // Asked again from the keyboard: Enter on Cancel answers Cancel, Enter on OK carries it out.
      await page.keyboard.press('Enter');
      await box(page);
      await page.keyboard.press('Enter');
      await asked.dialog.waitFor({ state: 'detached' });
      if (step.sent) assert.equal((await t.sent(step.sent)).length, 0, step.name);
      await page.keyboard.press('Enter');
      await box(page);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await step.done();
      if (step.sent) assert.equal((await t.sent(step.sent)).length, 1, step.name);
    }
  });
});

test('a failed sign-in answer is told in the box with OK alone; the page keeps working behind it', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await t.goto();
    await page.locator('#detail h1', { hasText: 'Sign in to Tessary' }).waitFor();
    await page.evaluate(() => window.__bridge.emit('link', 'tessary://link?state=forged'));
    const told = await box(page);
    assert.deepEqual([told.text, told.buttons, told.focus], ['That sign-in has expired. Start again from Tessary.', ['OK'], 'OK']);
    await t.shot('confirm-sign-in-failed');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'OK');
    await page.keyboard.press('Enter');
    await told.dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Sign in with Elvane' }).click();
    await page.waitForFunction(() => window.__messages.log.some((m) => m.type === 'sign-in'));
  });
});
