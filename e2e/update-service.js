// The local HTTPS update service of the real-program suite: 127.0.0.1 with the certificate of
// the test builds' own authority (e2e/update-pki.sh), a release manifest and a package set per
// step, and signatures made by the minisign tool with the test builds' key.
import { createServer } from 'node:https';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { BUILD } from './program.js';

export const PKI = path.join(BUILD, 'update-pki');

/** Base64 of the minisign signature file for `file`, its trusted comment naming `version`. */
export function sign(file, version, dir) {
  const out = path.join(dir, `${path.basename(file)}.minisig`);
  const signed = spawnSync('minisign', ['-S', '-s', path.join(PKI, 'key.sec'), '-m', file, '-x', out,
    '-t', `version:${version}`], { encoding: 'utf8', input: '' });
  if (signed.status !== 0) throw new Error(`minisign: ${signed.stderr}`);
  return readFileSync(out).toString('base64');
}

/** Starts the service; `offer({ version, signature, body })` sets what it answers next. */
export async function updateService(t) {
  let offered = null;
  const server = createServer({
    cert: readFileSync(path.join(PKI, 'server.pem')),
    key: readFileSync(path.join(PKI, 'server.key')),
  }, (request, response) => {
    const address = new URL(request.url, 'https://127.0.0.1');
    if (address.pathname.startsWith('/api/updates/tessary/')) {
      if (!offered) return response.writeHead(204).end();
      response.writeHead(200, { 'content-type': 'application/json' });
      return response.end(JSON.stringify({
        version: offered.version,
        url: `${origin}/package/${offered.serial}`,
        signature: offered.signature,
      }));
    }
    if (offered && address.pathname === `/package/${offered.serial}`) {
      response.writeHead(200, { 'content-type': 'application/octet-stream' });
      return response.end(offered.body);
    }
    return response.writeHead(404).end();
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const origin = `https://127.0.0.1:${server.address().port}`;
  t.after(() => new Promise((done) => { server.closeAllConnections(); server.close(done); }));
  let serial = 0;
  return {
    origin,
    offer(release) { offered = release && { ...release, serial: ++serial }; },
  };
}
