// The page helpers and site-icon squares in the real page, and the page server's policy.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { PNG, POLICY, ROOT, completedPolicy, scriptHashes, setup } from './harness.js';

const run = setup();

async function ready(t) {
  await t.goto();
  await t.page.getByRole('button', { name: 'Sign in with Elvane' }).waitFor();
}

test('the served policy is the shell\'s, completed by the 16 sorted script hashes; inline scripts are refused', async () => {
  const source = readFileSync(new URL('shell/config/context.hpp', ROOT), 'utf8');
  const literal = /kContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/.exec(source)[1];
  const shell = [...literal.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
  assert.equal(POLICY, shell);

  const hashes = scriptHashes();
  assert.equal(hashes.length, 16);
  assert.deepEqual([...hashes].sort(), hashes);
  for (const hash of hashes) assert.match(hash, /^'sha256-[A-Za-z0-9+/]{43}='$/);

  const { origin } = run.pages();
  const cases = [
    ['/src/vault/vault.html', 200, 'text/html'],
    ['/host.js', 200, 'text/javascript'],
    ['/src/ui/elvane.css', 200, 'text/css'],
    ['/icons/mark.svg', 200, 'image/svg+xml'],
    ['/icons/icon-48.png', 200, 'image/png'],
    ['/', 404],
    ['/src/vault', 404],
    ['/e2e/harness.js', 404],
    ['/src/lib/../../host.js', 200, 'text/javascript'],
  ];
  for (const [path, status, type] of cases) {
    const response = await fetch(origin + path);
    assert.equal(response.status, status, path);
    if (type) assert.equal(response.headers.get('content-type'), type, path);
    const policy = response.headers.get('content-security-policy');
    assert.equal(policy, type === 'text/html' ? completedPolicy() : null, path);
  }
  assert.ok(completedPolicy().includes(`script-src 'self' ${hashes.join(' ')};`));

  await run({}, async (t) => {
    await ready(t);
    const ran = await t.page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = true;';
      document.body.append(script);
      // The refusal is reported as an event of its own, once the script has been refused.
      while (window.__violations.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
      const seen = window.__violations.splice(0);
      return { inline: window.__inline === true, seen };
    });
    assert.equal(ran.inline, false);
    assert.match(ran.seen.join(), /script-src/);
    // The refusal this test caused is the one expected.
    assert.equal(t.problems.splice(0).length, 1);
  });
});

test('h builds elements and texts, never markup; icons are drawn node by node', async () => {
  await run({}, async (t) => {
    await ready(t);
    const out = await t.page.evaluate(async () => {
      const { h, icon, ICONS } = await import('/src/ui/dom.js');
      let clicks = 0;
      const element = h('div', {
        class: 'a b', title: 0, hidden: true, skip: false, none: null, gone: undefined, empty: '',
        dataset: { site: 'x.example', n: 2 }, onclick: () => { clicks += 1; },
      }, ['one', h('b', null, 'two'), 0], null, false, undefined, 0, '<img src=x onerror=alert(1)>');
      element.click();
      const refused = [];
      for (const value of ['alert(1)', true, 1, {}]) {
        try {
          h('button', { onclick: value });
          refused.push(false);
        } catch (error) {
          refused.push(error instanceof TypeError);
        }
      }
      const skipped = h('button', { onclick: null, onkeydown: false }).outerHTML;
      const drawn = Object.keys(ICONS).map((name) => {
        const svg = icon(name).firstChild;
        return {
          name,
          shapes: svg.childElementCount,
          svgOnly: [...svg.querySelectorAll('*')].every((n) => n.namespaceURI === 'http://www.w3.org/2000/svg'),
          hidden: svg.getAttribute('aria-hidden'),
          stroke: svg.getAttribute('stroke-width'),
        };
      });
      const blank = ['unknown', 'constructor', '__proto__', 'toString'].map((name) => icon(name).firstChild.childElementCount);
      return {
        html: element.outerHTML, text: element.textContent, kids: element.childNodes.length, clicks,
        refused, skipped, drawn, blank,
      };
    });
    assert.equal(out.html, '<div class="a b" title="0" hidden="" empty="" data-site="x.example" data-n="2">one<b>two</b>00&lt;img src=x onerror=alert(1)&gt;</div>');
    assert.equal(out.kids, 5);
    assert.equal(out.clicks, 1);
    assert.deepEqual(out.refused, [true, true, true, true]);
    assert.equal(out.skipped, '<button></button>');
    assert.deepEqual(out.drawn.map((d) => d.name).sort(), [
      'card', 'copy', 'devices', 'dice', 'eye', 'eyeOff', 'gear', 'globe', 'import', 'key', 'lock', 'note',
      'person', 'plus', 'qr', 'star', 'trash', 'users']);
    for (const d of out.drawn) assert.deepEqual([d.shapes > 0, d.svgOnly, d.hidden, d.stroke], [true, true, 'true', '1.8'], d.name);
    assert.deepEqual(out.blank, [0, 0, 0, 0]);
  });
});

test('rpc: replies, refusals with their code, message and details', async () => {
  await run({}, async (t) => {
    await ready(t);
    const out = await t.page.evaluate(async () => {
      const { rpc } = await import('/src/ui/dom.js');
      const settle = (p) => p.then((reply) => ({ reply }), (e) => ({ code: e.code, message: e.message, details: e.details }));
      window.__messages.fake('fake-empty', undefined);
      window.__messages.fake('fake-conflict', { error: 'conflict', message: '', details: { revision: 7 } });
      return Promise.all([
        settle(rpc({ type: 'no-such-type' })),
        settle(rpc({ type: 'set-server', server: 'ftp://vault.example' })),
        settle(rpc({ type: 'fake-conflict' })),
        settle(rpc({ type: 'status' })),
      ]);
    });
    assert.deepEqual(out[0], { code: 'unknown', message: "That didn't work.", details: undefined });
    assert.equal(out[1].code, 'bad-server');
    assert.match(out[1].message, /^Enter the server's address/);
    assert.deepEqual(out[2], { code: 'conflict', message: "That didn't work.", details: { revision: 7 } });
    assert.equal(out[3].reply.platform, 'desktop');
  });
});

test('toasts: one at a time, each 1800 ms from its own start; the countdown ring', async () => {
  await run({ clock: true }, async (t) => {
    await ready(t);
    const { page } = t;
    const toasts = () => page.locator('.toast').allTextContents();
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.evaluate(async () => (await import('/src/ui/dom.js')).toast('one'));
    await page.clock.runFor(1000);
    await page.evaluate(async () => (await import('/src/ui/dom.js')).toast('two'));
    assert.deepEqual(await toasts(), ['two']);
    assert.equal(await page.locator('.toast').getAttribute('role'), 'status');
    await page.clock.runFor(1000);
    assert.deepEqual(await toasts(), ['two']);
    await page.clock.runFor(800);
    assert.deepEqual(await toasts(), []);

    const rings = await page.evaluate(async () => {
      const { countdownRing } = await import('/src/ui/dom.js');
      return [[5, 30], [6, 30], [30, 30]].map(([remaining, period]) => {
        const [track, arc] = countdownRing(remaining, period).children;
        return { track: track.style.stroke, arc: arc.style.stroke, dash: arc.getAttribute('stroke-dasharray'), turn: arc.getAttribute('transform') };
      });
    });
    assert.deepEqual(rings.map((r) => r.arc), ['var(--danger)', 'var(--text)', 'var(--text)']);
    assert.equal(rings[0].track, 'var(--bg-inset)');
    assert.equal(rings[2].turn, 'rotate(-90 12 12)');
    assert.equal(Number(rings[2].dash.split(' ')[0]).toFixed(3), (2 * Math.PI * 9).toFixed(3));
    assert.equal(rings[2].dash.split(' ')[1], '999');
  });
});

test('initial takes the first character, by code point', async () => {
  await run({}, async (t) => {
    await ready(t);
    const cases = [['  ann', 'A'], ['', '?'], ['   ', '?'], [null, '?'], ['éclair', 'É'], ['😀 smile', '😀'], ['7 eleven', '7']];
    const out = await t.page.evaluate(async (inputs) => {
      const { initial } = await import('/src/ui/dom.js');
      return inputs.map((text) => initial(text ?? undefined));
    }, cases.map(([text]) => text));
    assert.deepEqual(out, cases.map(([, letter]) => letter));
  });
});

test('readQr: one-time-code addresses first, the empty text without a detector, data addresses read in place', async () => {
  await run({}, async (t) => {
    await ready(t);
    const out = await t.page.evaluate(async (png) => {
      const { readQr } = await import('/src/ui/dom.js');
      const without = await readQr(png);
      let codes = [];
      const given = [];
      window.BarcodeDetector = class {
        constructor(options) { given.push(options.formats.join()); }
        async detect(source) {
          given.push(source instanceof Blob ? `blob ${source.type} ${source.size}` : typeof source);
          return codes.map((rawValue) => ({ rawValue, format: 'qr_code' }));
        }
      };
      const read = async (list, source = new Blob(['x'], { type: 'image/png' })) => {
        codes = list;
        return readQr(source);
      };
      const results = [
        await read(['hello', 'otpauth-migration://offline?data=abc']),
        await read(['https://example.com', 'apple-otpauth://totp/A?secret=JBSWY3DP']),
        await read(['OTPAUTH://totp/B?secret=JBSWY3DP', 'otpauth://totp/C?secret=JBSWY3DP']),
        await read(['first', 'second']),
        await read([]),
        await read(['otpauth://totp/D?secret=JBSWY3DP'], png),
      ];
      let refused = '';
      try {
        await read(['x'], 'https://qr.example/code.png');
      } catch (error) {
        refused = error.message;
      }
      return { without, results, given, refused };
    }, PNG);
    assert.equal(out.without, '');
    assert.deepEqual(out.results, [
      'otpauth-migration://offline?data=abc', 'apple-otpauth://totp/A?secret=JBSWY3DP',
      'OTPAUTH://totp/B?secret=JBSWY3DP', 'first', '', 'otpauth://totp/D?secret=JBSWY3DP']);
    assert.equal(out.given[0], 'qr_code');
    assert.ok(out.given.includes(`blob image/png ${readFileSync(new URL('page/icons/icon-16.png', ROOT)).length}`));
    assert.notEqual(out.refused, '');
    assert.deepEqual(t.offsite, []);
  });
});

const sites = (n) => Array.from({ length: n }, (_, i) => ({
  type: 'login', title: `Site ${i}`, login: { urls: [`https://www.site${i}.com/login`], passkeys: [] },
}));

test('site icons: 120 sites still being fetched are asked for 4 times, after 3, 6 and 9 seconds', async () => {
  await run({ clock: true }, async (t) => {
    await ready(t);
    const { page } = t;
    await page.clock.pauseAt(Date.now() + 60_000);
    const asked = async () => (await t.sent('site-icons')).map((m) => m.domains.length);
    await page.evaluate(async (items) => {
      window.__messages.fake('site-icons', (m) => ({ icons: {}, missing: m.domains }));
      const { loadSiteIcons } = await import('/src/ui/site-icons.js');
      window.__done = false;
      loadSiteIcons(items).then(() => { window.__done = true; });
    }, sites(120));
    assert.deepEqual(await asked(), [120]);
    for (const [wait, count] of [[3000, 2], [6000, 3], [9000, 4]]) {
      await page.clock.runFor(wait - 1);
      assert.equal((await asked()).length, count - 1);
      await page.clock.runFor(1);
      assert.equal((await asked()).length, count);
    }
    await page.clock.runFor(60_000);
    assert.deepEqual(await asked(), [120, 120, 120, 120]);
    assert.equal(await page.evaluate(() => window.__done), true);
  });
});

test('site icons: nothing missing ends at once, a site without an icon is not asked again, a broken picture gives the letter back', async () => {
  await run({}, async (t) => {
    await ready(t);
    const out = await t.page.evaluate(async ({ items, png }) => {
      window.__messages.fake('site-icons', (m) => ({
        icons: Object.fromEntries(m.domains.map((d) => [d, d === 'site0.com' ? png : null])), missing: [],
      }));
      const { loadSiteIcons, itemAvatar, known, clearSiteIcons } = await import('/src/ui/site-icons.js');
      const squares = items.map((item) => document.body.appendChild(itemAvatar(item, item.title)));
      await loadSiteIcons(items);
      await loadSiteIcons(items);
      const pictured = squares.map((s) => (s.querySelector('img') ? 'img' : s.textContent));
      known.set('broken.example', 'data:image/png;base64,AAAA');
      const broken = document.body.appendChild(itemAvatar({ type: 'login', login: { urls: ['broken.example'] } }, 'broken'));
      // Until the picture has failed to load and given its place back to the letter.
      while (broken.querySelector('img') !== null) await new Promise((resolve) => setTimeout(resolve, 20));
      const brokenState = [broken.textContent, broken.className, broken.querySelector('img') === null];
      const card = itemAvatar({ type: 'card', card: {} }, 'visa');
      clearSiteIcons();
      return {
        requests: window.__messages.log.filter((m) => m.type === 'site-icons').length,
        pictured, brokenState, card: [card.textContent, card.dataset.site === undefined],
        cleared: squares.map((s) => (s.querySelector('img') ? 'img' : s.textContent)),
      };
    }, { items: sites(3), png: PNG });
    assert.equal(out.requests, 1);
    assert.deepEqual(out.pictured, ['img', 'S', 'S']);
    assert.deepEqual(out.brokenState, ['B', 'avatar', true]);
    assert.deepEqual(out.card, ['V', true]);
    assert.deepEqual(out.cleared, ['S', 'S', 'S']);
  });
});
