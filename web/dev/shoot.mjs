// Screenshots of a running page at phone and desktop widths, for looking at
// the design: node dev/shoot.mjs URL OUTDIR [dark]
import { launch, PHONE, DESKTOP } from '../e2e/browser.mjs';

const [url, out, scheme] = process.argv.slice(2);
const browser = await launch();
for (const [name, opts] of [['phone', PHONE], ['desktop', DESKTOP]]) {
  const ctx = await browser.newContext({ ...opts, colorScheme: scheme === 'dark' ? 'dark' : 'light' });
  const page = await ctx.newPage();
  page.on('console', (m) => m.type() === 'error' && console.error('console:', m.text()));
  for (const tab of ['rooms', 'library', 'radio', 'settings']) {
    await page.goto(`${url}#/${tab}`);
    await page.waitForTimeout(600);
    await page.screenshot({ path: `${out}/${name}-${tab}.png` });
  }
  if (name === 'phone') {
    await page.goto(`${url}#/rooms`);
    await page.getByRole('button', { name: /Now playing in/ }).click();
    await page.waitForTimeout(400);
    await page.screenshot({ path: `${out}/${name}-nowplaying.png` });
  }
  await ctx.close();
}
await browser.close();
