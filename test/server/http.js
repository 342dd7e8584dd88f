// The fixture vault server on a real socket, for browser and real-program tests: bound to
// 127.0.0.1 on a port the system picks. Besides the handler's answers it serves the two
// scripts the sign-in page loads; their addresses mirror the files' places in the
// repository, so handoff.js finds crypto.js by the same relative import here and on disk.

import http from 'node:http';
import { readFile } from 'node:fs/promises';

const ROOT = new URL('../../', import.meta.url);
const SCRIPTS = new Map([
  ['/account/link/handoff.js', new URL('test/server/handoff.js', ROOT)],
  ['/page/src/lib/crypto.js', new URL('page/src/lib/crypto.js', ROOT)],
]);

/** The body's text of a reply as the handler gave it. */
export function replyText(body) {
  return body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

async function answer(server, request, response) {
  const url = new URL(request.url, 'http://127.0.0.1');
  if (request.method === 'GET' && SCRIPTS.has(url.pathname)) {
    response.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8', 'cache-control': 'no-store' });
    response.end(await readFile(SCRIPTS.get(url.pathname)));
    return;
  }
  const text = await readBody(request);
  const outcome = await server.dispatch({
    method: request.method,
    pathname: url.pathname,
    search: url.search,
    headers: request.headers,
    text: text === '' ? undefined : text,
  });
  if (outcome.offline) {
    // Nothing answers: the page's fetch sees a network failure.
    request.socket.destroy();
    return;
  }
  const { status, headers = {}, body } = outcome.reply;
  const out = { 'cache-control': 'no-store', ...headers };
  if (body !== undefined && typeof body !== 'string' && !out['content-type']) out['content-type'] = 'application/json';
  if (outcome.lost === 'late') {
    // Held until the page gives up on it.
    await new Promise((resolve) => { request.socket.once('close', resolve); });
    return;
  }
  if (outcome.lost === 'cut') {
    // The status and half the body it announces, then the connection breaks.
    const bytes = Buffer.from(replyText(body));
    if (!bytes.length) {
      // A piece of the status line: a connection closed before any byte would be tried again
      // by the browser itself, as a keep-alive connection the server had let go.
      request.socket.end(`HTTP/1.1 ${status}`, () => request.socket.destroy());
      return;
    }
    response.writeHead(status, { ...out, 'content-length': bytes.length });
    response.write(bytes.subarray(0, Math.floor(bytes.length / 2)), () => request.socket.destroy());
    return;
  }
  response.writeHead(status, out);
  response.end(body === undefined ? undefined : replyText(body));
}

/** `port` 0 lets the system pick one. */
export function listen(server, { port = 0 } = {}) {
  const httpServer = http.createServer((request, response) => {
    answer(server, request, response).catch((error) => {
      if (!response.headersSent) response.writeHead(500, { 'content-type': 'text/plain' });
      response.end(String(error?.stack ?? error));
    });
  });
  return new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(port, '127.0.0.1', () => {
      const bound = httpServer.address().port;
      resolve({
        origin: `http://127.0.0.1:${bound}`,
        port: bound,
        close: () => new Promise((done) => {
          httpServer.closeAllConnections();
          httpServer.close(() => done());
        }),
      });
    });
  });
}
