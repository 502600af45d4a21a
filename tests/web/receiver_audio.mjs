// What a dashboard says about one receiver's audio, from another machine's point of view: Debian's
// chromium, driven by playwright-core, opens URL on Simple Connections and waits (60 s at most)
// until the receiver named RECEIVER_UUID shows what EXPECT says:
//   silent   its status dot is yellow and it says "no audio arriving from SENDER_NAME"
//   playing  its status dot is green and it says nothing of missing audio
// Exit 0 when it does; 1 with what the page showed otherwise. tests/system/firewall.sh runs it.
//
//   node tests/web/receiver_audio.mjs URL RECEIVER_UUID EXPECT SENDER_NAME [SCREENSHOT.png]
import { chromium } from 'playwright-core';

const [url, receiver, expect, senderName, screenshot] = process.argv.slice(2);
if (!url || !receiver || !['silent', 'playing'].includes(expect) || !senderName) {
  console.error('usage: node tests/web/receiver_audio.mjs URL RECEIVER_UUID silent|playing SENDER_NAME [SCREENSHOT.png]');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
let status = 1;
let page = null;
const node = `#graphReceivers .gnode.receiver[data-uuid="${receiver}"]`;
const shown = () => page.$eval(node, n => ({
  dot: n.querySelector('.dot').className,
  note: (n.querySelector('.gnoaudio') || {}).textContent || '',
})).catch(() => ({ dot: '(no receiver)', note: '' }));
try {
  page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  await page.goto(url, { timeout: 60000 });
  await page.waitForFunction(({ node, expect, senderName }) => {
    const n = document.querySelector(node);
    if (!n) return false;
    const dot = n.querySelector('.dot');
    const note = n.querySelector('.gnoaudio');
    if (expect === 'silent') {
      return dot.classList.contains('yellow') && note !== null && note.textContent === '⚠ no audio arriving from ' + senderName;
    }
    return dot.classList.contains('green') && note === null;
  }, { node, expect, senderName }, { timeout: 60000, polling: 200 });
  if (screenshot) await page.screenshot({ path: screenshot });
  const seen = await shown();
  console.log(`${url}: receiver ${receiver}: dot "${seen.dot}", note "${seen.note}"`);
  if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
  status = errors.length === 0 ? 0 : 1;
} catch (e) {
  const seen = page ? await shown() : { dot: '', note: '' };
  console.log(`${url}: receiver ${receiver} is not ${expect}: dot "${seen.dot}", note "${seen.note}" (${e.message})`);
  if (page && screenshot) await page.screenshot({ path: screenshot }).catch(() => {});
} finally {
  await browser.close();
}
process.exit(status);
