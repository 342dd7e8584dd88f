// The item editor: what Save takes from each control, conflicts, moves, Cancel, Delete,
// the routes that open it, and requests that must not draw after their moment.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { button, device, setup, signedIn } from './harness.js';
import { ACME, TOTP_KEY, seedAccounts } from './fixtures.js';

const run = setup();
const INVALID = "That verification code setup isn't valid. Paste the otpauth:// link or the setup key.";

const lastSaved = async (t) => (await t.sent('save-item')).at(-1)?.entry;
const field = (page, label) => page.locator('#detail').getByLabel(label, { exact: true });

async function openNew(t) {
  await t.page.locator('#list').getByRole('button', { name: 'New' }).click();
  await t.page.locator('#detail h1', { hasText: 'New item' }).waitFor();
}

async function edit(t, title) {
  await t.page.locator('#list .item-row').filter({ has: t.page.getByText(title, { exact: true }) }).click();
  await button(t.page, 'Edit').click();
  await t.page.locator('#detail h1', { hasText: `Edit ${title}` }).waitFor();
}

async function save(t) {
  const before = (await t.sent('save-item')).length;
  await button(t.page, 'Save').click();
  await t.page.waitForFunction((n) => window.__messages.log.filter((m) => m.type === 'save-item').length > n, before);
  await t.page.locator('#detail .toolbar', { hasText: 'Edit' }).or(t.page.locator('#detail [role=alert]:not(.hidden)')).waitFor();
  return lastSaved(t);
}

test('a new login: nothing typed, setup keys and addresses as Save stores them, a refused setup', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openNew(t);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('placeholder')), 'Title');
    assert.equal(await page.locator('#detail .urls input').count(), 1);
    await t.shot('editor-login-new');
    const blank = await save(t);
    // A new item goes with the id its editor chose once, and no revision.
    assert.match(blank.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(blank.revision, undefined);
    assert.deepEqual([blank.item.type, blank.item.login.username, blank.item.login.password, blank.item.login.urls, blank.item.login.totp, blank.item.fields],
      ['login', '', '', [], '', []]);
    await page.locator('.toast', { hasText: 'Saved' }).waitFor();

    const cases = [
      ['', 'jbsw y3dp-ehpk 3pxp==', `otpauth://totp/Tessary?secret=${TOTP_KEY}`],
      ['My Bank', 'JBSW Y3DP EHPK 3PXP', `otpauth://totp/My%20Bank%3A?secret=${TOTP_KEY}&issuer=My+Bank`],
      ['Other', `  otpauth://totp/Issuer:me?secret=${TOTP_KEY}&issuer=Issuer  `, `otpauth://totp/Issuer:me?secret=${TOTP_KEY}&issuer=Issuer`],
      ['Upper', `OTPAUTH://totp/me?secret=${TOTP_KEY}`, `otpauth://totp/Upper%3Ame?secret=${TOTP_KEY}&issuer=Upper`],
      ['Apple', `apple-otpauth://totp/me?secret=${TOTP_KEY}&digits=8`, `otpauth://totp/Apple%3Ame?secret=${TOTP_KEY}&issuer=Apple&digits=8`],
    ];
    for (const [title, typed, stored] of cases) {
      await openNew(t);
      await field(page, 'Title').fill(title);
      await field(page, 'Verification code (TOTP)').fill(typed);
      await page.locator('#detail .urls input').fill('  example.com  ');
      await button(page, 'Add website').click();
      await page.locator('#detail .urls input').nth(1).fill('   ');
      const entry = await save(t);
      assert.equal(entry.item.login.totp, stored, title);
      assert.deepEqual(entry.item.login.urls, ['example.com']);
    }

    await openNew(t);
    await field(page, 'Verification code (TOTP)').fill('not a key!');
    const sent = (await t.sent('save-item')).length;
    await button(page, 'Save').click();
    await page.locator('#detail [role=alert]:not(.hidden)').waitFor();
    assert.equal(await page.locator('#detail [role=alert]').textContent(), INVALID);
    assert.equal((await t.sent('save-item')).length, sent);
    assert.equal(await field(page, 'Verification code (TOTP)').inputValue(), 'not a key!');
    await t.shot('editor-error');
  });
});

test('password changes and their history; Generate, Show and the meter; removing a passkey', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    const history = Array.from({ length: 10 }, (_, i) => ({ password: `h${i}`, changedAt: '2026-01-01T00:00:00.000Z' }));
    await ann.importItems(await ann.personal(), [
      { type: 'login', title: 'Same', login: { username: 'same', password: 'old' } },
      { type: 'login', title: 'Empty', login: { username: 'empty', password: '' } },
      { type: 'login', title: 'Full', login: { username: 'full', password: 'old' }, passwordHistory: history },
      { type: 'login', title: 'Keys', login: { passkeys: [{ userName: 'a', rpId: 'a.example' }, { rpId: 'b.example' }] } },
    ]);
    await signedIn(t);
    const cases = [['Same', 'old', []], ['Empty', 'new', []], ['Full', 'new', ['old', ...history.slice(0, 9).map((h) => h.password)]]];
    for (const [title, typed, kept] of cases) {
      await edit(t, title);
      await page.locator('#detail input[autocomplete="new-password"]').fill(typed);
      const entry = await save(t);
      assert.equal(entry.item.login.password, typed, title);
      assert.deepEqual((entry.item.passwordHistory ?? []).map((h) => h.password), kept, title);
    }

    await edit(t, 'Keys');
    const password = page.locator('#detail input[autocomplete="new-password"]');
    const meter = () => page.locator('#detail .meter > div').evaluate((bar) => bar.style.width);
    assert.equal(await meter(), '0%');
    await button(page, 'Generate').click();
    const generated = await password.inputValue();
    assert.equal(generated.length, 20);
    assert.equal(await password.getAttribute('type'), 'text');
    assert.notEqual(await meter(), '0%');
    await button(page, 'Show').click();
    assert.equal(await password.getAttribute('type'), 'password');
    t.nextDialogs.push(false, true);
    await t.asked(page.locator('#detail .member', { hasText: 'a · a.example' }).getByRole('button', { name: 'Remove' }));
    assert.equal(await page.locator('#detail .member').count(), 2);
    await t.asked(page.locator('#detail .member', { hasText: 'a · a.example' }).getByRole('button', { name: 'Remove' }));
    assert.deepEqual(t.dialogs.map((d) => d.message), Array(2).fill("Remove this passkey? You won't be able to sign in with it."));
    assert.deepEqual(await page.locator('#detail .member').allTextContents(), ['Passkey · b.exampleRemove']);
    await t.shot('editor-login-passkeys');
    const entry = await save(t);
    assert.deepEqual(entry.item.login.passkeys, [{ rpId: 'b.example' }]);
    assert.equal(entry.item.login.password, generated);
  });
});

test('cards, identities, notes and custom fields; choosing another kind', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    await ann.importItems(await ann.personal(), [
      { type: 'card', title: 'Old card', card: { number: '4111 1111 1111 1111', brand: 'Visa', extra: 'kept' } },
      { type: 'identity', title: 'Me', identity: { firstName: 'Ann', extra: 'kept' } },
    ]);
    await signedIn(t);

    const cards = [
      [['7', '27', '4111  1111   1111 1111 '], ['07', '2027', '4111 1111 1111 1111', 'Visa']],
      [['12', '2027', '5500 0000 0000 0004'], ['12', '2027', '5500 0000 0000 0004', 'Mastercard']],
      [['', '', '9999 9999'], ['', '', '9999 9999', '']],
    ];
    for (const [[month, year, number], expected] of cards) {
      await edit(t, 'Old card');
      await field(page, 'Month').fill(month);
      await field(page, 'Year').fill(year);
      await field(page, 'Card number').fill(number);
      await field(page, 'Security code').fill(' 123 ');
      if (month === '7') await t.shot('editor-card');
      const { item } = await save(t);
      assert.deepEqual([item.card.expMonth, item.card.expYear, item.card.number, item.card.brand], expected);
      assert.equal(item.card.cvv, '123');
      assert.equal(item.card.extra, 'kept');
    }

    await edit(t, 'Me');
    await field(page, 'Middle name').fill('  B ');
    await field(page, 'Postal code').fill('12345');
    await button(page, 'Add field').click();
    await button(page, 'Add field').click();
    await button(page, 'Add field').click();
    const names = page.locator('#detail .custom input[aria-label="Name"]');
    const values = page.locator('#detail .custom input[aria-label="Value"]');
    await names.nth(0).fill('   ');
    await names.nth(1).fill('');
    await values.nth(1).fill(' ');
    await names.nth(2).fill(' PIN ');
    await values.nth(2).fill('42');
    await page.locator('#detail .custom input[type=checkbox]').nth(2).check();
    assert.equal(await values.nth(2).getAttribute('type'), 'password');
    await t.shot('editor-identity');
    let { item } = await save(t);
    assert.deepEqual([item.identity.firstName, item.identity.middleName, item.identity.postalCode, item.identity.extra], ['Ann', 'B', '12345', 'kept']);
    assert.deepEqual(item.fields, [{ name: '', value: ' ', hidden: false }, { name: 'PIN', value: '42', hidden: true }]);

    await openNew(t);
    await field(page, 'Title').fill('Keep me');
    await field(page, 'Username or email').fill('bob');
    await field(page, 'Notes').fill('  line one\nline two ');
    await page.locator('#detail').getByText('Favorite').click();
    await field(page, 'Kind').selectOption('card');
    assert.equal(await field(page, 'Title').inputValue(), 'Keep me');
    assert.equal(await field(page, 'Username or email').count(), 0);
    await field(page, 'Kind').selectOption('note');
    await t.shot('editor-note');
    ({ item } = await save(t));
    assert.deepEqual([item.type, item.title, item.notes, item.favorite, item.login], ['note', 'Keep me', '  line one\nline two ', true, undefined]);
  });
});

test('a conflict, then Save again; a move to another vault; Cancel; Delete', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    const personal = await ann.personal();
    const team = await ann.createSharedVault('Team');
    const id = (await ann.saveItem({ vault: personal, item: { type: 'login', title: 'Shared login', login: { username: 'a' } } })).id
      ?? (await ann.entries()).find((e) => e.item.title === 'Shared login').id;
    await signedIn(t);

    // Another device changes the item while this one edits it.
    await edit(t, 'Shared login');
    const entry = (await ann.entries()).find((e) => e.id === id);
    await ann.saveItem({ id, vault: personal, revision: entry.revision, item: { ...entry.item, notes: 'elsewhere' } });
    await field(page, 'Username or email').fill('mine');
    // A short window: Save sits below the fold, the error box above it.
    const size = page.viewportSize();
    await page.setViewportSize({ width: size.width, height: 420 });
    const first = await save(t);
    assert.match(await page.locator('#detail [role=alert]').textContent(), /changed on another device/);
    assert.equal(await page.locator('#detail [role=alert]').evaluate((box) => {
      const shown = box.getBoundingClientRect();
      return shown.top >= 0 && shown.bottom <= window.innerHeight;
    }), true, 'the error box is in view');
    await t.shot('editor-conflict-short-window');
    await page.setViewportSize(size);
    assert.equal(await field(page, 'Username or email').inputValue(), 'mine');
    const second = await save(t);
    assert.equal(second.revision, first.revision + 1);
    await page.locator('.toast', { hasText: 'Saved' }).waitFor();
    assert.equal(t.vault.item(id).revision, second.revision + 1);

    // Moving: saved where it is, then moved; shown under its new id in the target vault.
    await edit(t, 'Shared login');
    await field(page, 'Vault').selectOption({ label: 'Team' });
    await button(page, 'Save').click();
    await page.locator('#detail p.faint', { hasText: 'Login in Team' }).waitFor();
    const moves = await t.sent('move-item');
    assert.deepEqual(moves.map((m) => [m.id, m.vault]), [[id, team]]);
    assert.equal((await lastSaved(t)).vault, personal);
    const moved = await page.evaluate(async () => (await import('/src/vault/vault.js')).state.selected);
    assert.notEqual(moved, id);

    // Cancel sends nothing.
    const count = (await t.messages()).length;
    await openNew(t);
    await field(page, 'Title').fill('Never saved');
    await button(page, 'Cancel').click();
    assert.equal(await page.locator('#detail .empty-state').innerText(), 'Choose an item, or make a new one.');
    await edit(t, 'Shared login');
    await button(page, 'Cancel').click();
    await page.locator('#detail').getByRole('button', { name: 'Edit' }).waitFor();
    assert.deepEqual((await t.messages()).slice(count).map((m) => m.type).filter((type) => type !== 'totp'), []);

    // Delete asks first; OK deletes.
    await edit(t, 'Shared login');
    t.nextDialogs.push(false);
    await t.asked(button(page, 'Delete'));
    assert.equal((await t.sent('delete-item')).length, 0);
    t.nextDialogs.push(true);
    await t.asked(button(page, 'Delete'));
    await page.locator('.toast', { hasText: 'Deleted' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'detail', 'the focus stays in the pane');
    assert.deepEqual(t.dialogs.map((d) => d.message), Array(2).fill('Delete Shared login? Everyone with access to Team loses it too.'));
    assert.deepEqual((await t.sent('delete-item')).map((m) => m.id), [moved]);
    assert.equal(await page.locator('#detail .empty-state').count(), 1);
    assert.equal(await page.locator('#list .item-row').count(), 0);
  });
});

test('Save is disabled while it runs; a Save answered after a lock draws nothing', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openNew(t);
    await field(page, 'Title').fill('Once');
    await page.evaluate(() => window.__messages.hold('save-item'));
    await button(page, 'Save').click();
    await page.waitForFunction(() => window.__messages.held('save-item') === 1);
    assert.equal(await button(page, 'Save').isDisabled(), true);
    await button(page, 'Save').click({ force: true });
    await page.evaluate(() => window.__messages.release('save-item'));
    await page.locator('#detail h1', { hasText: 'Once' }).waitFor();
    assert.equal((await t.sent('save-item')).length, 1);

    await openNew(t);
    await field(page, 'Title').fill('Too late');
    await page.evaluate(() => window.__messages.hold('save-item'));
    await button(page, 'Save').click();
    await page.waitForFunction(() => window.__messages.held('save-item') === 1);
    await page.evaluate(() => window.__bridge.emit('lock'));
    await page.locator('#detail h1', { hasText: 'Tessary is locked' }).waitFor();
    await page.evaluate(() => window.__messages.release('save-item'));
    await page.waitForTimeout(200);
    assert.equal(await page.locator('#detail h1').textContent(), 'Tessary is locked');
    assert.doesNotMatch(await page.locator('body').innerText(), /Too late|Once/);
  });
});

test('a live toast in a short window covers no control and takes no click: Save under it', async () => {
  // A driver's click, like the keyboard's focus, brings Save to the pane's bottom edge.
  for (const viewport of [{ width: 1120, height: 420 }, { width: 760, height: 420 }]) {
    await run({ viewport, clock: true }, async (t) => {
      const { page } = t;
      await signedIn(t);
      await openNew(t);
      await field(page, 'Title').fill('Under the toast');
      await page.clock.pauseAt(Date.now() + 60_000);
      await page.evaluate(async () => (await import('/src/ui/dom.js')).toast('Server saved'));
      await button(page, 'Save').evaluate((save) => save.scrollIntoView({ block: 'end' }));
      const seen = await page.evaluate(() => {
        const toast = document.querySelector('.toast');
        const save = [...document.querySelectorAll('#detail button')].find((b) => b.textContent === 'Save');
        const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const controls = [...document.querySelectorAll('button, input, select, textarea, a[href], summary')]
          .filter((c) => c.getClientRects().length && over(c.getBoundingClientRect(), toast.getBoundingClientRect()));
        const at = (box) => document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return {
          covered: controls.map((c) => c.textContent || c.getAttribute('placeholder') || c.tagName),
          saveTakesItsClick: at(save.getBoundingClientRect()) === save,
          toastTakesAClick: toast.contains(at(toast.getBoundingClientRect())),
        };
      });
      await t.shot(`toast-over-editor-${viewport.width}`);
      assert.deepEqual(seen, { covered: [], saveTakesItsClick: true, toastTakesAClick: false }, `${viewport.width} wide`);
      await page.clock.resume();
      await save(t);
      await page.locator('#detail h1', { hasText: 'Under the toast' }).waitFor();
    });
  }
});

test('routes, a reader of setup QR pictures, and no vault to add to', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const { ids } = await seedAccounts(t, { team: false });
    // The page opened with a route: it acts on it once unlocked.
    await signedIn(t, { hash: `#new&totp=${TOTP_KEY}&url=https%3A%2F%2Fsite.example%3A8443%2Fpath%3Fq%3D1` });
    await page.locator('#detail h1', { hasText: 'New item' }).waitFor();
    assert.equal(await field(page, 'Verification code (TOTP)').inputValue(), TOTP_KEY);
    assert.equal(await page.locator('#detail .urls input').inputValue(), 'https://site.example:8443');
    const png = { name: 'code.png', mimeType: 'image/png', buffer: Buffer.from('not really a picture') };

    // Without a barcode detector nothing is read.
    await openNew(t);
    await page.locator('#detail input[type=file]').setInputFiles(png);
    await page.locator('.toast', { hasText: 'No setup QR code in that image.' }).waitFor();

    // With one: a setup address is read, a migration address is not.
    for (const [codes, toastText, box] of [
      [['otpauth-migration://offline?data=x'], 'No setup QR code in that image.', ''],
      [['hello', `otpauth://totp/Q?secret=${TOTP_KEY}`], 'Setup code read', `otpauth://totp/Q?secret=${TOTP_KEY}`],
    ]) {
      await page.evaluate((values) => {
        window.BarcodeDetector = class { async detect() { return values.map((rawValue) => ({ rawValue })); } };
      }, codes);
      await openNew(t);
      await page.locator('#detail input[type=file]').setInputFiles(png);
      await page.locator('.toast', { hasText: toastText }).waitFor();
      assert.equal(await field(page, 'Verification code (TOTP)').inputValue(), box);
    }

    const entries = (await t.rpc({ type: 'entries' })).entries;
    const example = entries.find((e) => e.item.title === 'Example').id;
    const bobs = entries.find((e) => e.item.title === "Bob's note").id;
    const routes = [
      ['#new&url=javascript%3Aalert(1)', 'New item', { totp: '', url: '' }],
      ['#new', 'New item', { totp: '', url: '' }],
      [`#edit=${example}`, 'Edit Example'],
      [`#edit=${bobs}`, "Bob's note"],
      [`#item=${example}`, 'Example'],
      ['#settings', 'Settings', 'Settings'],
      ['#devices&item=x', 'Signed-in devices', 'Devices'],
      // No route while a page is chosen: that page again.
      ['', 'Signed-in devices', 'Devices'],
    ];
    for (const [hash, title, extra] of routes) {
      await page.evaluate(async (h) => {
        history.replaceState(null, '', h || location.pathname);
        (await import('/src/vault/vault.js')).route();
      }, hash);
      await page.locator('#side .nav.active').waitFor();
      if (title) await page.locator('#detail h1', { hasText: title }).waitFor();
      if (extra?.totp !== undefined) {
        assert.equal(await field(page, 'Verification code (TOTP)').inputValue(), extra.totp, hash);
        assert.equal(await page.locator('#detail .urls input').inputValue(), extra.url, hash);
      }
      if (typeof extra === 'string') {
        assert.equal(await page.locator('#side .nav.active').getAttribute('aria-label'), extra, hash);
        if (!title) assert.equal(await page.locator('#detail .empty-state').count(), 1, hash);
      }
    }

    // Only a vault the person can view: no editor.
    await page.locator('#side .nav', { hasText: 'All items' }).click();
    const vaults = await t.rpc({ type: 'vaults' });
    await page.evaluate((reply) => window.__messages.fake('vaults', reply), {
      ...vaults, vaults: vaults.vaults.filter((v) => v.id === ids.readOnly),
    });
    await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });
    await page.locator('#list').getByRole('button', { name: 'New' }).click();
    await page.locator('.toast', { hasText: "There's no vault you can add to." }).waitFor();
    assert.equal(await page.locator('#detail .empty-state').count(), 1);
  });
});
