// The shared-vault pages: creating a vault, its people and roles, adding people with the
// search, re-sharing, removing, renaming, a new key, leaving and deleting, with a teammate
// of the same organization working from a Node device on the same fixture server; hostile
// names across the pages, in the dark.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PASSWORD, device, setup, signedIn } from './harness.js';

const run = setup();

const screen = (t, name) => t.shot(name);
const ORG = { name: 'Acme', can_share: true };
const ANN = 'ann@example.com';
const BOB = 'bob@example.com';
const CAROL = 'carol@example.com';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const detailText = (page) => page.locator('#detail').innerText();
const toastSeen = (page, text) => page.locator('.toast', { hasText: text }).waitFor();
const refreshPage = (page) => page.evaluate(async () => (await import('/src/vault/vault.js')).refresh());

async function openVault(t, name) {
  await t.page.getByRole('button', { name, exact: true }).click();
  await t.page.locator('#detail h1', { hasText: name }).waitFor();
}

/** A shared vault made by `owner` (a Node device) with the others added in their roles. */
async function sharedVault(owner, name, others = []) {
  const id = await owner.createSharedVault(name, `${name} things`);
  for (const [email, role] of others) {
    const person = (await owner.candidates(id, email)).find((p) => p.user.email === email);
    await owner.addMember(id, person, role);
  }
  return id;
}

const member = (page, who) => page.locator('#detail .panel .member', { hasText: who });

test('creating a shared vault: an empty name sends nothing, "your organization" without a name, then its page', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t, { organization: { name: '', can_share: true } });
    await page.getByRole('button', { name: 'New shared vault' }).click();
    await page.locator('#detail h1', { hasText: 'New shared vault' }).waitFor();
    assert.match(await detailText(page), /Share logins with teammates in your organization\. Each person you add gets their own copy of the vault's key, wrapped to them; the server can't open it\./);
    assert.equal(await page.locator('#side .nav.active').count(), 0);
    assert.equal(await page.locator('#list').innerHTML(), '');
    const name = page.getByRole('textbox', { name: 'Name' });
    assert.equal(await page.evaluate(() => document.activeElement?.placeholder), 'Engineering, Finance, Marketing…');
    assert.equal(await page.getByRole('textbox', { name: 'Description' }).getAttribute('placeholder'), "What it's for (optional)");
    await screen(t, 'vault-new');

    await name.fill('   ');
    await page.getByRole('textbox', { name: 'Description' }).focus();
    await page.getByRole('button', { name: 'Create vault' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.placeholder), 'Engineering, Finance, Marketing…');
    assert.equal((await t.sent('create-vault')).length, 0);

    await name.fill('  Engineering ');
    await page.getByRole('textbox', { name: 'Description' }).fill(' Build servers ');
    await t.page.evaluate(() => window.__messages.hold('create-vault'));
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.getByRole('button', { name: 'Create vault' }).click({ force: true });
    await page.evaluate(() => window.__messages.release('create-vault'));
    await page.locator('#detail h1', { hasText: 'Engineering' }).waitFor();
    assert.deepEqual((await t.sent('create-vault')).map(({ name: n, description }) => [n, description]), [['Engineering', 'Build servers']]);
    assert.equal(await page.locator('#detail .detail-top .pill').textContent(), 'Owner');
    assert.equal(await page.locator('#side .nav.active').textContent(), 'Engineering0');
    assert.equal(await page.locator('#side .nav.active').getAttribute('aria-label'), 'Engineering');
    assert.match(await member(page, 'ann').innerText(), /ann \(you\)\nann@example\.com/);
    assert.ok(await page.getByRole('combobox', { name: 'Role of ann' }).isDisabled());
    assert.equal(await member(page, 'ann').getByRole('button', { name: /Remove/ }).count(), 0);
    await page.locator('.nobody').waitFor();
    assert.equal(await page.locator('.nobody').textContent(),
      "No one else yet. Teammates appear here once they've opened Tessary with your organization's Elvane account.");
    assert.equal(await page.getByRole('button', { name: 'Leave vault' }).count(), 0);
  });
});

test('what each role may do on a vault\'s page, for each role of the other member', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, ANN, { organization: ORG });
    const bob = await device(t, BOB, { organization: ORG });
    const carol = await device(t, CAROL, { organization: ORG });
    await sharedVault(ann, 'A owner', [[BOB, 'manager']]);
    await sharedVault(carol, 'B manager', [[ANN, 'manager'], [BOB, 'editor']]);
    await sharedVault(carol, 'C manager2', [[ANN, 'manager'], [BOB, 'owner']]);
    await sharedVault(bob, 'D editor', [[ANN, 'editor']]);
    await sharedVault(bob, 'E viewer', [[ANN, 'viewer']]);
    await signedIn(t, { email: ANN });

    // [vault, Bob's options, Bob's drop-down usable, Remove Bob, Add people, Save name/Change key, Leave, Delete,
    //  new-people roles, Ann's own options]
    const all = 'Owner Manager Editor Viewer';
    const below = 'Manager Editor Viewer';
    const table = [
      ['A owner', all, true, true, true, true, false, true, 'Editor Viewer Manager Owner', all],
      ['B manager', below, true, true, true, true, true, false, 'Editor Viewer Manager', below],
      ['C manager2', all, false, false, true, true, true, false, 'Editor Viewer Manager', below],
      ['D editor', all, false, false, false, false, true, false, null, below],
      ['E viewer', all, false, false, false, false, true, false, null, below],
    ];
    // Each option's value is its role, as the page sends it.
    const options = async (select) => {
      const [texts, values] = await select.locator('option').evaluateAll((list) => [list.map((o) => o.textContent), list.map((o) => o.value)]);
      assert.deepEqual(values, texts.map((text) => text.toLowerCase()));
      return texts.join(' ');
    };
    for (const [name, bobOptions, usable, remove, add, rename, leave, del, newRoles, annOptions] of table) {
      await openVault(t, name);
      const bobRole = page.getByRole('combobox', { name: 'Role of bob' });
      const annRole = page.getByRole('combobox', { name: 'Role of ann' });
      const got = [
        await options(bobRole),
        !(await bobRole.isDisabled()),
        await page.getByRole('button', { name: 'Remove bob' }).count() === 1,
        await page.getByRole('searchbox', { name: 'Search teammates by name or email' }).count() === 1,
        await page.getByRole('button', { name: 'Save name' }).count() === 1
          && await page.getByRole('button', { name: 'Change key' }).count() === 1,
        await page.getByRole('button', { name: 'Leave vault' }).count() === 1,
        await page.getByRole('button', { name: 'Delete vault' }).count() === 1,
        add ? await options(page.getByRole('combobox', { name: 'Role for new people' })) : null,
        await options(annRole),
      ];
      assert.deepEqual(got, [bobOptions, usable, remove, add, rename, leave, del, newRoles, annOptions], name);
      assert.ok(await annRole.isDisabled(), name);
      assert.match(await member(page, 'ann').innerText(), /ann \(you\)/, name);
      assert.equal(await page.getByRole('button', { name: 'Remove ann' }).count(), 0, name);
      // The button's tooltip is the bare word; its accessible name says whom it removes.
      if (remove) assert.equal(await page.getByRole('button', { name: 'Remove bob' }).getAttribute('title'), 'Remove', name);
      assert.equal(await page.locator('#detail .detail-top .pill').textContent(), name.split(' ')[1].replace(/\d/, '').replace(/^./, (c) => c.toUpperCase()));
      // A drop-down that cannot be used looks and points like a disabled button.
      const looks = await page.locator('#detail select').evaluateAll((list) => list.map((select) => {
        const style = getComputedStyle(select);
        return [select.disabled, style.opacity, style.cursor];
      }));
      assert.deepEqual(looks, looks.map(([disabled]) => [disabled, disabled ? '0.55' : '1', disabled ? 'default' : 'pointer']), name);
      if (name === 'C manager2') await screen(t, 'vault-manager');
      if (name === 'E viewer') await screen(t, 'vault-viewer');
    }
  });
});

test('the search waits 200 ms after the last key, shows "No one else yet.", and drops a stale answer', async () => {
  await run({ clock: true }, async (t) => {
    const { page } = t;
    const ann = await device(t, ANN, { organization: ORG });
    await device(t, BOB, { organization: ORG });
    t.vault.addUser({ email: CAROL, name: 'Carol', password: 'x', organization: ORG });
    await sharedVault(ann, 'Team');
    await signedIn(t, { email: ANN });
    await openVault(t, 'Team');
    await page.getByRole('button', { name: 'Add bob' }).waitFor();
    assert.deepEqual((await t.sent('candidates')).map((m) => m.q), ['']);
    // Carol never opened Tessary: she has no identity, and is listed all the same.
    await page.getByRole('button', { name: 'Add Carol' }).waitFor();
    await screen(t, 'vault-owner-search');

    // Typed with the keyboard alone: actions that wait for animation frames would wait forever.
    const box = page.getByRole('searchbox', { name: 'Search teammates by name or email' });
    await box.focus();
    await page.clock.pauseAt(Date.now() + 60_000);
    const typed = async (text) => {
      await page.keyboard.press('Control+A');
      await page.keyboard.type(text);
    };
    await typed('zz');
    await page.clock.runFor(100);
    await page.keyboard.type('z');
    await page.clock.runFor(199);
    assert.equal((await t.sent('candidates')).length, 1);
    await page.clock.runFor(1);
    await page.waitForFunction(() => document.querySelector('.nobody'), null, { polling: 20 });
    assert.deepEqual((await t.sent('candidates')).map((m) => m.q), ['', 'zzz']);
    assert.equal(await page.locator('.nobody').textContent(),
      "No one else yet. Teammates appear here once they've opened Tessary with your organization's Elvane account.");

    // Two searches whose answers come back in the other order: the earlier one is dropped.
    await page.evaluate(() => {
      window.__answers = [];
      window.__messages.fake('candidates', (m) => new Promise((resolve) => window.__answers.push(() => resolve({
        people: [{ user: { id: 9000 + m.q.length, name: `Found ${m.q}`, email: `${m.q}@example.com` }, identity: null }],
      }))));
    });
    await typed('b');
    await page.clock.runFor(200);
    await page.keyboard.type('o');
    await page.clock.runFor(200);
    await page.waitForFunction(() => window.__answers.length === 2, null, { polling: 20 });
    await page.evaluate(() => window.__answers[1]());
    await page.waitForFunction(() => document.querySelector('.results .member'), null, { polling: 20 });
    await page.evaluate(() => window.__answers[0]());
    await page.evaluate(() => new Promise((resolve) => { queueMicrotask(resolve); }));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.results .member .name')].map((n) => n.textContent)), ['Found bo']);
    await page.clock.resume();
  });
});

test('adding, a role change and its refusal, re-sharing, removing with a new key, renaming and Change key', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, ANN, { organization: ORG });
    t.vault.addUser({ email: BOB, name: HOSTILE, password: 'correct horse battery staple', organization: ORG });
    await device(t, BOB, { organization: ORG });
    await device(t, CAROL, { organization: ORG });
    const id = await sharedVault(ann, 'Team', [[CAROL, 'editor']]);
    await ann.saveItem({ vault: id, item: { type: 'note', title: 'Plan', notes: 'x' } });
    // Carol changed her Elvane password: her copy of the key is sealed to her old identity.
    t.vault.forgeEnvelope(id, CAROL, { recipient_identity_version: 99 });
    await signedIn(t, { email: ANN });
    await openVault(t, 'Team');

    // Adding, as Viewer (new people are editors unless chosen otherwise).
    assert.equal(await page.getByRole('combobox', { name: 'Role for new people' }).inputValue(), 'editor');
    await page.getByRole('combobox', { name: 'Role for new people' }).selectOption('viewer');
    await page.getByRole('button', { name: `Add ${HOSTILE}` }).click();
    await toastSeen(page, `${HOSTILE} added`);
    await member(page, 'bob@example.com').waitFor();
    const bobId = t.vault.user(BOB).id;
    assert.equal(t.vault.vault(id).members.get(bobId).role, 'viewer');
    assert.equal(await page.getByRole('combobox', { name: `Role of ${HOSTILE}` }).inputValue(), 'viewer');

    // A role change, then a refused one whose drop-down goes back.
    await page.getByRole('combobox', { name: `Role of ${HOSTILE}` }).selectOption('manager');
    await toastSeen(page, 'Role changed');
    assert.equal(t.vault.vault(id).members.get(bobId).role, 'manager');
    t.vault.failNext({ method: 'PUT', path: /members/, status: 403, body: { error: 'forbidden', message: 'Not today.' } });
    await page.getByRole('combobox', { name: `Role of ${HOSTILE}` }).selectOption('editor');
    await page.locator('#detail [role=alert]', { hasText: 'Not today.' }).waitFor();
    assert.equal(await page.getByRole('combobox', { name: `Role of ${HOSTILE}` }).inputValue(), 'manager');
    assert.equal(t.vault.vault(id).members.get(bobId).role, 'manager');

    // Re-sharing with Carol.
    assert.equal(await member(page, 'carol').getByRole('button', { name: 'Share again with carol' }).getAttribute('title'),
      'They changed their Elvane password');
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Share again with carol' }));
    await toastSeen(page, 'Shared again');
    assert.equal(t.dialogs.at(-1).message, 'carol@example.com reset their Elvane password. Share this vault with their new key?');
    await page.getByRole('button', { name: 'Share again with carol' }).waitFor({ state: 'detached' });
    assert.equal(t.vault.vault(id).members.get(t.vault.user(CAROL).id).envelope.recipient_identity_version, 1);

    // Removing Carol: the vault moves to a new key at the fixture.
    const before = t.vault.vault(id).keyVersion ?? t.vault.vault(id).key_version;
    t.nextDialogs.push(false);
    await t.asked(page.getByRole('button', { name: 'Remove carol' }));
    assert.equal(t.dialogs.at(-1).message, 'Remove carol@example.com from Team? Tessary then moves the vault to a new key.');
    assert.equal((await t.sent('remove-member')).length, 0);
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Remove carol' }));
    await toastSeen(page, 'Removed');
    await member(page, 'carol').waitFor({ state: 'detached' });
    const after = t.vault.vault(id).keyVersion ?? t.vault.vault(id).key_version;
    assert.equal(after, before + 1);

    // Renaming with an empty name keeps the name and saves the description.
    await page.getByRole('textbox', { name: 'Name', exact: true }).fill('  ');
    await page.getByRole('textbox', { name: 'Description' }).fill(' Shared logins ');
    await page.getByRole('button', { name: 'Save name' }).click();
    await toastSeen(page, 'Saved');
    assert.deepEqual((await t.sent('rename-vault')).map((m) => [m.name, m.description]), [['Team', 'Shared logins']]);

    // Change key: Cancel sends nothing; OK moves the vault once however often it is clicked.
    t.nextDialogs.push(false);
    await t.asked(page.getByRole('button', { name: 'Change key' }));
    assert.equal(t.dialogs.at(-1).message, "Move this vault to a new key now? Everyone keeps access; anyone who copied the old key loses it.");
    assert.equal(await page.getByRole('button', { name: 'Change key' }).getAttribute('title'), 'Re-seal everything under a fresh key');
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Change key' }));
    await toastSeen(page, 'Vault moved to a new key');
    assert.equal((await t.sent('rotate-vault')).length, 1);
    assert.equal(t.vault.vault(id).keyVersion ?? t.vault.vault(id).key_version, after + 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#detail img').count(), 0);
    await screen(t, 'vault-owner');
  });
});

test('leaving, deleting, a vault not open here, a vault deleted elsewhere and offline', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await device(t, ANN, { organization: ORG });
    const bob = await device(t, BOB, { organization: ORG });
    const leave = await sharedVault(bob, HOSTILE, [[ANN, 'editor']]);
    const locked = await sharedVault(bob, 'Sealed', [[ANN, 'manager']]);
    await device(t, CAROL, { organization: ORG });
    const gone = await sharedVault(bob, 'Gone soon', [[ANN, 'manager'], [CAROL, 'editor']]);
    t.vault.forgeEnvelope(locked, ANN, { recipient_identity_version: 99 });
    t.vault.forgeEnvelope(locked, BOB, { recipient_identity_version: 99 });
    await signedIn(t, { email: ANN });

    // Not open here: the notice, no Add people or Name, the pill instead of Share again.
    // Its name is sealed under the key this device lacks.
    await openVault(t, 'Shared vault');
    assert.match(await detailText(page), /You changed your Elvane password and this vault's key was sealed to the old one\. A manager or owner of the vault needs to share it with you again\./);
    assert.equal(await page.locator('#detail').getByRole('searchbox').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Save name' }).count(), 0);
    assert.equal(await member(page, 'bob').locator('.pill.warn').textContent(), 'Needs re-share');
    assert.equal(await page.getByRole('button', { name: 'Leave vault' }).count(), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screen(t, 'vault-not-open');

    // Leaving ends on All items.
    await openVault(t, HOSTILE);
    assert.equal(await page.locator('#detail img').count(), 0);
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Leave vault' }));
    await page.locator('#side .nav.active', { hasText: 'All items' }).waitFor();
    assert.equal(t.dialogs.at(-1).message, `Leave ${HOSTILE}?`);
    assert.equal(t.vault.vault(leave).members.has(t.vault.user(ANN).id), false);
    assert.equal(await page.locator('#side .nav', { hasText: HOSTILE }).count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Deleted elsewhere while its page shows: the refused change's refresh lands on All items.
    await openVault(t, 'Gone soon');
    await bob.deleteVault(gone);
    await page.getByRole('combobox', { name: 'Role of carol' }).selectOption('viewer');
    await page.locator('#side .nav.active', { hasText: 'All items' }).waitFor();
    assert.equal(await page.locator('#side .nav', { hasText: 'Gone soon' }).count(), 0);

    // Offline: the refusal's text in the error box, nothing else changes.
    const own = await sharedVault(await device(t, ANN, { organization: ORG }), 'Mine');
    await refreshPage(page);
    await openVault(t, 'Mine');
    t.vault.offline = true;
    await page.getByRole('button', { name: 'Save name' }).click();
    await page.locator('#detail [role=alert]:not(.hidden)').waitFor();
    assert.match(await page.locator('#detail [role=alert]').textContent(), /reach/i);
    assert.equal(await page.locator('#detail h1').textContent(), 'Mine');
    await screen(t, 'vault-error');
    t.vault.offline = false;

    // Renamed: the page keeps its heading, the question names the vault as it is called now.
    await page.getByRole('textbox', { name: 'Name', exact: true }).fill('Mine & Tax');
    await page.getByRole('button', { name: 'Save name' }).click();
    await toastSeen(page, 'Saved');
    await page.locator('#side .nav', { hasText: 'Mine & Tax' }).waitFor();

    // Deleting, as the owner: Cancel sends nothing.
    t.nextDialogs.push(false);
    await t.asked(page.getByRole('button', { name: 'Delete vault' }));
    assert.equal(t.dialogs.at(-1).message, "Delete Mine & Tax and everything in it, for everyone? This can't be undone.");
    assert.equal((await t.sent('delete-vault')).length, 0);
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Delete vault' }));
    await page.locator('#side .nav.active', { hasText: 'All items' }).waitFor();
    assert.equal(t.vault.vault(own), null);
    assert.equal(await page.locator('#side .nav', { hasText: 'Mine' }).count(), 0);

    // A vault that is gone is never drawn: choosing it lands on All items.
    await page.evaluate(async (id) => (await import('/src/vault/vault.js')).select({ vault: id }), own);
    assert.equal(await page.locator('#side .nav.active').getAttribute('aria-label'), 'All items');
  });
});

test('hostile names in vaults, members, the organization, devices and imported fields stay text (dark screens)', async () => {
  await run({ colorScheme: 'dark' }, async (t) => {
    const { page } = t;
    const organization = { ...ORG, name: `${HOSTILE} Org` };
    t.vault.addUser({ email: 'mallory@example.com', password: PASSWORD, name: `${HOSTILE} Mallory`, organization });
    t.vault.addUser({ email: ANN, password: PASSWORD, name: `${HOSTILE} Ann`, organization });
    const ann = await device(t, ANN);
    await device(t, 'mallory@example.com');
    const vault = await sharedVault(ann, `${HOSTILE} vault`, [['mallory@example.com', 'editor']]);
    t.vault.forgeEnvelope(vault, 'mallory@example.com', { recipient_identity_version: 99 });
    await ann.importItems(await ann.personal(), [
      { type: 'login', title: 'Fielded', login: { password: 'p' }, fields: [{ name: `${HOSTILE} Email`, value: 'a@example.com' }] },
    ]);
    await signedIn(t, { email: ANN });

    await openVault(t, `${HOSTILE} vault`);
    await member(page, 'Mallory').getByRole('button', { name: /^Share again with / }).waitFor();
    await screen(t, 'vault-owner-dark');
    await page.getByRole('button', { name: 'New shared vault' }).click();
    assert.match(await page.locator('#detail p.muted').textContent(), /teammates in <img src=x onerror="window.__pwned=1"> Org\./);
    await screen(t, 'vault-new-dark');
    await openVault(t, 'Settings');
    await screen(t, 'dark-settings');
    await page.getByRole('button', { name: 'Devices', exact: true }).click();
    await page.locator('#detail h1', { hasText: 'Signed-in devices' }).waitFor();
    await screen(t, 'dark-devices');
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.getByText('Advanced', { exact: true }).click();
    await page.getByRole('combobox', { name: 'Field' }).waitFor();
    assert.deepEqual(await page.getByRole('combobox', { name: 'Field' }).locator('option').allTextContents(), [`${HOSTILE} Email (1)`]);
    await screen(t, 'dark-import-advanced');
    await page.getByLabel('Exported file').setInputFiles({
      name: 'evil.csv', mimeType: 'text/csv', buffer: Buffer.from(`name,url,username,password\n${HOSTILE.replace(/"/g, '')},javascript:alert(1),u,p\n`),
    });
    await page.getByRole('button', { name: 'Import 1 item' }).click();
    await page.getByRole('button', { name: 'Show them' }).waitFor();
    await screen(t, 'dark-import-done');
    await page.getByRole('button', { name: 'Show them' }).click();
    assert.equal(await page.locator('img[src="x"], #detail a').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(t.dialogs, []);
  });
});
