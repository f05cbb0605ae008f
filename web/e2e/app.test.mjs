// End to end: two real velmora nodes on loopback and two browser pages, one
// phone-sized, one desktop-sized, as two people in the house would use them.
//   VELMORA_BIN=path/to/velmora node --test e2e/
// Screenshots go to VELMORA_E2E_ARTIFACTS (default ../build/e2e-artifacts).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { DESKTOP, PHONE, launch } from './browser.mjs';
import { makeMedia, scratch, startNode, stopNode, waitFor } from './nodes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.VELMORA_BIN || resolve(here, '../../build/release/cmd/velmora/velmora');
const artifacts = process.env.VELMORA_E2E_ARTIFACTS || resolve(here, '../../build/e2e-artifacts');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let a, b, browser, phone, desk;
const consoleErrors = [];

async function json(url, init) {
  const r = await fetch(url, init);
  assert.ok(r.ok, `${url}: ${r.status}`);
  return r.status === 204 ? undefined : r.json();
}
const cluster = () => json(`${a.url}/api/cluster`);
const nodeNamed = async (name) => (await cluster()).nodes.find((n) => n.name === name);

function watch(page, label) {
  page.on('pageerror', (e) => consoleErrors.push(`${label}: ${e.message}`));
  page.on('console', (m) => {
    // A refused request is the node's answer, shown to the user as a
    // message; the browser logs it as an error of its own, which is not one
    // of the page's.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) consoleErrors.push(`${label}: ${m.text()}`);
  });
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const root = scratch();
  const media = makeMedia(root);
  a = await startNode({ binary, root, name: 'Kitchen', media });
  b = await startNode({ binary, root, name: 'Attic', media, join: `127.0.0.1:${a.ports.gossip}` });
  await waitFor(async () => {
    const s = await cluster();
    return s.nodes.filter((n) => n.alive).length === 2 && s.groups.length === 2;
  }, 30000, 'both nodes alive in the cluster', a);
  // The library is indexed in the background.
  await waitFor(async () => (await json(`${a.url}/api/media`)).length === 2, 30000, 'the library listing both tracks', a);
  browser = await launch();
  phone = await (await browser.newContext({ ...PHONE, colorScheme: 'light' })).newPage();
  desk = await (await browser.newContext({ ...DESKTOP, colorScheme: 'dark' })).newPage();
  watch(phone, 'phone');
  watch(desk, 'desktop');
});

after(async () => {
  await browser?.close();
  await Promise.all([stopNode(a), stopNode(b)]);
});

// When the page marked its first rooms as shown, in ms from navigation.
async function roomsVisibleMs(page) {
  await page.waitForFunction(() => performance.getEntriesByName('velmora:rooms').length > 0);
  return page.evaluate(() => performance.getEntriesByName('velmora:rooms')[0].startTime);
}

test('first paint: the rooms of both nodes appear, measured from navigation', async () => {
  await phone.goto(`${a.url}/#/rooms`);
  await phone.locator('[data-room="Kitchen"]').first().waitFor();
  await phone.locator('[data-room="Attic"]').first().waitFor();
  const ms = await roomsVisibleMs(phone);
  const fcp = await phone.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1);
  // Figures, not assertions: the test command prints them for the record.
  // The first load is a browser's first page (cold); the warm figure is the
  // median of five loads into fresh pages of the running browser.
  console.log(`web_rooms_visible_ms ${Math.round(ms)} ms`);
  console.log(`web_first_contentful_paint_ms ${Math.round(fcp)} ms`);
  const warm = [];
  for (let i = 0; i < 5; i++) {
    const ctx = await browser.newContext({ ...PHONE });
    const page = await ctx.newPage();
    await page.goto(`${a.url}/#/rooms`);
    warm.push(await roomsVisibleMs(page));
    await ctx.close();
  }
  console.log(`web_rooms_visible_warm_median_ms ${Math.round(warm.sort((x, y) => x - y)[2])} ms`);
  await desk.goto(`${b.url}/#/rooms`);
  await desk.locator('[data-room="Kitchen"]').first().waitFor();
  await desk.locator('[data-room="Attic"]').first().waitFor();
  await phone.locator('.conn[data-conn="open"]').waitFor();
});

test('play a file from the library; the other page sees it playing over the WebSocket', async () => {
  await phone.goto(`${a.url}/#/library`);
  await phone.getByRole('button', { name: 'Open folder Test Album' }).click();
  const kitchen = await nodeNamed('Kitchen');
  // The first play can meet a clock that is not synced yet; the page says so
  // and the person tries again, as this does.
  const playing = async () => (await cluster()).groups.find((x) => x.id === kitchen.id).playback.state === 'playing';
  await waitFor(async () => {
    await phone.getByRole('button', { name: 'Play Calm Tone' }).click();
    return waitFor(playing, 5000, 'the play taking effect', a).then(() => true, () => false);
  }, 60000, 'the Kitchen group playing', a);
  // The desktop page is served by the Attic's node, so it shows the Attic's
  // group until the person picks the Kitchen's.
  await desk.locator('.side-np').getByRole('combobox', { name: 'Group' }).selectOption(kitchen.id);
  await desk.locator('.side-np .np-title', { hasText: 'Calm Tone' }).waitFor({ timeout: 30000 });
  await desk.locator('.side-np').getByRole('button', { name: 'Pause', exact: true }).waitFor({ timeout: 30000 });
});

test("a room's volume set on the page reaches the cluster", async () => {
  await phone.goto(`${a.url}/#/rooms`);
  await phone.getByLabel('Volume of Attic').first().fill('25');
  // The page sends it through the Kitchen's node to the Attic's, which
  // spreads it by gossip.
  await waitFor(async () => Math.abs((await nodeNamed('Attic')).volume - 0.25) < 0.005, 30000, 'Attic at 25 %', a);
  // The slider keeps the value through the pushes that follow.
  assert.equal(await phone.getByLabel('Volume of Attic').first().inputValue(), '25');
});

test('search finds a track as you type', async () => {
  await phone.goto(`${a.url}/#/library`);
  await phone.getByRole('searchbox', { name: 'Search the library' }).fill('second');
  await phone.getByRole('button', { name: 'Play Second Tone' }).waitFor({ timeout: 30000 });
  await phone.getByText('1 found').waitFor();
});

test('add a radio station; it reaches the cluster and the other page', async () => {
  await phone.goto(`${a.url}/#/radio`);
  await phone.getByRole('button', { name: 'Add station' }).click();
  await phone.getByLabel('Name', { exact: true }).fill('Test FM');
  // A user and password written into the address are never shown either.
  await phone.getByLabel('Stream address', { exact: true }).fill('http://listener:pw-in-url@127.0.0.1:9/stream');
  await phone.getByRole('combobox', { name: 'Sign-in' }).selectOption('bearer');
  await phone.getByLabel('Token', { exact: true }).fill('s3cret-token');
  await phone.getByRole('button', { name: 'Save' }).click();
  await waitFor(async () => ((await cluster()).streamPresets ?? []).some((p) => p.name === 'Test FM' && p.hasAuth), 30000, 'the preset in the cluster', a);
  await desk.goto(`${b.url}/#/radio`);
  await desk.getByRole('button', { name: 'Play Test FM' }).waitFor({ timeout: 30000 });
  const shown = await desk.content();
  assert.ok(!shown.includes('s3cret-token'), 'the token is never shown back');
  assert.ok(!shown.includes('pw-in-url'), 'the password in the address is never shown back');
  await desk.getByText('http://127.0.0.1:9/stream').waitFor();
});

test('make one room follow the other', async () => {
  await phone.goto(`${a.url}/#/rooms`);
  const kitchen = await nodeNamed('Kitchen');
  await phone.locator('[data-room="Attic"] select').first().selectOption(kitchen.id);
  await waitFor(async () => (await nodeNamed('Attic')).following === kitchen.id, 30000, 'Attic following Kitchen', a);
  await waitFor(async () => (await cluster()).groups.find((g) => g.id === kitchen.id).members.length === 2, 30000, 'a group of two', a);
  // Both rooms now show in one card on the other page.
  await desk.goto(`${b.url}/#/rooms`);
  const card = desk.locator('section.card', { has: desk.locator('[data-room="Kitchen"]') });
  await card.locator('[data-room="Attic"]').waitFor({ timeout: 30000 });
});

test('no serious accessibility violations; screenshots at phone and desktop widths', async () => {
  for (const [label, page, url] of [
    ['phone', phone, a.url],
    ['desktop', desk, b.url],
  ]) {
    for (const tab of ['rooms', 'library', 'radio', 'settings']) {
      await page.goto(`${url}/#/${tab}`);
      await page.locator('.view-title').waitFor();
      // Nothing still loading: the picture shows the view as it settles.
      await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
      await page.screenshot({ path: join(artifacts, `${label}-${tab}.png`) });
      await page.addScriptTag({ content: axeSource });
      const result = await page.evaluate(() =>
        window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa'] } }),
      );
      const bad = result.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${label}/${tab}: ${v.id} (${v.nodes.length}) ${v.nodes[0]?.target}`);
      assert.deepEqual(bad, []);
    }
  }
  await phone.goto(`${a.url}/#/rooms`);
  await phone.getByRole('button', { name: /^Now playing in/ }).click();
  await phone.getByRole('dialog', { name: 'Now playing' }).waitFor();
  await phone.screenshot({ path: join(artifacts, 'phone-nowplaying.png') });
  console.log(`web_screenshots ${artifacts}`);
});

test('no errors in the pages’ consoles', () => {
  assert.deepEqual(consoleErrors, []);
});
