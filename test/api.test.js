import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Api, ApiError } from '../page/src/lib/api.js';
import { createVaultServer } from './server/index.js';

const OFFLINE = "Tessary can't reach its server. Check your connection.";
const SERVER_FAULT = 'Something went wrong on our side. Try again in a moment.';
const REFUSED = "That didn't work. Try again.";

function world() {
  const server = createVaultServer();
  server.addUser({ email: 'ana@example.com', password: 'pw', name: 'Ana' });
  const { token } = server.signInDevice('ana@example.com');
  return { server, token, api: new Api(server.origin, token, server.fetch) };
}

async function settled(promise) {
  try {
    return await promise;
  } catch (error) {
    return error;
  }
}

test('every endpoint sends its method, path, query and body', async () => {
  const { server, api } = world();
  const identity = { ecdh: 'E', sign: 'S', kid: 'k', pkcs8: { ecdh: 'secret', sign: 'secret' } };
  const cases = [
    [() => api.exchange('c', 'v', 'Windows PC'), 'POST', 'link/exchange', '', { code: 'c', verifier: 'v', device: 'Windows PC' }],
    [() => api.me(), 'GET', 'me', '', undefined],
    [() => api.registerIdentity(identity), 'POST', 'identity', '', { ecdh: 'E', sign: 'S', envelopes: [] }],
    [() => api.registerIdentity(identity, [{ vault: 'v1', envelope: {} }]), 'POST', 'identity', '',
      { ecdh: 'E', sign: 'S', envelopes: [{ vault: 'v1', envelope: {} }] }],
    [() => api.sync(), 'GET', 'sync', 'since=0', undefined],
    [() => api.sync('abc.12'), 'GET', 'sync', 'since=abc.12', undefined],
    // The cursor goes back exactly as it came, whatever characters the server put in it.
    [() => api.sync('a&b=c d+e'), 'GET', 'sync', 'since=a%26b%3Dc%20d%2Be', undefined],
    [() => api.createVault({ id: 'v', kind: 'personal', meta: '', envelope: {} }), 'POST', 'vaults', '',
      { id: 'v', kind: 'personal', meta: '', envelope: {} }],
    [() => api.updateVault('v1', 'M'), 'PATCH', 'vaults/v1', '', { meta: 'M' }],
    [() => api.deleteVault('v1'), 'DELETE', 'vaults/v1', '', undefined],
    [() => api.candidates('v1'), 'GET', 'vaults/v1/candidates', 'q=', undefined],
    [() => api.putMember('v1', 1002, { role: 'viewer' }), 'PUT', 'vaults/v1/members/1002', '', { role: 'viewer' }],
    [() => api.removeMember('v1', 1002), 'DELETE', 'vaults/v1/members/1002', '', undefined],
    [() => api.rotate('v1', { key_version: 2 }), 'POST', 'vaults/v1/rotate', '', { key_version: 2 }],
    [() => api.createItem({ id: 'i' }), 'POST', 'items', '', { id: 'i' }],
    [() => api.updateItem('i1', { revision: 3 }), 'PUT', 'items/i1', '', { revision: 3 }],
    [() => api.deleteItem('i1', 3), 'DELETE', 'items/i1', '', { revision: 3 }],
    [() => api.siteIcons(['a.com']), 'POST', 'icons', '', { domains: ['a.com'] }],
    [() => api.devices(), 'GET', 'devices', '', undefined],
    [() => api.signOutDevice('current'), 'DELETE', 'devices/current', '', undefined],
  ];
  for (const [call, method, route, query, body] of cases) {
    server.clearLog();
    await settled(call());
    assert.equal(server.log.length, 1, route);
    const sent = server.log[0];
    assert.deepEqual([sent.method, sent.route, sent.query, sent.body], [method, route, query, body], route);
    assert.equal(sent.headers['content-type'], body === undefined ? undefined : 'application/json', route);
  }
});

test('headers and fetch options: JSON accepted, bearer only with a token, no credentials or cache', async () => {
  const { server, token } = world();
  await new Api(`${server.origin}///`, token, server.fetch).me();
  await settled(new Api(server.origin, '', server.fetch).exchange('c', 'v', 'd'));
  await settled(new Api(server.origin, undefined, server.fetch).me());
  const [withToken, exchange, without] = server.log;
  assert.equal(withToken.path, '/api/v1/me');
  assert.deepEqual(
    [withToken.headers.accept, withToken.headers.authorization, withToken.credentials, withToken.cache],
    ['application/json', `Bearer ${token}`, 'omit', 'no-store'],
  );
  assert.equal(exchange.headers.authorization, undefined);
  assert.equal(without.headers.authorization, undefined);
  assert.equal(without.status, 401);
});

test('the global fetch is looked up at call time when none is given', async () => {
  const { server, token } = world();
  const api = new Api(server.origin, token);
  const saved = globalThis.fetch;
  globalThis.fetch = server.fetch;
  try {
    assert.equal((await api.me()).user.email, 'ana@example.com');
  } finally {
    globalThis.fetch = saved;
  }
});

test('replies: 204 is read as nothing; empty, non-JSON and non-object bodies give an empty object', async () => {
  const { server, api } = world();
  server.failNext({ path: 'devices', status: 204, body: { surprise: true } });
  assert.deepEqual(await api.devices(), {});
  assert.equal(server.log.at(-1).response.bodyUsed, false);

  for (const text of ['', 'not json', 'null', '[1,2]', '42', '"text"']) {
    server.failNext({ path: 'me', status: 200, text });
    assert.deepEqual(await api.me(), {}, text);
  }
  const reply = await api.me();
  assert.deepEqual(reply.user, { id: reply.user.id, email: 'ana@example.com', name: 'Ana' });
});

test('refusals carry status, code, message and body, with the fallback texts', async () => {
  const { server, api } = world();
  const cases = [
    [503, '<html>Bad gateway</html>', 503, 'error', SERVER_FAULT, {}],
    [500, { message: 'The disk is full.' }, 500, 'error', 'The disk is full.', { message: 'The disk is full.' }],
    [404, { error: 'not-found', message: '' }, 404, 'not-found', REFUSED, { error: 'not-found', message: '' }],
    [400, { error: 'bad', message: 'Nope.' }, 400, 'bad', 'Nope.', { error: 'bad', message: 'Nope.' }],
    [409, [1], 409, 'error', REFUSED, {}],
    [422, { error: 7, message: 8 }, 422, 'error', REFUSED, { error: 7, message: 8 }],
  ];
  for (const [status, reply, ...expected] of cases) {
    server.failNext({ path: 'me', status, ...(typeof reply === 'string' ? { text: reply } : { body: reply }) });
    const error = await settled(api.me());
    assert.ok(error instanceof ApiError);
    assert.deepEqual([error.status, error.code, error.message, error.body], expected);
  }
  // Each call is made once, failure or not.
  assert.equal(server.log.length, cases.length);
});

test('no reply at all is "offline" with status 0, whatever the operation', async () => {
  const { server, api } = world();
  server.offline = true;
  for (const call of [() => api.me(), () => api.sync(), () => api.deleteItem('i', 1), () => api.signOutDevice('current')]) {
    const error = await settled(call());
    assert.deepEqual([error.name, error.status, error.code, error.message, error.body], ['ApiError', 0, 'offline', OFFLINE, {}]);
  }
  server.offline = false;
  assert.equal((await settled(new Api('https://elsewhere.test', 't', server.fetch).me())).code, 'offline');
  // A reply cut off before its body arrived is no reply either.
  const cutOff = async () => ({ status: 200, text: () => Promise.reject(new TypeError('terminated')) });
  assert.equal((await settled(new Api(server.origin, 't', cutOff).me())).status, 0);
});

test('ids become one percent-encoded path segment; empty, "." and ".." are refused before sending', async () => {
  const { server, api } = world();
  const error = await settled(api.updateItem('a/b?c#d é', { revision: 1, ciphertext: 'x', key_version: 1 }));
  assert.equal(server.log.at(-1).route, 'items/a%2Fb%3Fc%23d%20%C3%A9');
  assert.equal(server.log.at(-1).query, '');
  assert.equal(error.status, 404);

  await settled(api.putMember('v 1', '..x', { role: 'viewer' }));
  assert.equal(server.log.at(-1).route, 'vaults/v%201/members/..x');

  server.clearLog();
  for (const bad of ['', '.', '..', null, undefined]) {
    for (const call of [
      () => api.deleteVault(bad), () => api.updateItem(bad, {}), () => api.deleteItem(bad, 1),
      () => api.putMember('v1', bad, {}), () => api.removeMember(bad, 1002), () => api.signOutDevice(bad),
    ]) {
      await assert.rejects(call(), TypeError);
    }
  }
  assert.equal(server.log.length, 0);
});

test('the candidates query is percent-encoded as UTF-8 and reaches the server intact', async () => {
  const { server, token } = world();
  const sent = [];
  const spy = (url, init) => { sent.push(url); return server.fetch(url, init); };
  await settled(new Api(server.origin, token, spy).candidates('v1', "Zoë O'Neil & co+1/é"));
  assert.equal(sent[0], `${server.origin}/api/v1/vaults/v1/candidates?q=Zo%C3%AB%20O'Neil%20%26%20co%2B1%2F%C3%A9`);
  assert.equal(new URLSearchParams(server.log.at(-1).query).get('q'), "Zoë O'Neil & co+1/é");
});

test('calls may run side by side: an Api keeps no state between them', async () => {
  const { server, api } = world();
  const gate = server.hold({ path: 'me' });
  const calls = [api.me(), api.me(), api.me()];
  await gate.arrived(3);
  gate.release();
  for (const reply of await Promise.all(calls)) assert.equal(reply.user.email, 'ana@example.com');
  assert.equal(server.maxInFlight, 3);
});

test('time limits: no reply in time, or a body that stops coming, is "offline"; a slow body that keeps coming is read', async () => {
  const { server, token } = world();
  const limits = { reply: 40, stall: 40 };
  const signals = [];
  const spy = (url, init) => {
    signals.push(init.signal);
    return server.fetch(url, init);
  };
  // The server takes the request and never answers: given up after the reply limit, and aborted.
  const gate = server.hold({ path: 'me' });
  const error = await settled(new Api(server.origin, token, spy, limits).me());
  assert.deepEqual([error.name, error.status, error.code, error.message], ['ApiError', 0, 'offline', OFFLINE]);
  assert.equal(signals[0].aborted, true);
  gate.release();

  // A body in pieces 15 ms apart, then (when `last` is false) silence.
  const body = (pieces, last = true) => async () => new Response(new ReadableStream({
    async pull(controller) {
      if (!pieces.length) return new Promise(() => {});
      await new Promise((resolve) => { setTimeout(resolve, 15); });
      controller.enqueue(new TextEncoder().encode(pieces.shift()));
      if (!pieces.length && last) controller.close();
      return undefined;
    },
  }), { status: 200 });
  const json = ['{"devices"', ': [1', ', 2', ', 3', ', 4', ', 5', ', 6', ']}'];
  assert.deepEqual(await new Api(server.origin, token, body([...json]), limits).devices(), { devices: [1, 2, 3, 4, 5, 6] },
    '120 ms in all, never 40 ms without a piece');
  assert.equal((await settled(new Api(server.origin, token, body(json.slice(0, 3), false), limits).devices())).code, 'offline');
  const silent = async () => ({ status: 200, text: () => new Promise(() => {}) });
  assert.equal((await settled(new Api(server.origin, token, silent, limits).devices())).code, 'offline');

  // A request body adds its upload time: an answer after 80 ms comes in time for a large body only.
  const slow = async () => {
    await new Promise((resolve) => { setTimeout(resolve, 80); });
    return new Response('{}', { status: 200 });
  };
  const api = new Api(server.origin, token, slow, limits);
  assert.equal((await settled(api.rotate('v1', { items: [] }))).code, 'offline');
  assert.deepEqual(await api.rotate('v1', { items: ['x'.repeat(16 * 100)] }), {});
});

test('a slow uplink: a body four times past the old allowance is sent while it keeps coming; a server silent after it is "offline"', async () => {
  const { server, token } = world();
  const limits = { reply: 100, stall: 100 };
  const api = new Api(server.origin, token, server.fetch, limits);
  const body = { key_version: 2, items: [{ id: 'i', revision: 1, ciphertext: 'x'.repeat(4000) }] };
  const size = JSON.stringify(body).length;
  // The allowance before: the reply limit and the body at 128 kbit/s (16 bytes a millisecond).
  const before = limits.reply + size / 16;
  server.uplink = size / (4 * before);
  const started = Date.now();
  assert.equal((await settled(api.rotate('v1', body))).status, 404, 'the server had the whole body and answered');
  assert.ok(Date.now() - started >= 4 * before);

  // The server takes the body and never answers: given up within the allowance all the same.
  const gate = server.hold({ path: 'vaults/v1/rotate' });
  const error = await settled(api.rotate('v1', body));
  assert.deepEqual([error.status, error.code, error.message], [0, 'offline', OFFLINE]);
  assert.equal(gate.waiting.length, 1, 'it was the server that kept silent');
  gate.release();
});
