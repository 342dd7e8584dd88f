// The page when the server or this computer lets it down: unlocking while the server cannot
// help, an import cut off by a dropped connection and tried again, a new item saved while
// this computer cannot write, Saves and moves whose answers were lost, an item deleted on
// another device, a vault left while editing one of its items, a server that lost the
// account's keys; and what an empty list says.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ACME, OFFLINE, PASSWORD, alert, button, device, rowTitles, setup, signedIn } from './harness.js';

const run = setup();

const DISK_FAILED = "Tessary couldn't write to this computer's disk. Free some space and try again.";

async function lock(t) {
  await t.page.locator('#side').getByRole('button', { name: 'Lock' }).click();
  await t.page.locator('#detail h1', { hasText: 'Tessary is locked' }).waitFor();
}

async function typePassword(t, password = PASSWORD) {
  const field = t.page.locator('#detail input[type=password]');
  await field.fill(password);
  await field.press('Enter');
}

/** The titles of every live item of the account, as another device of it opens them. */
async function onServer(t, email = t.email) {
  return (await (await device(t, email)).entries()).map((e) => e.item.title).sort();
}

/** [vault name, title, notes] of every live item of the account, as another device of it opens them. */
async function placed(t, email = t.email) {
  const other = await device(t, email);
  const names = new Map((await other.vaults()).map((v) => [v.id, v.name]));
  return (await other.entries()).map((e) => [names.get(e.vault), e.item.title, e.item.notes]);
}

async function editItemNamed(t, title) {
  await t.page.locator('#list .item-row .title', { hasText: title }).click();
  await button(t.page, 'Edit').click();
  await t.page.locator('#detail h1', { hasText: `Edit ${title}` }).waitFor();
}

/** Presses Save and waits for what it ends with: the error box, or the item shown with "Saved". */
async function pressSave(t) {
  const { page } = t;
  await page.evaluate(() => document.querySelector('#detail [role=alert]')?.classList.add('hidden'));
  await button(page, 'Save').click();
  await alert(page).or(page.locator('#detail .toolbar', { hasText: 'Edit' })).waitFor();
  return (await alert(page).count()) ? alert(page).textContent() : 'Saved';
}

/** Every text the document holds: its text, the values of its controls and its attributes. */
const documentTexts = (page) => page.evaluate(() => [
  document.body.innerText,
  ...[...document.querySelectorAll('input, textarea, select')].map((control) => control.value),
  ...[...document.querySelectorAll('*')].flatMap((node) => [...node.attributes].map((a) => a.value)),
].join('\n'));

test('the server cannot help: the vault opens from this computer; a refused device is still signed out', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Kept', login: { username: 'ann' } } });
    await signedIn(t);
    await page.locator('#list .item-row').first().waitFor();
    const troubles = [
      ['503', { status: 503, text: '<html>Service Unavailable</html>' }],
      ['portal', { status: 200, text: '<html>Sign in to the hotel Wi-Fi</html>' }],
    ];
    for (const [name, fault] of troubles) {
      await lock(t);
      t.vault.fault = fault;
      await typePassword(t);
      await page.locator('#list .item-row .title', { hasText: 'Kept' }).waitFor();
      assert.deepEqual(await rowTitles(page), ['Kept'], name);
      await t.shot(`failures-unlocked-${name}`);
      t.vault.fault = null;
    }

    // An explicit refusal keeps its meaning: this device was signed out elsewhere.
    const { devices } = await t.rpc({ type: 'devices' });
    await lock(t);
    t.vault.revokeDevice(devices.find((d) => d.current).key_id);
    await typePassword(t);
    await page.locator('#detail h1', { hasText: 'Sign in to Tessary' }).waitFor();
    assert.equal(await alert(page).textContent(), 'This device was signed out of Tessary. Sign in again.');
    assert.equal((await t.rpc({ type: 'status' })).signedIn, false);
    await t.shot('failures-signed-out');
  });
});

for (const retry of ['the same button', 'the same file chosen again']) {
  test(`an import cut off by a dropped connection, tried again by ${retry}, adds each row once`, async () => {
    await run({}, async (t) => {
      const { page } = t;
      await signedIn(t);
      await page.locator('#side').getByRole('button', { name: 'Import' }).click();
      const rows = Array.from({ length: 300 }, (_, i) => `Site ${i},https://site${i}.example,user${i},pass${i}`);
      const file = { name: 'passwords.csv', mimeType: 'text/csv', buffer: Buffer.from(`name,url,username,password\n${rows.join('\n')}\n`) };
      await page.getByLabel('Exported file').setInputFiles(file);
      t.vault.dropAfter({ method: 'POST', path: 'items', count: 100 });
      await button(page, 'Import 300 items').click();
      await alert(page).waitFor();
      assert.match(await alert(page).textContent(),
        /^Imported \d+ of 300 before this went wrong: Tessary can't reach its server\. Check your connection\.$/);
      if (retry === 'the same button') await t.shot('failures-import-cut-off');

      t.vault.offline = false;
      if (retry !== 'the same button') {
        await button(page, 'Choose another file').click();
        await page.getByLabel('Exported file').setInputFiles(file);
      }
      await button(page, 'Import 300 items').click();
      await button(page, 'Show them').waitFor();
      assert.deepEqual(await page.locator('#detail .panel').first().locator('p').allTextContents(),
        ['Imported 200 items into Personal.', '100 were already there.']);
      await t.shot(`failures-import-again-${retry.split(' ').at(-1)}`);
      assert.deepEqual(await onServer(t), rows.map((r) => r.split(',')[0]).sort());
    });
  });
}

test('a new item saved while this computer cannot write: the words for it, and three Saves make one item', async () => {
  await run({}, async (t) => {
    const { page } = t;
    // The storage area fails its writes while the disk is "full".
    await page.addInitScript(() => {
      const put = IDBObjectStore.prototype.put;
      IDBObjectStore.prototype.put = function full(...args) {
        if (window.__diskFull) throw new DOMException('The disk is full.', 'QuotaExceededError');
        return put.apply(this, args);
      };
    });
    await signedIn(t);
    await page.locator('#list').getByRole('button', { name: 'New' }).click();
    await page.locator('#detail').getByPlaceholder('Title').fill('Mail');
    await page.evaluate(() => { window.__diskFull = true; });
    for (const username of ['first', 'second']) {
      await page.locator('#detail').getByLabel('Username or email').fill(username);
      await button(page, 'Save').click();
      await page.waitForFunction((text) => document.querySelector('#detail [role=alert]:not(.hidden)')?.textContent === text, DISK_FAILED);
      await page.waitForFunction(() => !document.querySelector('#detail .toolbar .btn.primary').disabled);
      if (username === 'first') await t.shot('failures-disk-full');
      await page.evaluate(() => { document.querySelector('#detail [role=alert]').classList.add('hidden'); });
    }
    await page.evaluate(() => { window.__diskFull = false; });
    await page.locator('#detail').getByLabel('Username or email').fill('third');
    await button(page, 'Save').click();
    await page.locator('#detail h1', { hasText: 'Mail' }).waitFor();
    assert.deepEqual(await rowTitles(page), ['Mail']);
    const [saved] = await (await device(t, t.email)).entries();
    assert.deepEqual([(await onServer(t)).length, saved.item.login.username], [1, 'third']);
    const ids = new Set((await t.sent('save-item')).map((m) => m.entry.id));
    assert.deepEqual([...ids], [saved.id]);
  });
});

test('a Save whose answer was cut off, saved again: "Saved", and no word of another device', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    const id = await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Mail', login: { username: 'ann' } } });
    await signedIn(t);
    await editItemNamed(t, 'Mail');
    await page.locator('#detail').getByPlaceholder('Notes').fill('mine');
    t.vault.loseAnswer({ method: 'PUT', path: `items/${id}`, how: 'cut' });
    assert.equal(await pressSave(t), OFFLINE);
    await t.shot('failures-save-answer-lost');
    assert.equal(await pressSave(t), 'Saved');
    await page.locator('.toast', { hasText: 'Saved' }).waitFor();
    assert.doesNotMatch(await page.locator('body').innerText(), /another device/);
    assert.deepEqual(await placed(t), [['Personal', 'Mail', 'mine']]);
  });
});

for (const lost of ['copy', 'removal']) {
  test(`a move to Team whose ${lost}'s answer was cut off, saved again and again: one item, in Team`, async () => {
    await run({}, async (t) => {
      const { page } = t;
      const ann = await device(t, 'ann@example.com', { organization: ACME });
      await ann.createSharedVault('Team');
      const id = await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Router', login: { username: 'admin' } } });
      await signedIn(t);
      await editItemNamed(t, 'Router');
      await page.locator('#detail').getByLabel('Vault', { exact: true }).selectOption({ label: 'Team' });
      t.vault.loseAnswer(lost === 'copy' ? { method: 'POST', path: 'items', how: 'cut' } : { method: 'DELETE', path: `items/${id}`, how: 'cut' });
      assert.equal(await pressSave(t), OFFLINE);
      for (const notes of ['again', 'and again']) {
        if (notes === 'and again') {
          await button(page, 'Edit').click();
          await page.locator('#detail h1', { hasText: 'Edit Router' }).waitFor();
        }
        await page.locator('#detail').getByPlaceholder('Notes').fill(notes);
        assert.equal(await pressSave(t), 'Saved');
        await page.locator('#detail p.faint', { hasText: 'Login in Team' }).waitFor();
        assert.deepEqual(await rowTitles(page), ['Router']);
        assert.deepEqual(await placed(t), [['Team', 'Router', notes]]);
      }
      await t.shot(`failures-move-${lost}-lost`);
    });
  });
}

test('a move to Team whose copy\'s answer was cut off, then Personal chosen again: one item, in Personal', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    await ann.createSharedVault('Team');
    await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Router', login: { username: 'admin' } } });
    await signedIn(t);
    await editItemNamed(t, 'Router');
    const vault = page.locator('#detail').getByLabel('Vault', { exact: true });
    await vault.selectOption({ label: 'Team' });
    t.vault.loseAnswer({ method: 'POST', path: 'items', how: 'cut' });
    assert.equal(await pressSave(t), OFFLINE);
    await vault.selectOption({ label: 'Personal' });
    await page.locator('#detail').getByPlaceholder('Notes').fill('stays');
    assert.equal(await pressSave(t), 'Saved');
    await page.locator('#detail p.faint', { hasText: 'Login in Personal' }).waitFor();
    assert.deepEqual(await placed(t), [['Personal', 'Router', 'stays']]);
  });
});

test('a new item whose first Save was cut off, saved again into another vault: once, in the vault chosen last', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    await ann.createSharedVault('Team');
    await signedIn(t);
    await page.locator('#list').getByRole('button', { name: 'New' }).click();
    await page.locator('#detail').getByPlaceholder('Title').fill('Wi-Fi');
    t.vault.loseAnswer({ method: 'POST', path: 'items', how: 'cut' });
    assert.equal(await pressSave(t), OFFLINE);
    await page.locator('#detail').getByLabel('Vault', { exact: true }).selectOption({ label: 'Team' });
    assert.equal(await pressSave(t), 'Saved');
    await page.locator('#detail p.faint', { hasText: 'Login in Team' }).waitFor();
    assert.deepEqual(await rowTitles(page), ['Wi-Fi']);
    assert.deepEqual(await placed(t), [['Team', 'Wi-Fi', '']]);
  });
});

test('removed from a shared vault while editing its items: "That vault is gone.", then Cancel or the next drawing leaves nothing of them', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await device(t, 'ann@example.com', { organization: ACME });
    const bob = await device(t, 'bob@example.com', { organization: ACME });
    const secrets = [];
    const vaults = [];
    for (const [vault, title] of [['Bob team', 'Router'], ['Bob lab', 'Printer']]) {
      const id = await bob.createSharedVault(vault);
      const [person] = await bob.candidates(id, 'ann@example.com');
      await bob.addMember(id, person, 'editor');
      await bob.saveItem({ vault: id, item: { type: 'login', title, notes: `${title} notes`, login: { username: `${title}-admin`, password: `${title}-s3cret` } } });
      vaults.push([id, person.user.id]);
      secrets.push([title, `${title} notes`, `${title}-admin`, `${title}-s3cret`, `${title} typed`]);
    }
    await signedIn(t);

    for (const [index, [title, leave]] of [['Router', 'Cancel'], ['Printer', 'the search']].entries()) {
      await editItemNamed(t, title);
      await page.locator('#detail input[autocomplete="new-password"]').fill(`${title} typed`);
      await bob.removeMember(...vaults[index]);
      assert.equal(await pressSave(t), 'That vault is gone.');
      await page.waitForFunction((name) => ![...document.querySelectorAll('#side .nav')].some((nav) => nav.textContent.includes(name)),
        index ? 'Bob lab' : 'Bob team');
      // What was typed stays to be read until the person leaves it.
      assert.equal(await page.locator('#detail input[autocomplete="new-password"]').inputValue(), `${title} typed`);
      if (index === 0) await t.shot('failures-vault-gone');
      if (leave === 'Cancel') await button(page, 'Cancel').click();
      else await page.getByRole('searchbox', { name: 'Search' }).fill('p');
      await page.locator('#detail .empty-state').waitFor();
      const all = await documentTexts(page);
      assert.deepEqual(secrets.slice(0, index + 1).flat().filter((secret) => all.includes(secret)), [], `after ${leave}`);
    }
  });
});

test('an item deleted on another device: Save says so, and the list lets it go', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    const personal = await ann.personal();
    const doomed = await ann.saveItem({ vault: personal, item: { type: 'note', title: 'Doomed' } });
    await ann.saveItem({ vault: personal, item: { type: 'note', title: 'Stays' } });
    await signedIn(t);
    await page.locator('#list .item-row .title', { hasText: 'Doomed' }).click();
    await button(page, 'Edit').click();
    await ann.deleteItem(doomed);
    await page.locator('#detail').getByPlaceholder('Notes').fill('my last words');
    await button(page, 'Save').click();
    await alert(page).waitFor();
    assert.equal(await alert(page).textContent(), 'This item was deleted on another device.');
    await page.waitForFunction(() => document.querySelectorAll('#list .item-row').length === 1);
    assert.deepEqual(await rowTitles(page), ['Stays']);
    assert.equal(await page.locator('#detail').getByPlaceholder('Notes').inputValue(), 'my last words');
    await t.shot('failures-deleted-elsewhere');
  });
});

test('a server that lost the account\'s keys: the lock screen says so and offers the way out', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await lock(t);
    const user = t.vault.user(t.email);
    t.vault.failNext({
      method: 'GET', path: 'me', status: 200,
      body: { user: { id: user.id, email: user.email, name: user.name }, organization: null, identity: null },
    });
    await typePassword(t);
    await alert(page).waitFor();
    assert.equal(await alert(page).textContent(),
      "Tessary's server answered that your account has no keys, but this computer knows it has, so nothing was changed. To go on, sign out of Tessary on this computer and sign in again.");
    await t.shot('failures-identity-gone');
    t.nextDialogs.push(true);
    await t.asked(button(page, 'Sign out of this computer'));
    await page.locator('#detail h1', { hasText: 'Sign in to Tessary' }).waitFor();
    assert.deepEqual(t.dialogs.map((d) => d.message), ['Sign out of Tessary on this computer? Your vault stays safe on the server.']);
  });
});

test('an empty list: a search with no match says so, an empty vault keeps its words', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    const empty = page.locator('#list .empty-state');
    const search = page.getByRole('searchbox', { name: 'Search' });
    await search.fill('mail');
    await page.waitForFunction(() => document.querySelector('#list .empty-state'));
    assert.equal(await empty.textContent(), 'Nothing here yet.');

    await page.locator('#list').getByRole('button', { name: 'New' }).click();
    await page.locator('#detail').getByPlaceholder('Title').fill('Bank');
    await button(page, 'Save').click();
    await page.locator('#detail h1', { hasText: 'Bank' }).waitFor();
    await search.fill('');
    await page.locator('#list .item-row').first().waitFor();
    await search.fill('  mail ');
    await page.waitForFunction(() => document.querySelector('#list .empty-state')?.textContent === 'No items match “mail”.');
    await t.shot('failures-no-match');
    await page.locator('#side .nav', { hasText: 'Cards' }).click();
    assert.equal(await empty.textContent(), 'Nothing here yet.');
  });
});
