// The unlocked page: the side bar, the list, the item view, copying, codes and links, and
// hostile texts from a vault.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { device, rowTitles, setup, signedIn } from './harness.js';
import { ACME, TOTP_KEY, manyLogins, seedAccounts } from './fixtures.js';
import { totp, bareKeySettings } from '../page/src/lib/totp.js';

const run = setup();

const sideRows = (page) => page.locator('#side .nav').evaluateAll((buttons) => buttons.map((b) => [
  b.getAttribute('aria-label'), b.querySelector('.count, .pill')?.textContent ?? null, b.classList.contains('active'),
]));
const detailText = (page) => page.locator('#detail').innerText();
const open = async (page, title) => {
  await page.locator('#list .item-row').filter({ has: page.getByText(title, { exact: true }) }).first().click();
  await page.locator('#detail').getByRole('heading', { name: title, exact: true }).waitFor();
};
// The view's rows as [label, shown value], in order.
const viewRows = (page) => page.locator('#detail .detail-field').evaluateAll((rows) => rows.map((r) => [
  r.querySelector('.label').textContent, r.querySelector('.value').textContent,
]));

test('side bar: kinds with counts, vaults with their pills, New shared vault only where sharing is allowed', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await seedAccounts(t);
    await signedIn(t);
    await page.locator('#list .item-row').first().waitFor();
    assert.deepEqual(await sideRows(page), [
      ['All items', '6', true], ['Favorites', '1', false], ['Logins', '2', false], ['Cards', '1', false],
      ['Identities', '1', false], ['Secure notes', '2', false],
      ['Personal', '4', false], ['Read only', '1', false], ['Team', '1', false],
      ['New shared vault', null, false], ['Import', null, false], ['Devices', null, false], ['Settings', null, false], ['Lock', null, false],
    ]);
    assert.deepEqual(await page.locator('#side .section-title').allTextContents(), ['Vaults']);
    assert.deepEqual(await rowTitles(page), ['Example', "Bob's note", 'Empty note', 'Me', 'Team wiki', 'Visa card']);
    await t.shot('vault-all-items');

    // Vault views the fixture cannot make: a vault whose key is not held, one waiting for a re-share.
    const vaults = await t.rpc({ type: 'vaults' });
    const [personal] = vaults.vaults;
    await page.evaluate(({ reply }) => window.__messages.fake('vaults', reply), {
      reply: {
        me: vaults.me,
        vaults: [
          personal,
          { id: 'v-action', kind: 'shared', name: 'Needs action', open: true, canEdit: true, canManage: true, members: [{ needs_reshare: true }] },
          { id: 'v-viewer', kind: 'shared', name: 'Not mine to manage', open: true, canEdit: true, canManage: false, members: [{ needs_reshare: true }] },
          { id: 'v-locked', kind: 'shared', name: 'Waiting', open: false, canEdit: true, canManage: true, members: [] },
          { id: 'v-long', kind: 'shared', name: 'Quarterly planning for the whole north region', open: true, canEdit: true, canManage: false, members: [] },
        ],
      },
    });
    await page.evaluate(() => window.__messages.fake('status', null));
    await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });
    const rows = await sideRows(page);
    assert.deepEqual(rows.slice(6, 11), [['Personal', '4', false], ['Needs action', 'Action', false], ['Not mine to manage', '0', false], ['Waiting', 'Locked', false],
      ['Quarterly planning for the whole north region', '0', false]]);
    assert.equal(await page.locator('#side .pill', { hasText: 'Locked' }).getAttribute('title'),
      'Waiting for a teammate to share this vault with you again');
    await t.shot('vault-side-pills');

    // A tooltip only where a button does not show its name whole: a name cut short, or every
    // button once a narrow window shows their icons alone.
    const tooltips = async () => {
      const titles = [];
      for (const button of await page.locator('#side .nav').all()) {
        await button.hover();
        titles.push(await button.getAttribute('title'));
      }
      return titles;
    };
    const labels = (await sideRows(page)).map(([label]) => label);
    assert.deepEqual(await tooltips(), labels.map((label) => (label.startsWith('Quarterly') ? label : null)));
    const size = page.viewportSize();
    await page.setViewportSize({ width: 760, height: size.height });
    assert.deepEqual(await tooltips(), labels);
    await page.setViewportSize(size);
    assert.deepEqual(await tooltips(), labels.map((label) => (label.startsWith('Quarterly') ? label : null)));

    // Without sharing there is no New shared vault.
    await page.evaluate(() => window.__messages.fake('status', { signedIn: true, locked: false, needsPrevious: false, email: 'ann@example.com', organization: { name: 'Acme', can_share: false } }));
    await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });
    assert.equal(await page.locator('#side .nav', { hasText: 'New shared vault' }).count(), 0);
  });
});

test('list: the search stays across filters, the same filter keeps its scroll, rows work by keyboard', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    await ann.importItems(await ann.personal(), manyLogins(60));
    await signedIn(t);
    await page.locator('#list .item-row').first().waitFor();
    assert.equal(await page.locator('#list .item-row').count(), 60);

    const search = page.getByRole('searchbox', { name: 'Search' });
    await search.fill('user5');
    await page.waitForFunction(() => document.querySelectorAll('#list .item-row').length === 11);
    await page.locator('#side .nav', { hasText: 'Logins' }).click();
    assert.equal(await search.inputValue(), 'user5');
    assert.equal(await page.locator('#list .item-row').count(), 11);
    await page.locator('#side .nav', { hasText: 'Cards' }).click();
    assert.equal(await page.locator('#list .empty-state').textContent(), 'Nothing here yet.');
    assert.equal(await page.locator('#detail .empty-state').innerText(), 'Choose an item, or make a new one.');
    await t.shot('vault-empty-list');
    await search.fill('');
    await page.locator('#side .nav', { hasText: 'All items' }).click();
    await page.locator('#list .item-row').nth(59).waitFor();

    const body = page.locator('#list .list-body');
    await body.evaluate((b) => { b.scrollTop = 900; });
    await open(page, 'Item 25');
    assert.equal(await body.evaluate((b) => b.scrollTop), 900);
    assert.equal(await page.locator('#list .item-row.active .title').textContent(), 'Item 25');
    await page.locator('#side .nav', { hasText: 'Logins' }).click();
    assert.equal(await body.evaluate((b) => b.scrollTop), 0);

    // Keyboard: Tab from the search field reaches New, then the rows; Enter and Space open.
    await search.focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'New');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.locator('#detail h1', { hasText: 'Item 00' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.closest('.item-row')?.querySelector('.title').textContent), 'Item 00');
    await page.keyboard.press('Tab');
    await page.keyboard.press(' ');
    await page.locator('#detail h1', { hasText: 'Item 01' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.closest('.item-row')?.querySelector('.title').textContent), 'Item 01');
    // A side-bar button pressed by keyboard keeps the focus on its new self.
    await page.locator('#side .nav', { hasText: 'Favorites' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Favorites');
  });
});

test('a long list draws its rows as it scrolls, after the list was drawn again in place too', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    await ann.importItems(await ann.personal(), manyLogins(300));
    await signedIn(t);
    const body = page.locator('#list .list-body');
    const last = page.locator('#list .item-row', { hasText: 'Item 299' });
    // Only the rows in view are drawn at first.
    await page.locator('#list .item-row').first().waitFor();
    assert.equal(await last.count(), 0);
    await body.evaluate((b) => { b.scrollTop = b.scrollHeight; });
    await last.waitFor();

    // Opening an item draws the same list again where it stands; scrolling still draws rows.
    await body.evaluate((b) => { b.scrollTop = 0; });
    await page.locator('#list .item-row', { hasText: 'Item 000' }).waitFor();
    await open(page, 'Item 001');
    await body.evaluate((b) => { b.scrollTop = b.scrollHeight; });
    await last.waitFor();
  });
});

test('item view: the rows of each kind, links, passkeys, notes, and view-only vaults', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await seedAccounts(t);
    await signedIn(t);
    const bullets = '••••••••••••';
    const cases = [
      ['Example', [
        ['Username', 'ann'], ['Password', bullets], ['Verification code', /^\d{3} \d{3}$/],
        ['Website', 'example.com'], ['Website', 'http://plain.example/x'],
        ['Passkey', 'ann · example.com'], ['Passkey', 'Ann D · ex.org'], ['Passkey', 'Passkey · x.org'],
        ['PIN', bullets], ['Field', 'plain'], ['Notes', 'first line\nsecond line'],
      ], 'Login in Personal · last changed by ann'],
      ['Visa card', [['Cardholder', 'Ann Example'], ['Number', bullets], ['Expires', '07/2027'], ['Security code', bullets]], 'Card in Personal · last changed by ann'],
      ['Me', [['Name', 'Ann Example'], ['Email', 'ann@example.com'], ['Phone', '555-0100'], ['Company', 'Acme'],
        ['Address', 'Main St 1, Apt 2'], ['City', 'Springfield IL 12345'], ['Country', 'US']], 'Identity in Personal · last changed by ann'],
      ['Empty note', [], 'Secure note in Personal · last changed by ann'],
      ["Bob's note", [['Notes', 'read me']], 'Secure note in Read only · last changed by bob'],
    ];
    for (const [title, rows, meta] of cases) {
      await open(page, title);
      if (rows.some(([label]) => label === 'Verification code')) await page.locator('#detail .code').waitFor();
      const shown = await viewRows(page);
      assert.equal(shown.length, rows.length, title);
      rows.forEach(([label, value], i) => {
        assert.equal(shown[i][0], label, title);
        if (value instanceof RegExp) assert.match(shown[i][1], value, title);
        else assert.equal(shown[i][1], value, title);
      });
      assert.equal(await page.locator('#detail p.faint').first().textContent(), meta);
      if (rows.length === 0) assert.equal(await page.locator('#detail .panel .muted').textContent(), 'No details yet.');
      const readOnly = title === "Bob's note";
      assert.equal(await page.getByRole('button', { name: 'Edit' }).count(), readOnly ? 0 : 1, title);
      assert.equal(await page.getByText('You can view this vault but not change it.').count(), readOnly ? 1 : 0, title);
      await t.shot(`view-${title.replace(/\W+/g, '-').toLowerCase()}`);
    }
    await open(page, 'Example');
    assert.equal(await page.locator('#detail .detail-top .icon').count(), 1, 'the favourite star');
    assert.equal(await page.locator('#detail .notes-text').evaluate((n) => getComputedStyle(n).whiteSpace), 'pre-wrap');
    const show = page.locator('#detail .detail-field', { hasText: 'Password' }).getByRole('button', { name: 'Show' });
    await show.click();
    assert.equal(await page.locator('#detail .detail-field', { hasText: 'Password' }).locator('.grow').textContent(), 'pw-123');
    await show.click();
    assert.equal(await page.locator('#detail .detail-field', { hasText: 'Password' }).locator('.grow').textContent(), bullets);
    assert.deepEqual(await page.locator('#detail a').evaluateAll((links) => links.map((a) => [a.getAttribute('href'), a.target, a.rel])), [
      ['https://example.com/', '_blank', 'noopener noreferrer'], ['http://plain.example/x', '_blank', 'noopener noreferrer']]);

    // The vault's own page: personal shows the empty detail, the list of its items.
    await page.locator('#side .nav', { hasText: 'Personal' }).click();
    assert.deepEqual(await rowTitles(page), ['Example', 'Empty note', 'Me', 'Visa card']);
    assert.equal(await page.locator('#detail .empty-state').innerText(), 'Choose an item, or make a new one.');
  });
});

test('links: only http and https addresses are followed, a click goes to the system browser', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const urls = ['example.com/a b', 'HTTPS://Upper.example', 'javascript:alert(1)', 'data:text/html,<b>x</b>', 'file:///etc/passwd',
      'ftp://files.example', 'javascript://example.com/%0Aalert(1)', 'mailto:ann@example.com', 'http://[bad'];
    const ann = await device(t, 'ann@example.com');
    await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Links', login: { urls } } });
    await signedIn(t);
    await open(page, 'Links');
    const shown = await page.locator('#detail .detail-field').evaluateAll((rows) => rows.map((r) => {
      const a = r.querySelector('a');
      return [r.querySelector('.value').textContent, a ? a.getAttribute('href') : null];
    }));
    assert.deepEqual(shown, [
      ['example.com/a b', 'https://example.com/a%20b'], ['HTTPS://Upper.example', 'https://upper.example/'],
      ['javascript:alert(1)', null], ['data:text/html,<b>x</b>', null], ['file:///etc/passwd', null], ['ftp://files.example', null],
      ['javascript://example.com/%0Aalert(1)', null], ['mailto:ann@example.com', 'https://mailto:ann@example.com/'],
      ['http://[bad', null]]);
    await page.getByRole('link', { name: 'example.com/a b' }).click();
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'open_external'));
    assert.deepEqual((await t.calls('open_external')).map((c) => c.args), [{ url: 'https://example.com/a%20b' }]);
    assert.equal(t.context.pages().length, 1);
  });
});

test('copying: a secret copies while the bullets show; the code is grouped, ringed and copied', async () => {
  await run({ clock: true }, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    await ann.importItems(await ann.personal(), [
      { type: 'login', title: 'Six', login: { username: 'ann', password: 'pw-123', totp: TOTP_KEY } },
      { type: 'login', title: 'Eight', login: { totp: `otpauth://totp/Eight?secret=${TOTP_KEY}&digits=8` } },
    ]);
    await signedIn(t);
    // A moment whose code has 6 seconds left.
    const now = await page.evaluate(() => Date.now());
    const at = (Math.floor(now / 30000) + 2) * 30000 - 6000;
    await page.clock.pauseAt(at);
    await open(page, 'Six');
    const expected = (await totp(bareKeySettings(TOTP_KEY), at / 1000)).code;
    const code = page.locator('#detail .code');
    await code.waitFor();
    assert.equal(await code.textContent(), `${expected.slice(0, 3)} ${expected.slice(3)}`);
    const arc = () => page.locator('#detail .ring circle').nth(1).evaluate((c) => c.style.stroke);
    assert.equal(await arc(), 'var(--text)');
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.querySelector('#detail .ring circle:nth-child(2)').style.stroke === 'var(--danger)');
    await t.shot('view-code-danger');

    await page.getByRole('button', { name: 'Copy password' }).click();
    await page.locator('.toast', { hasText: 'Password copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'pw-123');
    assert.equal(await page.locator('#detail .detail-field', { hasText: 'Password' }).locator('.grow').textContent(), '••••••••••••');
    await page.getByRole('button', { name: 'Copy code' }).click();
    await page.locator('.toast', { hasText: 'Code copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
    assert.equal((await t.sent('copy')).length, 0);

    const before = (await t.sent('totp')).length;
    await page.clock.runFor(3000);
    assert.equal((await t.sent('totp')).length, before + 3);
    await open(page, 'Eight');
    const eight = (await totp({ ...bareKeySettings(TOTP_KEY), digits: 8 }, (at + 4000) / 1000)).code;
    await page.waitForFunction((c) => document.querySelector('#detail .code')?.textContent === c, eight);
    // Another screen stops the ticker.
    await page.locator('#side .nav', { hasText: 'Cards' }).click();
    const after = (await t.sent('totp')).length;
    await page.clock.runFor(3000);
    assert.equal((await t.sent('totp')).length, after);
  });
});

test('the code row changes in place: Copy code keeps the keyboard focus across three ticks, Enter copies the code shown now', async () => {
  await run({ clock: true }, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    await ann.importItems(await ann.personal(), [{ type: 'login', title: 'Six', login: { password: 'pw-123', totp: TOTP_KEY } }]);
    await signedIn(t);
    // Two seconds before a new code: the three ticks cross into the next period.
    const now = await page.evaluate(() => Date.now());
    const at = (Math.floor(now / 30000) + 2) * 30000 - 2000;
    await page.clock.pauseAt(at);
    await open(page, 'Six');
    await page.locator('#detail .code').waitFor();
    await page.getByRole('button', { name: 'Copy password' }).focus();
    await page.keyboard.press('Tab');
    await page.evaluate(() => {
      window.__row = [document.activeElement, document.querySelector('#detail .code')];
    });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('title')), 'Copy code');
    // The arc's length for the seconds left, as the ring draws it.
    const arcFor = (remaining) => `${(2 * Math.PI * 9 * remaining) / 30} 999`;
    for (const remaining of [1, 30, 29]) {
      await page.clock.runFor(1000);
      await page.waitForFunction((dash) => document.querySelector('#detail .ring circle:nth-child(2)')?.getAttribute('stroke-dasharray') === dash,
        arcFor(remaining));
      assert.deepEqual(await page.evaluate(() => [
        document.activeElement === window.__row[0], window.__row.every((node) => node.isConnected),
        document.querySelector('#detail .code') === window.__row[1],
      ]), [true, true, true], `${remaining} s left`);
    }
    const next = (await totp(bareKeySettings(TOTP_KEY), (at + 3000) / 1000)).code;
    assert.notEqual(next, (await totp(bareKeySettings(TOTP_KEY), at / 1000)).code);
    assert.equal(await page.locator('#detail .code').textContent(), `${next.slice(0, 3)} ${next.slice(3)}`);
    await page.keyboard.press('Enter');
    await page.locator('.toast', { hasText: 'Code copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), next);
    await t.shot('view-code-kept');
  });
});

test('copying without the clipboard goes through the host', async () => {
  await run({ clipboard: false }, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Six', login: { username: 'ann', password: 'pw-123' } } });
    await page.addInitScript(() => {
      Object.defineProperty(navigator.clipboard, 'writeText', { value: () => Promise.reject(new DOMException('Denied', 'NotAllowedError')) });
    });
    await signedIn(t);
    await open(page, 'Six');
    await page.getByRole('button', { name: 'Copy username' }).click();
    await page.locator('.toast', { hasText: 'Username copied' }).waitFor();
    assert.deepEqual((await t.sent('copy')).map((m) => m.text), ['ann']);
  });
});

test('hostile texts in items and vault names stay text: no element, dialog, link or violation', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const evil = '<img src=x onerror="alert(1)"><script>alert(2)</script>';
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    const team = await ann.createSharedVault(`${evil} vault`);
    await ann.importItems(await ann.personal(), [
      { type: 'login', title: evil, notes: evil, login: { username: evil, password: evil, urls: ['javascript:alert(3)', evil], totp: evil, passkeys: [{ userName: evil, rpId: evil }] }, fields: [{ name: evil, value: evil }] },
      { type: 'card', title: `${evil} card`, card: { cardholder: evil, number: evil, expMonth: evil, expYear: evil } },
      { type: 'identity', title: `${evil} id`, identity: { firstName: evil, address1: evil, city: evil } },
      { type: evil, title: `${evil} other`, notes: evil },
    ]);
    await ann.saveItem({ vault: team, item: { type: 'note', title: `${evil} shared`, notes: evil } });
    await signedIn(t);
    await page.locator('#list .item-row').first().waitFor();
    const count = await page.locator('#list .item-row').count();
    for (let i = 0; i < count; i++) {
      await page.locator('#list .item-row').nth(i).click();
      await page.locator('#detail .panel').waitFor();
      await page.locator('#detail').getByRole('button', { name: 'Edit' }).click();
      await page.locator('#detail h1', { hasText: 'Edit' }).waitFor();
    }
    await page.getByRole('button', { name: `${evil} vault` }).click();
    assert.equal(await page.locator('img[src="x"], script:not([src]), #detail a, #list a').count(), 0);
    assert.ok((await page.locator('#side').innerText()).includes(`${evil} vault`));
    assert.deepEqual(t.dialogs, []);
    await t.shot('vault-hostile');
  });
});

// The names or labels the elements show cut short, by as little as a fraction of a pixel (the
// ellipsis then takes the last letters): each is laid out once more, outside every box, at
// the width its whole text asks for.
const cutShort = (locator) => locator.evaluateAll((nodes) => nodes.filter((node) => {
  const whole = node.cloneNode(true);
  whole.style.cssText = 'position: absolute; visibility: hidden; width: auto; min-width: 0; max-width: none; flex: none;';
  node.parentElement.append(whole);
  const wanted = whole.getBoundingClientRect().width;
  whole.remove();
  return wanted > node.getBoundingClientRect().width + 0.01;
}).map((node) => node.getAttribute('aria-label') ?? node.textContent));

// Buttons that show no text of their own, without a tooltip equal to their accessible name.
// A side-bar button takes its tooltip when the pointer comes (the side-bar test hovers them);
// a tooltip says the action, and the accessible name may add whom it is for ("Remove bob").
const untitled = (page) => page.locator('button:visible:not(#side .nav)').evaluateAll((buttons) => buttons
  .filter((button) => button.innerText.trim() === '')
  .filter((button) => !button.title || !(button.getAttribute('aria-label') ?? button.title).startsWith(button.title))
  .map((button) => button.getAttribute('aria-label') ?? button.outerHTML.slice(0, 80)));

test('at 1120 and 820 px: every icon-only button has its tooltip, no drop-down is cut, a pill leaves the name readable', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const { ann, ids } = await seedAccounts(t);
    const [bob] = await ann.candidates(ids.team, 'bob@example.com');
    await ann.addMember(ids.team, bob, 'editor');
    // A vault whose key this device does not hold: its name is sealed, and it carries the pill "Locked".
    const carol = await device(t, 'carol@example.com', { organization: ACME });
    const sealed = await carol.createSharedVault('Sealed');
    const [annPerson] = await carol.candidates(sealed, 'ann@example.com');
    await carol.addMember(sealed, annPerson, 'editor');
    t.vault.forgeEnvelope(sealed, 'ann@example.com', { recipient_identity_version: 99 });
    await signedIn(t);
    await page.locator('#list .item-row').first().waitFor();

    const screens = [
      ['side', async () => page.locator('#side .nav', { hasText: 'All items' }).click()],
      ['view', async () => {
        await open(page, 'Example');
        await page.locator('#detail .code').waitFor();
      }],
      ['editor', async () => {
        await open(page, 'Example');
        await page.locator('#detail').getByRole('button', { name: 'Edit' }).click();
        await page.locator('#detail h1', { hasText: 'Edit Example' }).waitFor();
      }],
      ['sealed', async () => {
        await page.getByRole('button', { name: 'Shared vault', exact: true }).click();
        await page.locator('#detail h1', { hasText: 'Shared vault' }).waitFor();
        // Selected, with its pill: at 1120 px the checks below find its whole name.
        await page.locator('#side .nav.active .pill', { hasText: 'Locked' }).waitFor({ state: 'attached' });
      }],
      ['team', async () => {
        await page.getByRole('button', { name: 'Team', exact: true }).click();
        await page.getByRole('button', { name: 'Remove bob' }).waitFor();
      }],
      ['read-only', async () => {
        await page.getByRole('button', { name: 'Read only', exact: true }).click();
        await page.locator('#detail h1', { hasText: 'Read only' }).waitFor();
      }],
      ['settings', async () => {
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        await page.getByRole('combobox', { name: 'Lock Tessary' }).waitFor();
      }],
      ['devices', async () => {
        await page.getByRole('button', { name: 'Devices', exact: true }).click();
        await page.getByText('Linux PC (this one)').waitFor();
      }],
      ['import', async () => {
        await page.getByRole('button', { name: 'Import', exact: true }).click();
        await page.getByLabel('Exported file').setInputFiles({
          name: 'export.csv', mimeType: 'text/csv', buffer: Buffer.from('name,url,username,password\nSite,https://site.example,u,p\n'),
        });
        await page.getByRole('combobox', { name: 'Vault' }).waitFor();
      }],
    ];
    for (const width of [1120, 820]) {
      await page.setViewportSize({ width, height: 740 });
      for (const [name, show] of screens) {
        await show();
        assert.deepEqual(await untitled(page), [], `${name} at ${width} px: tooltips`);
        assert.deepEqual(await cutShort(page.locator('#detail select:visible')), [], `${name} at ${width} px: drop-downs`);
        assert.deepEqual(await cutShort(page.locator('#side .label-text:visible')), [], `${name} at ${width} px: side-bar names`);
        await t.shot(`width-${width}-${name}`);
      }
    }
  });
});

test('narrow and dark: the side bar keeps its names, the mark is inverted', async () => {
  await run({ viewport: { width: 860, height: 640 }, colorScheme: 'dark' }, async (t) => {
    const { page } = t;
    await seedAccounts(t, { viewer: false });
    await signedIn(t);
    await open(page, 'Example');
    const columns = await page.locator('.app').evaluate((a) => getComputedStyle(a).gridTemplateColumns);
    assert.match(columns, /^64px 280px /);
    assert.equal(await page.locator('#side .label-text').first().isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Settings' }).count(), 1);
    assert.equal(await page.locator('#side .mark').evaluate((m) => getComputedStyle(m).filter), 'invert(1)');
    await t.shot('vault-narrow-dark');
    await page.setViewportSize({ width: 1120, height: 740 });
    await t.shot('vault-dark');
    await page.getByRole('button', { name: 'Lock' }).click();
    await page.locator('#detail h1', { hasText: 'Tessary is locked' }).waitFor();
    await t.shot('lock-locked-dark');
  });
});
