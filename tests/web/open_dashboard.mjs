// Loads a dashboard from another machine's point of view: Debian's chromium, driven by
// playwright-core, opens URL and waits until the page shows the hub's own sender and receiver.
// Exit 0 when it does; 1 with the reason otherwise. tests/system/main_command_over_a_link.sh runs
// it in a second network namespace.
//
//   node tests/web/open_dashboard.mjs URL [SCREENSHOT.png]
import { chromium } from 'playwright-core';

const [url, screenshot] = process.argv.slice(2);
if (!url) {
  console.error('usage: node tests/web/open_dashboard.mjs URL [SCREENSHOT.png]');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
let status = 1;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  await page.goto(url, { timeout: 60000 });
  const title = await page.title();
  await page.click('.tab[data-view="list"]');
  await page.waitForSelector('#senders .card-name', { timeout: 60000 });
  await page.waitForSelector('#receivers .card-name', { timeout: 60000 });
  const senders = await page.$$eval('#senders .card-name', cards => cards.map(c => c.textContent));
  const receivers = await page.$$eval('#receivers .card-name', cards => cards.map(c => c.textContent));
  if (screenshot) await page.screenshot({ path: screenshot });
  console.log(`loaded ${url}: "${title}", senders ${JSON.stringify(senders)}, receivers ${JSON.stringify(receivers)}`);
  if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
  status = title.includes('Kestrune') && errors.length === 0 ? 0 : 1;
} catch (e) {
  console.log(`could not load ${url}: ${e.message}`);
} finally {
  await browser.close();
}
process.exit(status);
