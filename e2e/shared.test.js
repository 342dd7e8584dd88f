// Shared-vault pages: creating a vault, what each role may do, finding and adding people,
// roles, re-sharing, removing, renaming, a new key, leaving and deleting.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { device, setup, signedIn } from './harness.js';
import { ACME } from './fixtures.js';

const run = setup();
const error = (page) => page.locator('#detail [role=alert]:not(.hidden)');
const nav = (page, name) => page.locator('#side').getByRole('button', { name, exact: true });

async function member(owner, vault, email, role) {
  const [person] = await owner.candidates(vault, email);
  await owner.addMember(vault, person, role);
}

test('creating a shared vault: an empty name sends nothing, the organization is named', async () => {
  await run({}, async (t) => {
    const { page } = t;
    t.vault.addUser({ email: 'ann@example.com', password: 'correct horse battery staple', organization: { name: '', can_share: true } });
    await signedIn(t);
    await nav(page, 'New shared vault').click();
    await page.locator('#detail h1', { hasText: 'New shared vault' }).waitFor();
    assert.match(await page.locator('#detail p.muted').textContent(), /^Share logins with teammates in your organization\. Each person you add/);
    assert.equal(await page.locator('#side .nav.active').count(), 0);
    assert.equal(await page.locator('#list').innerHTML(), '');
    const name = page.getByRole('textbox', { name: 'Name' });
    assert.equal(await name.evaluate((box) => box === document.activeElement), true);
    await name.fill('   ');
    await page.getByRole('button', { name: 'Create vault' }).click();
    assert.equal((await t.sent('create-vault')).length, 0);
    await t.shot('shared-new');
    await name.fill('  Finance ');
    await page.getByRole('textbox', { name: 'Description' }).fill(' Money ');
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.locator('#detail h1', { hasText: 'Finance' }).waitFor();
    assert.deepEqual((await t.sent('create-vault')).map((m) => [m.name, m.description]), [['Finance', 'Money']]);
    assert.equal(await page.locator('#side .nav.active').getAttribute('aria-label'), 'Finance');
    assert.equal(await page.locator('#detail .detail-top .pill').textContent(), 'Owner');
  });
});

test('what each role may do on a vault page', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    const bob = await device(t, 'bob@example.com', { organization: ACME });
    const carol = await device(t, 'carol@example.com', { organization: ACME });
    const mine = await ann.createSharedVault('A owns');
    await member(ann, mine, 'bob@example.com', 'manager');
    await member(ann, mine, 'carol@example.com', 'editor');
    const bobs = await bob.createSharedVault('B owns');
    await member(bob, bobs, 'ann@example.com', 'manager');
    await member(bob, bobs, 'carol@example.com', 'viewer');
    const carols = await carol.createSharedVault('C owns');
    await member(carol, carols, 'ann@example.com', 'viewer');
    await signedIn(t);

    const rows = () => page.locator('#detail .member').evaluateAll((list) => list.map((row) => {
      const select = row.querySelector('select');
      return [row.querySelector('.text div').textContent, select.value, select.disabled,
        [...select.options].map((o) => o.value).join(','), Boolean(row.querySelector('[title=Remove]'))];
    }));
    const tools = async () => ({
      add: await page.getByRole('heading', { name: 'Add people' }).count(),
      name: await page.getByRole('button', { name: 'Save name' }).count(),
      leave: await page.getByRole('button', { name: 'Leave vault' }).count(),
      remove: await page.getByRole('button', { name: 'Delete vault' }).count(),
      newRoles: await page.locator('#detail select[aria-label="Role for new people"] option').evaluateAll((o) => o.map((x) => x.value).join(',')),
    });
    const all = 'owner,manager,editor,viewer';
    const cases = [
      ['A owns', 'Owner', [
        ['ann (you)', 'owner', true, all, false], ['bob', 'manager', false, all, true], ['carol', 'editor', false, all, true]],
      { add: 1, name: 1, leave: 0, remove: 1, newRoles: 'editor,viewer,manager,owner' }],
      ['B owns', 'Manager', [
        ['bob', 'owner', true, all, false], ['ann (you)', 'manager', true, 'manager,editor,viewer', false],
        ['carol', 'viewer', false, 'manager,editor,viewer', true]],
      { add: 1, name: 1, leave: 1, remove: 0, newRoles: 'editor,viewer,manager' }],
      ['C owns', 'Viewer', [
        ['carol', 'owner', true, all, false], ['ann (you)', 'viewer', true, 'manager,editor,viewer', false]],
      { add: 0, name: 0, leave: 1, remove: 0, newRoles: '' }],
    ];
    for (const [name, pill, members, expected] of cases) {
      await nav(page, name).click();
      await page.locator('#detail h1', { hasText: name }).waitFor();
      assert.equal(await page.locator('#detail .detail-top .pill').textContent(), pill, name);
      assert.deepEqual(await rows(), members, name);
      assert.deepEqual(await tools(), expected, name);
      await t.shot(`shared-${pill.toLowerCase()}`);
    }
  });
});

test('finding people: one search 200 ms after the last key, only the latest answer, adding, roles, removing', async () => {
  await run({ clock: true }, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    await device(t, 'bob@example.com', { organization: ACME });
    await device(t, 'carol@example.com', { organization: ACME });
    const team = await ann.createSharedVault('Team');
    await signedIn(t);
    await nav(page, 'Team').click();
    await page.locator('#detail .member', { hasText: 'bob' }).waitFor();
    assert.deepEqual((await t.sent('candidates')).map((m) => m.q), ['']);

    await page.clock.pauseAt(Date.now() + 60_000);
    const box = page.getByRole('searchbox', { name: 'Search teammates by name or email' });
    await box.pressSequentially('zz');
    await page.clock.runFor(199);
    assert.equal((await t.sent('candidates')).length, 1);
    await page.clock.runFor(1);
    await page.waitForFunction(() => window.__messages.log.filter((m) => m.type === 'candidates').length === 2);
    await page.getByText('No one else yet. Teammates appear here once they\'ve opened Tessary with your organization\'s Elvane account.').waitFor();

    // Two searches in flight: the earlier answer arriving last is dropped.
    await page.evaluate(() => window.__messages.hold('candidates'));
    await box.fill('bob');
    await page.clock.runFor(200);
    await box.fill('nobody here');
    await page.clock.runFor(200);
    await page.waitForFunction(() => window.__messages.held('candidates') === 2);
    await page.evaluate(() => window.__messages.release('candidates', [1, 0]));
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#detail .member', { hasText: 'bob@example.com' }).count(), 0);
    await box.fill('bob');
    await page.clock.runFor(200);
    await page.getByRole('button', { name: 'Add bob' }).click();
    await page.locator('.toast', { hasText: 'bob added' }).waitFor();
    await page.locator('#detail select[aria-label="Role of bob"]').waitFor();
    assert.deepEqual((await t.sent('add-member')).map((m) => [m.person.user.email, m.role]), [['bob@example.com', 'editor']]);

    // Role change, then a refused one put back.
    await page.getByRole('combobox', { name: 'Role of bob' }).selectOption('viewer');
    await page.locator('.toast', { hasText: 'Role changed' }).waitFor();
    assert.equal(t.vault.vault(team).members.get(t.vault.user('bob@example.com').id).role, 'viewer');
    await page.evaluate(() => window.__messages.fake('set-role', { error: 'forbidden', message: 'Not allowed.' }));
    await page.getByRole('combobox', { name: 'Role of bob' }).selectOption('manager');
    await error(page).waitFor();
    assert.equal(await error(page).textContent(), 'Not allowed.');
    assert.equal(await page.getByRole('combobox', { name: 'Role of bob' }).inputValue(), 'viewer');
    await page.evaluate(() => window.__messages.fake('set-role', null));

    // Removing: asked first, then the vault moves to a new key at the fixture.
    const before = t.vault.vault(team).keyVersion;
    t.nextDialogs.push(false, true);
    await t.asked(page.getByRole('button', { name: 'Remove bob' }));
    assert.equal((await t.sent('remove-member')).length, 0);
    await t.asked(page.getByRole('button', { name: 'Remove bob' }));
    await page.locator('.toast', { hasText: 'Removed' }).waitFor();
    assert.deepEqual(t.dialogs.map((d) => d.message), Array(2).fill('Remove bob@example.com from Team? Tessary then moves the vault to a new key.'));
    assert.equal(await page.locator('#detail .panel .member', { hasText: 'bob@example.com' }).count(), 0);
    assert.equal(t.vault.vault(team).keyVersion, before + 1);
  });
});

test('rename with an empty name, change key, leave and delete; re-sharing after a password change', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    const bob = await device(t, 'bob@example.com', { organization: ACME });
    const team = await ann.createSharedVault('Team', 'Old words');
    await member(ann, team, 'bob@example.com', 'editor');
    const bobs = await bob.createSharedVault('Bobs');
    await member(bob, bobs, 'ann@example.com', 'editor');
    await signedIn(t);

    await nav(page, 'Team').click();
    await page.getByRole('textbox', { name: 'Name', exact: true }).fill('  ');
    await page.getByRole('textbox', { name: 'Description' }).fill(' New words ');
    await page.getByRole('button', { name: 'Save name' }).click();
    await page.locator('.toast', { hasText: 'Saved' }).waitFor();
    assert.deepEqual((await t.sent('rename-vault')).map((m) => [m.name, m.description]), [['Team', 'New words']]);

    // Offline: the refusal's words in the error box, the page as it was.
    t.vault.offline = true;
    await page.getByRole('button', { name: 'Save name' }).click();
    await error(page).waitFor();
    assert.match(await error(page).textContent(), /reach/i);
    t.vault.offline = false;

    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Change key' }));
    await page.locator('.toast', { hasText: 'Vault moved to a new key' }).waitFor();
    assert.equal(t.dialogs.at(-1).message, "Move this vault to a new key now? Everyone keeps access; anyone who copied the old key loses it.");

    // Re-sharing a member whose identity changed (a member record that asks for it).
    const vaults = await t.rpc({ type: 'vaults' });
    const view = vaults.vaults.find((v) => v.id === team);
    view.members = view.members.map((m) => (m.user.email === 'bob@example.com' ? { ...m, needs_reshare: true } : m));
    await page.evaluate((reply) => window.__messages.fake('vaults', reply), vaults);
    await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });
    await nav(page, 'Team').click();
    assert.equal(await page.getByRole('button', { name: 'Share again with bob' }).getAttribute('title'), 'They changed their Elvane password');
    await page.evaluate(() => window.__messages.fake('reshare', {}));
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Share again with bob' }));
    await page.locator('.toast', { hasText: 'Shared again' }).waitFor();
    assert.equal(t.dialogs.at(-1).message, 'bob@example.com reset their Elvane password. Share this vault with their new key?');
    assert.equal((await t.sent('reshare'))[0].member.user.email, 'bob@example.com');
    await page.evaluate(() => window.__messages.fake('vaults', null));

    // Not open: the notice, the pill, Leave still offered.
    const closed = await t.rpc({ type: 'vaults' });
    const shut = closed.vaults.find((v) => v.id === bobs);
    Object.assign(shut, { open: false, members: shut.members.map((m) => ({ ...m, needs_reshare: true })) });
    await page.evaluate((reply) => window.__messages.fake('vaults', reply), closed);
    await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });
    await nav(page, 'Bobs').click();
    assert.match(await page.locator('#detail .notice.warn').textContent(), /^You changed your Elvane password and this vault's key was sealed to the old one\./);
    assert.equal(await page.locator('#detail .pill.warn', { hasText: 'Needs re-share' }).count(), 2);
    assert.equal(await page.getByRole('heading', { name: 'Add people' }).count(), 0);
    await t.shot('shared-not-open');
    await page.evaluate(() => window.__messages.fake('vaults', null));
    await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });

    await nav(page, 'Bobs').click();
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Leave vault' }));
    await page.locator('#side .nav.active', { hasText: 'All items' }).waitFor();
    assert.equal(t.dialogs.at(-1).message, 'Leave Bobs?');
    assert.equal(await nav(page, 'Bobs').count(), 0);

    await nav(page, 'Team').click();
    t.nextDialogs.push(false);
    await t.asked(page.getByRole('button', { name: 'Delete vault' }));
    assert.equal((await t.sent('delete-vault')).length, 0);
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Delete vault' }));
    await page.locator('#side .nav.active', { hasText: 'All items' }).waitFor();
    assert.equal(t.dialogs.at(-1).message, "Delete Team and everything in it, for everyone? This can't be undone.");
    assert.equal(await nav(page, 'Team').count(), 0);

    // A vault that is gone is never drawn: choosing it lands on All items.
    await page.evaluate(async (id) => (await import('/src/vault/vault.js')).select({ vault: id }), team);
    assert.equal(await page.locator('#side .nav.active').getAttribute('aria-label'), 'All items');
  });
});

test('hostile names in vaults, members, candidates, devices and imported fields stay text (dark screens)', async () => {
  await run({ colorScheme: 'dark' }, async (t) => {
    const { page } = t;
    const evil = '<img src=x onerror="alert(1)">';
    const organization = { ...ACME, name: `${evil} Org` };
    t.vault.addUser({ email: 'mallory@example.com', password: 'correct horse battery staple', name: `${evil} Mallory`, organization });
    t.vault.addUser({ email: 'ann@example.com', password: 'correct horse battery staple', name: `${evil} Ann`, organization });
    const ann = await device(t, 'ann@example.com');
    await device(t, 'mallory@example.com');
    const vault = await ann.createSharedVault(`${evil} vault`, evil);
    await member(ann, vault, 'mallory@example.com', 'editor');
    await ann.importItems(await ann.personal(), [
      { type: 'login', title: 'Fielded', login: { password: 'p' }, fields: [{ name: `${evil} Email`, value: 'a@example.com' }] },
    ]);
    await signedIn(t);

    await nav(page, `${evil} vault`).click();
    await page.locator('#detail .panel .member', { hasText: 'Mallory' }).waitFor();
    await t.shot('dark-shared-owner');
    await nav(page, 'New shared vault').click();
    assert.match(await page.locator('#detail p.muted').textContent(), /teammates in <img src=x onerror="alert\(1\)"> Org\./);
    await t.shot('dark-shared-new');
    await nav(page, 'Settings').click();
    await page.locator('#detail h1', { hasText: 'Settings' }).waitFor();
    await t.shot('dark-settings');
    await nav(page, 'Devices').click();
    await page.locator('#detail h1', { hasText: 'Signed-in devices' }).waitFor();
    await t.shot('dark-devices');
    await nav(page, 'Import').click();
    await page.getByText('Advanced', { exact: true }).click();
    await page.getByRole('combobox', { name: 'Field' }).waitFor();
    assert.deepEqual(await page.getByRole('combobox', { name: 'Field' }).locator('option').allTextContents(), [`${evil} Email (1)`]);
    await t.shot('dark-import-advanced');
    await page.getByLabel('Exported file').setInputFiles({
      name: 'evil.csv', mimeType: 'text/csv', buffer: Buffer.from(`name,url,username,password\n${evil.replace(/"/g, '')},javascript:alert(1),u,p\n`),
    });
    await page.getByRole('button', { name: 'Import 1 item' }).click();
    await page.getByRole('button', { name: 'Show them' }).waitFor();
    await t.shot('dark-import-done');
    await page.getByRole('button', { name: 'Show them' }).click();
    assert.equal(await page.locator('img[src="x"], #detail a').count(), 0);
    assert.deepEqual(t.dialogs, []);
  });
});
