// The fixture vault server's own rules: the places where a lenient or wrong fixture would
// let the vault service's end-to-end tests pass against a server that never behaves so.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Api } from '../page/src/lib/api.js';
import { handoffOpen, handoffStart, pkcePair } from '../page/src/lib/crypto.js';
import { createVaultServer } from './server/index.js';
import { accountKeys, signInAnswer } from './server/handoff.js';

// The server checks what an envelope claims, not its cryptography, so placeholders serve.
function envelope({ version = 1, to, toV = 1, by = to, byV = toV }) {
  return {
    version, recipient: String(to.id), recipient_identity_version: toV,
    wrapper: String(by.id), wrapper_identity_version: byV,
    epk: 'EPK', iv: 'IV', wrapped: 'WRAPPED', signature: 'SIG',
  };
}

async function refusal(promise) {
  try {
    await promise;
  } catch (error) {
    return [error.status, error.code];
  }
  assert.fail('expected a refusal');
}

async function world() {
  const server = createVaultServer();
  const org = { name: 'Acme', can_share: true };
  const people = {};
  for (const name of ['ana', 'ben', 'cy']) {
    const user = server.addUser({ email: `${name}@acme.test`, password: 'pw', name, organization: org });
    const api = new Api(server.origin, server.signInDevice(user.email).token, server.fetch);
    await api.registerIdentity({ ecdh: `${name}-ecdh-1`, sign: `${name}-sign-1` });
    people[name] = { user, api };
  }
  server.addUser({ email: 'dee@elsewhere.test', password: 'pw', name: 'dee', organization: { name: 'Other' } });
  const { ana, ben } = people;
  await ana.api.createVault({ id: 'S', kind: 'shared', meta: 'sealed-name', envelope: envelope({ to: ana.user }) });
  await ana.api.putMember('S', ben.user.id, { role: 'editor', envelope: envelope({ to: ben.user, by: ana.user }) });
  return { server, ...people };
}

const vaultIn = async (api, id) => (await api.sync()).vaults.find((vault) => vault.id === id);

test('identities: versions count up, wrapper_identity follows history, needs_reshare follows the member', async () => {
  const { server, ana, ben } = await world();
  const registered = await ana.api.registerIdentity({ ecdh: 'ana-ecdh-2', sign: 'ana-sign-2' }, [
    { vault: 'S', envelope: envelope({ to: ana.user, toV: 2 }) },
  ]);
  assert.deepEqual(registered.identity, { ecdh: 'ana-ecdh-2', sign: 'ana-sign-2', version: 2 });
  assert.equal((await ana.api.me()).identity.version, 2);

  let seen = await vaultIn(ben.api, 'S');
  // Ben's envelope was wrapped by Ana's first identity: its record, not her current one.
  assert.deepEqual(seen.wrapper_identity, { ecdh: 'ana-ecdh-1', sign: 'ana-sign-1', version: 1 });
  assert.deepEqual(seen.members.map((m) => [m.user.email, m.role, m.identity.version, m.needs_reshare]),
    [['ana@acme.test', 'owner', 2, false], ['ben@acme.test', 'editor', 1, false]]);

  await ben.api.registerIdentity({ ecdh: 'ben-ecdh-2', sign: 'ben-sign-2' });
  seen = await vaultIn(ana.api, 'S');
  assert.deepEqual(seen.members.map((m) => m.needs_reshare), [false, true]);
  await ana.api.putMember('S', ben.user.id, { envelope: envelope({ to: ben.user, toV: 2, by: ana.user, byV: 2 }) });
  seen = await vaultIn(ana.api, 'S');
  assert.deepEqual(seen.members.map((m) => [m.role, m.needs_reshare]), [['owner', false], ['editor', false]]);

  // An envelope that does not fit the identity being registered refuses the whole request.
  assert.deepEqual(await refusal(ana.api.registerIdentity({ ecdh: 'x', sign: 'y' }, [
    { vault: 'S', envelope: envelope({ to: ana.user, toV: 2 }) },
  ])), [409, 'stale-identity']);
  assert.equal(server.user('ana@acme.test').identities.length, 2);
});

test('sync: opaque cursor, full for 0 or a foreign cursor, tombstones, and newly visible vaults', async () => {
  const { server, ana, ben, cy } = await world();
  const item = (id, vault = 'S') => ({ id, vault, key_version: 1, ciphertext: `c-${id}` });
  await ana.api.createItem(item('i1'));
  await ana.api.createItem(item('i2'));

  const first = await ben.api.sync(0);
  assert.equal(first.full, true);
  assert.deepEqual(first.items.map((i) => [i.id, i.revision, i.deleted, i.ciphertext]),
    [['i1', 1, false, 'c-i1'], ['i2', 1, false, 'c-i2']]);
  assert.deepEqual(first.identity, { ecdh: 'ben-ecdh-1', sign: 'ben-sign-1', version: 1 });
  const quiet = await ben.api.sync(first.cursor);
  assert.deepEqual([quiet.full, quiet.items, quiet.vaults.length], [false, [], 1]);

  await ana.api.updateItem('i1', { ciphertext: 'c-i1b', key_version: 1, revision: 1 });
  await ana.api.deleteItem('i2', 1);
  const changes = await ben.api.sync(first.cursor);
  assert.deepEqual(changes.items.map((i) => [i.id, i.revision, i.deleted, i.ciphertext]),
    [['i1', 2, false, 'c-i1b'], ['i2', 2, true, undefined]]);
  assert.equal(changes.items[0].updated_by, 'ana');

  for (const cursor of ['bogus', first.cursor.replace(/^[^.]+/, 'otherEpoch'), first.cursor.replace(/\d+$/, '99999')]) {
    const again = await ben.api.sync(cursor);
    assert.deepEqual([again.full, again.items.map((i) => i.id)], [true, ['i1']], cursor);
  }

  // Cy joins after her last sync: everything live in the vault comes with the next one.
  const before = await cy.api.sync(0);
  assert.deepEqual(before.vaults, []);
  await ana.api.putMember('S', cy.user.id, { role: 'viewer', envelope: envelope({ to: cy.user, by: ana.user }) });
  const joined = await cy.api.sync(before.cursor);
  assert.deepEqual([joined.full, joined.vaults[0].role, joined.items.map((i) => i.id)], [false, 'viewer', ['i1']]);
  await ana.api.removeMember('S', cy.user.id);
  assert.deepEqual((await cy.api.sync(joined.cursor)).vaults, []);
  assert.equal(server.vault('S').members.size, 2);

  // Cy joins again without having synced while she was out: besides every live item, the
  // reply carries the removal of what was deleted meanwhile, which her device still holds.
  await ana.api.createItem(item('i3'));
  await ana.api.deleteItem('i1', 2);
  await ana.api.putMember('S', cy.user.id, { role: 'viewer', envelope: envelope({ to: cy.user, by: ana.user }) });
  const rejoined = await cy.api.sync(joined.cursor);
  assert.deepEqual(rejoined.items.map((i) => [i.id, i.deleted]), [['i1', true], ['i3', false]]);
});

test('items: revisions rise by one, stale revisions and key versions are refused', async () => {
  const { server, ana, ben, cy } = await world();
  await ana.api.putMember('S', cy.user.id, { role: 'viewer', envelope: envelope({ to: cy.user, by: ana.user }) });
  assert.deepEqual(await ana.api.createItem({ id: 'i', vault: 'S', key_version: 1, ciphertext: 'a' }), { id: 'i', revision: 1 });
  assert.deepEqual(await refusal(ana.api.createItem({ id: 'i', vault: 'S', key_version: 1, ciphertext: 'a' })), [409, 'exists']);
  assert.equal((await ben.api.updateItem('i', { ciphertext: 'b', key_version: 1, revision: 1 })).revision, 2);

  const stale = ana.api.updateItem('i', { ciphertext: 'c', key_version: 1, revision: 1 });
  await assert.rejects(stale, (error) => error.code === 'conflict' && error.body.item.revision === 2);
  server.conflictWithoutItem = true;
  await assert.rejects(ana.api.deleteItem('i', 1), (error) => error.status === 409 && !('item' in error.body));

  const cases = [
    [ana.api.updateItem('i', { ciphertext: 'c', key_version: 2, revision: 2 }), [409, 'stale-key']],
    [ana.api.createItem({ id: 'j', vault: 'S', key_version: 0, ciphertext: 'a' }), [409, 'stale-key']],
    [cy.api.updateItem('i', { ciphertext: 'c', key_version: 1, revision: 2 }), [403, 'forbidden']],
    [cy.api.createItem({ id: 'k', vault: 'S', key_version: 1, ciphertext: 'a' }), [403, 'forbidden']],
    [ana.api.updateItem('nothing', { ciphertext: 'c', key_version: 1, revision: 1 }), [404, 'not-found']],
  ];
  for (const [call, expected] of cases) assert.deepEqual(await refusal(call), expected);
  assert.deepEqual([server.item('i').revision, server.item('i').ciphertext], [2, 'b']);
});

test('rotation is all or nothing and leaves revisions alone', async () => {
  const { server, ana, ben } = await world();
  for (const id of ['s1', 's2', 's3']) await ana.api.createItem({ id, vault: 'S', key_version: 1, ciphertext: `old-${id}` });
  await ana.api.updateItem('s2', { ciphertext: 'old-s2b', key_version: 1, revision: 1 });
  await ana.api.deleteItem('s3', 1);
  server.markRotation('S');
  const cursor = (await ben.api.sync()).cursor;

  const good = () => ({
    key_version: 2,
    meta: 'sealed-name-2',
    envelopes: [envelope({ version: 2, to: ana.user }), envelope({ version: 2, to: ben.user, by: ana.user })],
    items: [{ id: 's1', revision: 1, ciphertext: 'new-s1' }, { id: 's2', revision: 2, ciphertext: 'new-s2' }],
  });
  const broken = [
    (b) => { b.key_version = 1; },
    (b) => { b.key_version = 3; },
    (b) => { b.envelopes.pop(); },
    (b) => { b.envelopes.push(b.envelopes[0]); },
    (b) => { b.envelopes[1] = envelope({ version: 1, to: ben.user, by: ana.user }); },
    (b) => { b.envelopes.push(envelope({ version: 2, to: server.user('cy@acme.test'), by: ana.user })); },
    (b) => { b.items.pop(); },
    (b) => { b.items[1].revision = 1; },
    (b) => { b.items.push({ id: 's3', revision: 2, ciphertext: 'x' }); },
    (b) => { b.meta = null; },
  ];
  for (const breakIt of broken) {
    const body = good();
    breakIt(body);
    const [status] = await refusal(ana.api.rotate('S', body));
    assert.ok(status === 409 || status === 400, `${breakIt} gave ${status}`);
  }
  assert.deepEqual(await refusal(ben.api.rotate('S', good())), [403, 'forbidden']);
  assert.deepEqual([server.vault('S').keyVersion, server.item('s1').ciphertext, server.vault('S').rotationNeeded], [1, 'old-s1', true]);

  await ana.api.rotate('S', good());
  const after = await ben.api.sync(cursor);
  assert.deepEqual(after.items.map((i) => [i.id, i.key_version, i.revision, i.ciphertext]),
    [['s1', 2, 1, 'new-s1'], ['s2', 2, 2, 'new-s2']]);
  assert.deepEqual([after.vaults[0].key_version, after.vaults[0].meta, after.vaults[0].rotation_needed, after.vaults[0].envelope.version],
    [2, 'sealed-name-2', false, 2]);

  // A personal vault has no sealed name: its rotation sends null.
  await ana.api.createVault({ id: 'P', kind: 'personal', meta: '', envelope: envelope({ to: ana.user }) });
  const personal = { key_version: 2, meta: 'x', envelopes: [envelope({ version: 2, to: ana.user })], items: [] };
  assert.deepEqual(await refusal(ana.api.rotate('P', personal)), [400, 'bad-request']);
  await ana.api.rotate('P', { ...personal, meta: null });
  assert.deepEqual([server.vault('P').keyVersion, server.vault('P').meta], [2, '']);
});

test('vaults: one personal vault each, who manages members, who deletes', async () => {
  const { server, ana, ben, cy } = await world();
  await ana.api.createVault({ id: 'P', kind: 'personal', meta: '', envelope: envelope({ to: ana.user }) });
  assert.deepEqual(await refusal(ana.api.createVault({ id: 'P2', kind: 'personal', meta: '', envelope: envelope({ to: ana.user }) })),
    [409, 'personal-exists']);
  assert.deepEqual(await refusal(ben.api.deleteVault('P')), [404, 'not-found']);

  const people = await ana.api.candidates('S', 'C');
  assert.deepEqual(people.people.map((p) => [p.user.email, p.identity.version]), [['cy@acme.test', 1]]);
  assert.deepEqual((await ana.api.candidates('S')).people.map((p) => p.user.email), ['cy@acme.test']);

  const editor = [
    ben.api.candidates('S'), ben.api.putMember('S', cy.user.id, { role: 'viewer', envelope: envelope({ to: cy.user, by: ben.user }) }),
    ben.api.updateVault('S', 'renamed'), ben.api.deleteVault('S'),
  ];
  for (const call of editor) assert.deepEqual(await refusal(call), [403, 'forbidden']);

  await ana.api.putMember('S', ben.user.id, { role: 'manager' });
  await ben.api.putMember('S', cy.user.id, { role: 'viewer', envelope: envelope({ to: cy.user, by: ben.user }) });
  assert.deepEqual(await refusal(ben.api.removeMember('S', ana.user.id)), [403, 'forbidden']);
  assert.deepEqual(await refusal(ben.api.deleteVault('S')), [403, 'forbidden']);
  assert.deepEqual(await ben.api.removeMember('S', cy.user.id), { rotate: true });
  assert.deepEqual(await ben.api.removeMember('S', ben.user.id), { rotate: false });
  assert.deepEqual(await refusal(ana.api.removeMember('S', ana.user.id)), [409, 'last-owner']);
  await ana.api.deleteVault('S');
  assert.equal(server.vault('S'), null);
});

test('sign-in: the console proves the password, hands over the keys, and codes are single use', async () => {
  const server = createVaultServer();
  server.addUser({ email: 'Ana@Example.com', password: 'old password', name: 'Ana' });
  const api = new Api(server.origin, '', server.fetch);
  const start = async (extra = '') => {
    const pkce = await pkcePair();
    const handoff = await handoffStart();
    const query = new URLSearchParams({
      challenge: pkce.challenge, state: 'st', device: 'Windows PC', return: 'app', vault_pk: handoff.vaultPk, previous: '1',
    });
    return { pkce, handoff, address: `${server.origin}/account/link/?${query}${extra}` };
  };
  const read = (answer) => {
    const url = new URL(answer);
    return { url, query: url.searchParams, fragment: new URLSearchParams(url.hash.slice(1)) };
  };

  let sign = await start();
  await assert.rejects(signInAnswer(sign.address, { email: 'ana@example.com', password: 'wrong', fetch: server.fetch }),
    /don't match/);
  let answer = read(await signInAnswer(sign.address, { email: ' ANA@example.com ', password: 'old password', fetch: server.fetch }));
  assert.equal(answer.url.protocol, 'tessary:');
  assert.equal(answer.url.host, 'link');
  assert.equal(answer.query.get('state'), 'st');
  assert.equal(answer.fragment.get('previous'), null);
  const opened = await handoffOpen(answer.fragment.get('vault'), sign.handoff.privateKey);
  assert.equal(opened.email, 'ana@example.com');
  assert.deepEqual(opened.vault, (await accountKeys('ana@example.com', 'old password')).vault);

  // A code is bound to its challenge, and gone after the first try, right or wrong.
  const code = answer.query.get('code');
  assert.deepEqual(await refusal(api.exchange(code, 'not the verifier', 'Windows PC')), [400, 'bad-verifier']);
  assert.deepEqual(await refusal(api.exchange(code, sign.pkce.verifier, 'Windows PC')), [400, 'bad-code']);
  sign = await start();
  answer = read(await signInAnswer(sign.address, { email: 'ana@example.com', password: 'old password', fetch: server.fetch }));
  const device = await api.exchange(answer.query.get('code'), sign.pkce.verifier, 'Windows PC');
  assert.equal(device.device.name, 'Windows PC');
  const signedIn = new Api(server.origin, device.token, server.fetch);
  assert.equal((await signedIn.me()).user.email, 'Ana@Example.com');
  const listed = (await signedIn.devices()).devices;
  assert.deepEqual(listed.map((d) => [d.key_id, d.current, typeof d.last_seen_at]), [[device.device.key_id, true, 'string']]);

  // After a password change the next sign-in also hands over the key from before it;
  // an unlock gets no code.
  server.changePassword('ana@example.com', 'new password');
  sign = await start('&intent=unlock&prompt=login');
  answer = read(await signInAnswer(sign.address, { email: 'ana@example.com', password: 'new password', fetch: server.fetch }));
  assert.equal(answer.query.get('code'), null);
  const previous = await handoffOpen(answer.fragment.get('previous'), sign.handoff.privateKey);
  assert.deepEqual(previous.vault, (await accountKeys('ana@example.com', 'old password')).vault);

  // A console that is already signed in answers without a form, and so without a key.
  server.rememberConsole('ana@example.com');
  sign = await start();
  answer = read(await signInAnswer(sign.address, { remembered: true, fetch: server.fetch }));
  assert.deepEqual([answer.url.hash, typeof answer.query.get('code')], ['', 'string']);

  await signedIn.signOutDevice('current');
  assert.deepEqual(await refusal(signedIn.me()), [401, 'unauthorized']);

  // The sign-up form makes the account it proves the password of.
  server.rememberConsole(null);
  sign = await start('&prompt=signup');
  answer = read(await signInAnswer(sign.address, { email: 'new@example.com', password: 'pw', signup: true, fetch: server.fetch }));
  assert.equal((await handoffOpen(answer.fragment.get('vault'), sign.handoff.privateKey)).email, 'new@example.com');
  assert.equal(server.user('new@example.com').identities.length, 0);
});

test('hooks: the nth matching request fails, held requests wait, latency shows in flight', async () => {
  const server = createVaultServer();
  server.addUser({ email: 'ana@example.com', password: 'pw' });
  const api = new Api(server.origin, server.signInDevice('ana@example.com').token, server.fetch);
  server.failNext({ method: 'GET', path: 'me', nth: 2, status: 503 });
  await api.devices();
  await api.me();
  assert.deepEqual(await refusal(api.me()), [503, 'error']);
  await api.me();
  server.failNext({ path: /^dev/, offline: true });
  assert.deepEqual(await refusal(api.devices()), [0, 'offline']);
  assert.deepEqual(server.log.map((entry) => [entry.route, entry.status]),
    [['devices', 200], ['me', 200], ['me', 503], ['me', 200], ['devices', 0]]);

  const gate = server.hold({ method: 'GET', path: 'me' });
  let done = false;
  const held = api.me().then(() => { done = true; });
  await api.devices();
  await gate.arrived(1);
  assert.equal(done, false);
  gate.release();
  await held;
  await api.me();

  server.clearLog();
  server.latency = 20;
  await Promise.all([api.me(), api.me(), api.devices()]);
  assert.equal(server.maxInFlight, 3);
  server.latency = 0;

  // A server answering everything with one page, until the fault ends.
  server.fault = { status: 200, text: '<html>Wi-Fi sign-in</html>' };
  assert.deepEqual(await Promise.all([api.me(), api.devices()]), [{}, {}]);
  server.fault = { status: 503 };
  assert.deepEqual(await refusal(api.me()), [503, 'error']);
  server.fault = null;

  // The connection drops after two devices requests reached the server.
  server.dropAfter({ method: 'GET', path: 'devices', count: 2 });
  await api.me();
  await Promise.all([api.devices(), api.devices()]);
  assert.deepEqual(await refusal(api.devices()), [0, 'offline']);
  assert.deepEqual(await refusal(api.me()), [0, 'offline']);
  server.offline = false;
  await api.devices();
});

test('hooks: an answer lost after the work is done, cut or late, over both adapters; a slow uplink', async (t) => {
  const { server, ana } = await world();
  const { origin, close } = await server.listen();
  t.after(close);
  // The client never gives up on a timer here: a late answer is given up on once the work
  // is done, however long the request took to get there on a loaded machine.
  let giveUp = null;
  const patient = (send) => (url, init) => {
    const mine = new AbortController();
    init.signal.addEventListener('abort', () => mine.abort(), { once: true });
    giveUp = () => mine.abort();
    return send(url, { ...init, signal: mine.signal });
  };
  const limits = { reply: 10 * 60_000, stall: 10 * 60_000 };
  const { token } = server.signInDevice(ana.user.email);
  const apis = [new Api(server.origin, token, patient(server.fetch), limits), new Api(origin, token, patient(fetch), limits)];
  const item = (id) => ({ id, vault: 'S', key_version: 1, ciphertext: 'C' });
  const lost = async (how, match, request) => {
    const { carried } = server.loseAnswer({ ...match, how });
    const answer = refusal(request());
    if (how === 'late') {
      await carried;
      giveUp();
    }
    return answer;
  };
  for (const [index, api] of apis.entries()) {
    for (const how of ['cut', 'late']) {
      const id = `${how}-${index}`;
      assert.deepEqual(await lost(how, { method: 'POST', path: 'items' }, () => api.createItem(item(id))), [0, 'offline'], `${how} ${index}`);
      assert.equal(server.item(id).revision, 1, 'carried out');
      // A reply without a body is lost before its status.
      assert.deepEqual(await lost(how, { method: 'DELETE', path: `items/${id}` }, () => api.deleteItem(id, 1)), [0, 'offline'], `${how} ${index}`);
      assert.equal(server.item(id).deleted, true, 'carried out');
      // Once: the next answer arrives.
      assert.deepEqual(await api.createItem(item(`${id}-next`)), { id: `${id}-next`, revision: 1 });
    }
  }

  // The body arrives at the uplink's rate before the server sees it.
  server.uplink = 10;
  const started = Date.now();
  await new Api(server.origin, token, server.fetch).createItem({ ...item('slow'), ciphertext: 'x'.repeat(3000) });
  assert.ok(Date.now() - started >= 300);
});

test('over HTTP: CORS for the page origins only, the sign-in page and its scripts, and offline', async (t) => {
  const server = createVaultServer();
  server.addUser({ email: 'ana@example.com', password: 'pw' });
  const { token } = server.signInDevice('ana@example.com');
  const { origin, close } = await server.listen();
  t.after(close);
  assert.match(origin, /^http:\/\/127\.0\.0\.1:\d+$/);

  const me = (from) => fetch(`${origin}/api/v1/me`, { headers: { Authorization: `Bearer ${token}`, Origin: from } });
  for (const from of ['tessary-app://localhost', 'http://127.0.0.1:5173', 'http://127.0.0.1']) {
    const reply = await me(from);
    assert.equal(reply.headers.get('access-control-allow-origin'), from);
    assert.equal((await reply.json()).user.email, 'ana@example.com');
  }
  assert.equal((await me('https://evil.test')).headers.get('access-control-allow-origin'), null);
  const preflight = await fetch(`${origin}/api/v1/items/x`, {
    method: 'OPTIONS',
    headers: { Origin: 'tessary-app://localhost', 'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Headers': 'authorization,content-type' },
  });
  assert.equal(preflight.status, 204);
  assert.match(preflight.headers.get('access-control-allow-headers'), /Authorization/);
  assert.match(preflight.headers.get('access-control-allow-methods'), /PUT/);

  const page = await fetch(`${origin}/account/link/?state=%3Cscript%3E&prompt=login`);
  const html = await page.text();
  assert.match(page.headers.get('content-type'), /text\/html/);
  assert.match(html, /<form id="sign-in"/);
  assert.doesNotMatch(html, /<script>/);
  for (const script of ['/account/link/handoff.js', '/page/src/lib/crypto.js']) {
    const reply = await fetch(`${origin}${script}`);
    assert.equal(reply.status, 200);
    assert.match(reply.headers.get('content-type'), /javascript/);
    assert.match(await reply.text(), /export/);
  }
  assert.equal((await fetch(`${origin}/page/src/lib/store.js`)).status, 404);

  server.offline = true;
  await assert.rejects(me('tessary-app://localhost'), TypeError);
});

test("the sign-in page's own script: a refused password shows the server's text, a good one navigates", async (t) => {
  const server = createVaultServer();
  server.addUser({ email: 'ana@example.com', password: 'pw' });
  const handoff = await handoffStart();
  const href = `${server.origin}/account/link/?${new URLSearchParams({ challenge: 'ch', state: 's', vault_pk: handoff.vaultPk, previous: '1' })}`;
  const page = await server.handle('GET', '/account/link/', new URL(href).search, {});
  const script = page.body.split('<script type="module">')[1].split('</script>')[0]
    .replace("'./handoff.js'", JSON.stringify(new URL('./server/handoff.js', import.meta.url).href));

  // A stand-in document: just the elements and the one event the script uses.
  let shown;
  let navigated;
  const shownNext = () => new Promise((resolve) => { shown = resolve; });
  const navigatedNext = () => new Promise((resolve) => { navigated = resolve; });
  const elements = {};
  const element = (id) => {
    elements[id] ??= {
      value: '', hidden: false, listeners: {},
      addEventListener(type, listener) { this.listeners[type] = listener; },
      set textContent(text) { if (text) shown?.(text); },
    };
    return elements[id];
  };
  const saved = { document: globalThis.document, location: globalThis.location, fetch: globalThis.fetch };
  Object.assign(globalThis, {
    document: { getElementById: element },
    location: { get href() { return href; }, set href(answer) { navigated?.(answer); } },
    fetch: server.fetch,
  });
  t.after(() => Object.assign(globalThis, saved));
  await import(`data:text/javascript,${encodeURIComponent(script)}`);

  const submit = (password) => {
    element('email').value = 'ana@example.com';
    element('password').value = password;
    element('sign-in').listeners.submit({ preventDefault() {} });
  };
  const refused = shownNext();
  submit('wrong');
  assert.equal(await refused, "That e-mail address and password don't match.");
  const answered = navigatedNext();
  submit('pw');
  const answer = new URL(await answered);
  assert.equal(answer.searchParams.get('state'), 's');
  const opened = await handoffOpen(new URLSearchParams(answer.hash.slice(1)).get('vault'), handoff.privateKey);
  assert.deepEqual(opened.vault, (await accountKeys('ana@example.com', 'pw')).vault);
  // It said when it took input: tests type into it only then.
  assert.equal(server.log.filter((entry) => entry.method === 'POST' && entry.path === '/account/link/ready').length, 1);
});
