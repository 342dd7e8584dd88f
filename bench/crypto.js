// The vault cryptography's costly paths beside node:crypto doing the same work in the same
// run: the password derivation, the identity derivation, and sealing and opening a vault's
// worth of items.
import nc from 'node:crypto';
import { compare, printTable } from './harness.js';
import {
  PASSWORD_SALT, deriveIdentity, jwkForScalar, newVaultKey, normalEmail, open, passwordKeys, scalarForSeed, seal,
} from '../page/src/lib/crypto.js';

const rows = [];

// PBKDF2 with 600,000 rounds dominates every password unlock.
{
  const email = 'Alice@Example.com';
  const password = 'correct horse battery staple';
  const salt = PASSWORD_SALT + normalEmail(email);
  const r = await compare(
    () => passwordKeys(email, password),
    () => nc.pbkdf2Sync(password.normalize('NFKC'), salt, 600000, 32, 'sha256'),
    { runs: 11, warmup: 1 },
  );
  rows.push({ name: 'passwordKeys (PBKDF2 600,000)', ...r, reference: 'pbkdf2Sync', target: 1.1 });
}

// Two point multiplications plus key import and export; the aim is well under 100 ms.
{
  const scalars = () => [nc.randomBytes(32), nc.randomBytes(32)];
  const r = await compare(
    () => deriveIdentity(nc.randomBytes(32)),
    () => { for (const d of scalars()) nc.createECDH('prime256v1').setPrivateKey(d); },
    { runs: 15, warmup: 3 },
  );
  rows.push({ name: 'deriveIdentity (aim < 100 ms)', ...r, reference: '2 × createECDH().setPrivateKey' });

  // The two point multiplications alone, without the platform's key import and export.
  const m = await compare(
    () => { for (const d of scalars()) jwkForScalar(scalarForSeed(d)); },
    () => { for (const d of scalars()) nc.createECDH('prime256v1').setPrivateKey(d); },
    { runs: 15, warmup: 3 },
  );
  rows.push({ name: '2 × jwkForScalar (d·G)', ...m, reference: '2 × createECDH().setPrivateKey' });
}

// 5,000 items of about 1 KB of JSON each, sealed and opened one after another.
{
  const COUNT = 5000;
  const key = newVaultKey();
  const items = Array.from({ length: COUNT }, (_, i) => ({
    id: nc.randomUUID(),
    aad: `tessary/item-ad/v1|vault|1|${i}`,
    value: {
      v: 1, type: 'login', title: `Site ${i}`,
      login: { username: `user${i}@example.com`, password: nc.randomBytes(18).toString('base64'), uris: [`https://site${i}.example.com/login`] },
      notes: 'n'.repeat(820),
    },
  }));

  const nodeSeal = (aad, value) => {
    const iv = nc.randomBytes(12);
    const cipher = nc.createCipheriv('aes-256-gcm', key, iv).setAAD(Buffer.from(aad));
    const body = Buffer.concat([cipher.update(JSON.stringify(value)), cipher.final()]);
    return Buffer.concat([iv, body, cipher.getAuthTag()]).toString('base64');
  };
  const nodeOpen = (aad, blob) => {
    const bytes = Buffer.from(blob, 'base64');
    const decipher = nc.createDecipheriv('aes-256-gcm', key, bytes.subarray(0, 12)).setAAD(Buffer.from(aad));
    decipher.setAuthTag(bytes.subarray(bytes.length - 16));
    return JSON.parse(Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]).toString());
  };

  const r1 = await compare(
    async () => { for (const it of items) it.blob = await seal(key, it.aad, it.value); },
    () => { for (const it of items) it.nodeBlob = nodeSeal(it.aad, it.value); },
    { runs: 7, warmup: 1 },
  );
  rows.push({ name: `seal ${COUNT} items of ~${JSON.stringify(items[0].value).length} B`, ...r1, reference: 'aes-256-gcm' });

  const r2 = await compare(
    async () => { for (const it of items) await open(key, it.aad, it.blob); },
    () => { for (const it of items) nodeOpen(it.aad, it.nodeBlob); },
    { runs: 7, warmup: 1 },
  );
  rows.push({ name: `open ${COUNT} items`, ...r2, reference: 'aes-256-gcm' });
}

printTable('Vault cryptography (median of several runs, ms)', rows);
