import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import {
  MULTI_PART_SUFFIXES, SHARED_HOSTING_SUFFIXES, registrableDomain, parseSaved, exactHost,
} from '../page/src/lib/domains.js';

const PSL = '/usr/share/publicsuffix/public_suffix_list.dat';

test('the suffix set holds 217 lower-case entries of two or three labels', () => {
  assert.equal(MULTI_PART_SUFFIXES.size, 217);
  for (const suffix of MULTI_PART_SUFFIXES) assert.match(suffix, /^[a-z0-9-]+(\.[a-z0-9-]+){1,2}$/, suffix);
});

test('the shared-hosting suffixes come from the private section of the public suffix list', { skip: !existsSync(PSL) && `${PSL} is absent` }, () => {
  const text = readFileSync(PSL, 'utf8');
  const start = text.indexOf('===BEGIN PRIVATE DOMAINS===');
  const end = text.indexOf('===END PRIVATE DOMAINS===');
  assert.ok(start > 0 && end > start);
  const rules = new Set(text.slice(start, end).split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('//')));

  assert.equal(new Set(SHARED_HOSTING_SUFFIXES).size, 31);
  for (const suffix of SHARED_HOSTING_SUFFIXES) {
    assert.ok(rules.has(suffix), `${suffix} is a private-section rule`);
    assert.ok(MULTI_PART_SUFFIXES.has(suffix));
  }
  const threeLabel = SHARED_HOSTING_SUFFIXES.filter((s) => s.split('.').length === 3);
  assert.equal(threeLabel.length, 2);
  const tailListed = threeLabel.map((s) => MULTI_PART_SUFFIXES.has(s.split('.').slice(1).join('.')));
  assert.deepEqual(tailListed.sort(), [false, true]);
});

test('registrableDomain names the site of a host', () => {
  const table = [
    ['example.com', 'example.com'],
    ['WWW.Example.COM.', 'example.com'],
    ['a.b.example.com', 'example.com'],
    ['a.b.co.uk', 'b.co.uk'],
    ['Shop.Example.CO.UK.', 'example.co.uk'],
    ['co.uk', 'co.uk'],
    ['a.b.c.d.e.co.uk', 'e.co.uk'],
    ['alice.github.io', 'alice.github.io'],
    ['docs.alice.github.io', 'alice.github.io'],
    ['github.io', 'github.io'],
    // three-label shared-hosting suffixes: one under a listed two-label one, one not
    ['x.eu.pythonanywhere.com', 'x.eu.pythonanywhere.com'],
    ['y.x.eu.pythonanywhere.com', 'x.eu.pythonanywhere.com'],
    ['eu.pythonanywhere.com', 'eu.pythonanywhere.com'],
    ['bucket.s3.amazonaws.com', 'bucket.s3.amazonaws.com'],
    ['s3.amazonaws.com', 'amazonaws.com'],
    ['printer.home.local', 'home.local'],
    ['192.168.1.10', '192.168.1.10'],
    ['999.1.1.1', '999.1.1.1'],
    ['1.2.3.4.5', '4.5'],
    ['::1', '::1'],
    ['[2001:db8::1]', '[2001:db8::1]'],
    ['localhost', 'localhost'],
    ['Intranet.', 'intranet'],
    ['', ''],
    [undefined, ''],
  ];
  for (const [host, site] of table) assert.equal(registrableDomain(host), site, String(host));
});

test('parseSaved reads saved addresses, assuming https without a scheme', () => {
  const table = [
    ['example.com/login', 'https://example.com/login'],
    ['  Example.COM  ', 'https://example.com/'],
    ['HTTP://Example.COM:80/x?q=1', 'http://example.com/x?q=1'],
    ['localhost:8080', 'https://localhost:8080/'],
    ['bücher.de', 'https://xn--bcher-kva.de/'],
    ['ftp://files.example.org/a', 'ftp://files.example.org/a'],
    ['android+app.x-1://com.example', 'android+app.x-1://com.example'],
    ['', null],
    ['   ', null],
    [undefined, null],
    ['http://exa mple.com', null],
    ['https://', null],
  ];
  for (const [value, href] of table) assert.equal(parseSaved(value)?.href ?? null, href, String(value));
});

test('exactHost marks IP addresses, single labels and .local hosts', () => {
  const table = [
    ['localhost', true], ['intranet:8443', true], ['nas.local', true], ['printer.office.local', true],
    ['192.168.0.1', true], ['[::1]', true], ['http://[2001:db8::1]:8080/', true],
    ['example.com', false], ['a.b.example.co.uk', false], ['local.example.com', false],
  ];
  for (const [value, whole] of table) assert.equal(exactHost(parseSaved(value)), whole, value);
});
