// The vault server's JSON API under /api/v1/, authorised by this device's bearer token.
// Each call is made exactly once: the vault service decides what a failure means (work on
// offline, sign out, report a conflict), so there is no retry here.

const OFFLINE = "Tessary can't reach its server. Check your connection.";
const SERVER_FAULT = 'Something went wrong on our side. Try again in a moment.';
const REFUSED = "That didn't work. Try again.";

export class ApiError extends Error {
  constructor(status, code, message, body = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.body = body;
  }
}

/**
 * How long a request may wait. The platform's fetch has no limit worth the name: an address
 * that does not answer costs the system's connect time-out (minutes), and a server or portal
 * that takes the connection and never answers holds the request for as long as it likes,
 * while the person looks at "Working…". In milliseconds, and for the body a rate:
 *  - `reply`: from sending until the reply's status arrives: connecting (name lookup, TCP,
 *    TLS), sending the request and the server's own work. A working server starts answering
 *    any of these calls within a second or two; 15 s leaves room for a slow network without
 *    keeping a person waiting for what will not come.
 *  - `upload`: a request body adds its time at this rate, in bytes per millisecond, to the
 *    reply limit: a key change carries every item of its vault. 2 is 16 kbit/s, a quarter of
 *    a 64 kbit/s uplink, so a body of any size goes through such a link, what TCP and TLS
 *    add to it included, and a server that goes silent after a large body is still given up
 *    in the end (after a megabyte, in about 8½ minutes).
 *    An allowance, because the upload's own progress cannot be had: fetch reports none, and
 *    a request body given as a stream, which would show the network taking it piece by
 *    piece, is refused by WebKitGTK 4.1 ("ReadableStream uploading is not supported") and
 *    sent by Chromium only over HTTP/2; only Node 20 sends one over any connection. The
 *    upload events of XMLHttpRequest exist in the web views but not in Node, where this
 *    client runs too.
 *  - `stall`: while the reply's body arrives, the longest silence between two pieces of it.
 *    A large first sync on a slow link takes as long as it takes while it keeps coming.
 * A request past either limit is abandoned and fails as "offline", like one that got no reply.
 */
const TIME_LIMITS = Object.freeze({ reply: 15_000, upload: 2, stall: 15_000 });

const UNRESERVED = /[A-Za-z0-9\-_.!~*'()]/;
const utf8 = new TextEncoder();

// Percent-encodes every character but A-Z a-z 0-9 - _ . ! ~ * ' ( ). Unlike
// encodeURIComponent it cannot throw: a lone surrogate goes out as U+FFFD.
function percent(text) {
  let out = '';
  for (const char of text) {
    if (UNRESERVED.test(char)) {
      out += char;
    } else {
      for (const byte of utf8.encode(char)) out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
    }
  }
  return out;
}

// An id becomes exactly one path segment. "." and ".." survive percent-encoding and would
// be folded away by the URL parser, and an empty id would leave a path of another
// endpoint (DELETE vaults/ + "" is not a vault), so they are refused outright.
function segment(id) {
  const text = id == null ? '' : String(id);
  if (text === '' || text === '.' || text === '..') {
    throw new TypeError(`"${text}" is not a usable id.`);
  }
  return percent(text);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * `work`, or a rejection after `ms` of waiting for it, whichever comes first; `abandon` is
 * called at the time-out. The race does not rely on `abandon` being heard: a fetch that
 * ignores its abort signal still leaves the caller on time.
 */
function within(work, ms, abandon) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      abandon();
      reject(new Error('timed out'));
    }, ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

/** The body as text, no piece of it more than `ms` after the one before. */
async function bodyText(response, ms, abandon) {
  const reader = response.body?.getReader?.();
  if (!reader) return within(response.text(), ms, abandon);
  const decoder = new TextDecoder();
  let text = '';
  for (;;) {
    const { done, value } = await within(reader.read(), ms, abandon);
    if (done) return text + decoder.decode();
    text += decoder.decode(value, { stream: true });
  }
}

export class Api {
  // `fetcher` stands in for the platform's fetch (tests pass the fixture server's);
  // without it the global fetch is looked up at each call. `limits` replaces some of
  // `TIME_LIMITS` (tests shorten them).
  constructor(server, token, fetcher, limits) {
    this.server = String(server ?? '').replace(/\/+$/, '');
    this.token = token ?? '';
    this.fetcher = fetcher;
    this.limits = { ...TIME_LIMITS, ...limits };
  }

  async call(method, path, body) {
    const headers = { Accept: 'application/json' };
    // No cookies or HTTP authentication, and never a cached answer: only the token says
    // who is asking, and every answer must be the server's current one.
    const init = { method, headers, credentials: 'omit', cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (this.token) headers.Authorization = `Bearer ${this.token}`;

    const send = this.fetcher ?? globalThis.fetch;
    const abort = new AbortController();
    init.signal = abort.signal;
    const abandon = () => abort.abort();
    const replyMs = this.limits.reply + (init.body ? init.body.length / this.limits.upload : 0);
    let response;
    let text;
    try {
      response = await within(send(`${this.server}/api/v1/${path}`, init), replyMs, abandon);
      if (response.status === 204) return {};
      text = await bodyText(response, this.limits.stall, abandon);
    } catch {
      // No reply at all, none in time, or one cut off before its body arrived: the caller
      // works on with what the device holds rather than with half an answer.
      throw new ApiError(0, 'offline', OFFLINE, {});
    }

    let parsed = {};
    try {
      parsed = JSON.parse(text);
    } catch {
      // Not JSON (an error page of a proxy, say): read as nothing.
    }
    if (!isObject(parsed)) parsed = {};

    if (response.status < 200 || response.status > 299) {
      const code = typeof parsed.error === 'string' && parsed.error ? parsed.error : 'error';
      const fallback = response.status >= 500 ? SERVER_FAULT : REFUSED;
      const message = typeof parsed.message === 'string' && parsed.message ? parsed.message : fallback;
      throw new ApiError(response.status, code, message, parsed);
    }
    return parsed;
  }

  exchange(code, verifier, device) {
    return this.call('POST', 'link/exchange', { code, verifier, device });
  }

  me() {
    return this.call('GET', 'me');
  }

  // Only the public halves: the private keys beside them never leave the device.
  registerIdentity(identity, envelopes) {
    return this.call('POST', 'identity', { ecdh: identity.ecdh, sign: identity.sign, envelopes: envelopes ?? [] });
  }

  // The cursor is the server's own text and goes back as it came.
  sync(since) {
    return this.call('GET', `sync?since=${percent(String(since ?? 0))}`);
  }

  createVault(body) {
    return this.call('POST', 'vaults', body);
  }

  async updateVault(id, meta) {
    return this.call('PATCH', `vaults/${segment(id)}`, { meta });
  }

  async deleteVault(id) {
    return this.call('DELETE', `vaults/${segment(id)}`);
  }

  async candidates(id, q) {
    return this.call('GET', `vaults/${segment(id)}/candidates?q=${percent(String(q ?? ''))}`);
  }

  async putMember(id, userId, body) {
    return this.call('PUT', `vaults/${segment(id)}/members/${segment(userId)}`, body);
  }

  async removeMember(id, userId) {
    return this.call('DELETE', `vaults/${segment(id)}/members/${segment(userId)}`);
  }

  async rotate(id, body) {
    return this.call('POST', `vaults/${segment(id)}/rotate`, body);
  }

  createItem(body) {
    return this.call('POST', 'items', body);
  }

  async updateItem(id, body) {
    return this.call('PUT', `items/${segment(id)}`, body);
  }

  async deleteItem(id, revision) {
    return this.call('DELETE', `items/${segment(id)}`, { revision });
  }

  siteIcons(domains) {
    return this.call('POST', 'icons', { domains });
  }

  devices() {
    return this.call('GET', 'devices');
  }

  async signOutDevice(keyId) {
    return this.call('DELETE', `devices/${segment(keyId)}`);
  }
}
