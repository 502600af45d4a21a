// The notices at the top of the page (the hub not answering, a hub that cannot save, changes
// waiting for the hub) and the bar of staged routes come and go while an operator's pointer is on
// a control: they must never move a control, or a click in flight lands on another one. In every
// view, on a wide and a narrow window, every control lies where it lay before a notice came, while
// it shows and once it has gone; a press aimed before the notice came lands on its control. Each
// view fits the window's width, names break between their words only, and the top bar says so
// when it holds notices it does not show whole.
import { addDeskAndReceivers, browserTest, assert, eventually } from './harness.mjs';

const DESK = '7a0c1e00-0000-4000-8000-0000000000a1';
const ROOM = '7a0c1e00-0000-4000-8000-0000000000b1';
const BOOTH = '7a0c1e00-0000-4000-8000-0000000000b2';
const VIEWS = ['graph', 'canvas', 'list', 'mixer', 'hwmixer', 'record'];
const NOTICES = ['#hubLost', '#saveFailed', '#waitingWrites'];
// What the browser reports of the requests that fail while the hub is stopped or cannot save.
const EXPECTED_ERRORS = [/ERR_|Failed to load resource|WebSocket/];

const CONFIG = {
  version: 1,
  routes: [{ receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [] }],
  layout: { [DESK]: { x: 0, y: 150 }, [ROOM]: { x: 600, y: 20 }, [BOOTH]: { x: 600, y: 300 } },
};

async function studio(s) {
  const hub = await s.startHub({ config: CONFIG });
  const nodes = await s.startNodes(hub);
  await addDeskAndReceivers(nodes, DESK, [[ROOM, 'Control Room'], [BOOTH, 'Booth']]);
  return hub;
}

async function openView(page, view) {
  await page.click(`.tab[data-view="${view}"]`);
  const drawn = {
    graph: `#graphArea .gnode[data-uuid="${BOOTH}"]`,
    canvas: `#cvCards .cv-card[data-uuid="${BOOTH}"]`,
    list: `#receivers .card[data-uuid="${BOOTH}"]`,
    mixer: `#mxStrips .mx-strip[data-uuid="${BOOTH}"]`,
    hwmixer: `#hwmStrips .mx-strip[data-uuid="${BOOTH}"]`,
    record: `#recList .rec-row[data-key="${BOOTH}"]`,
  }[view];
  await page.waitForSelector(drawn);
  if (view === 'canvas') await eventually(async () => assert.ok(await page.$eval('#cvNote', n => n.hidden)));
  // Once the nodes have named their recording folders: the rows say where their files go.
  if (view === 'record') {
    await eventually(async () => assert.ok((await page.$$eval('#recList .rec-where', l => l.map(w => w.textContent)))
      .every(text => text.startsWith('→ /'))));
  }
}

// Every control the page shows, each with where it lies in the window (whole pixels).
function controls(page) {
  return page.evaluate(() => [...document.querySelectorAll(
    'button, input, select, summary, .mx-fader, .mx-hfader, .mx-pan, .hwm-knob, .cv-knob, .cv-card, .gport')]
    .filter(e => e.getClientRects().length > 0)
    .map(e => {
      const b = e.getBoundingClientRect();
      const name = e.id ? '#' + e.id : e.tagName.toLowerCase() + '.' + [...e.classList].join('.');
      return `${name} "${(e.textContent || '').trim().slice(0, 20)}" at ${Math.round(b.left)},${Math.round(b.top)} ` +
        `${Math.round(b.width)}x${Math.round(b.height)}`;
    }));
}

// What of the page reaches past the window's right edge (the outermost such elements), and the
// names and addresses broken inside a word or cut without their whole text in a title.
const NAMES = '.gname, .gmeta, .gbox-title, .card-name, .card-addr, .cv-label, .cv-addr, .cv-machine, .mx-name, .mx-src-name, .hwm-device, .hwm-host, .rec-name';
function layoutFaults(page) {
  return page.evaluate(names => {
    const faults = [];
    const right = e => e.getBoundingClientRect().right;
    if (document.documentElement.scrollWidth > innerWidth) {
      const past = [...document.querySelectorAll('body *')].filter(e => !(e instanceof SVGElement) &&
        e.getClientRects().length > 0 && right(e) > innerWidth + 0.5 && !(right(e.parentElement) > innerWidth + 0.5));
      faults.push(`the page is ${document.documentElement.scrollWidth} px wide in a window of ${innerWidth}: ` +
        past.map(e => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} to ${Math.round(right(e))}`).join(', '));
    }
    for (const name of document.querySelectorAll(names)) {
      if (name.getClientRects().length === 0) continue;
      const walk = document.createTreeWalker(name, NodeFilter.SHOW_TEXT);
      for (let text = walk.nextNode(); text; text = walk.nextNode()) {
        for (const word of text.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(text, word.index);
          range.setEnd(text, word.index + word[0].length);
          const lines = new Set([...range.getClientRects()].map(r => Math.round(r.top)));
          if (lines.size > 1) faults.push(`.${name.className} "${name.textContent}" breaks "${word[0]}" over ${lines.size} lines`);
        }
      }
      if (name.scrollWidth > name.clientWidth + 1 && name.title !== name.textContent) {
        faults.push(`.${name.className} "${name.textContent}" is cut and has no title holding it whole`);
      }
    }
    return faults;
  }, NAMES);
}

// How many notices the top bar holds but does not show whole (as it lies: closed, or opened under
// the pointer), and the sign at its edge that says so ('' while none shows).
async function cutNotices(page) {
  return page.evaluate(() => {
    const room = document.getElementById('notices').getBoundingClientRect();
    const cut = [...document.querySelectorAll('#notices > *')]
      .filter(n => n.getClientRects().length > 0 && n.getBoundingClientRect().bottom > room.bottom + 0.5).length;
    const sign = document.getElementById('noticesMore');
    const shown = sign && sign.getClientRects().length > 0 && getComputedStyle(sign).visibility === 'visible';
    return { cut, sign: shown ? sign.textContent.trim() : '' };
  });
}

async function assertMoreSignTrue(page, when) {
  await eventually(async () => {
    const { cut, sign } = await cutNotices(page);
    if (cut === 0) assert.equal(sign, '', `${when}: no notice is cut, yet the top bar shows "${sign}"`);
    else assert.match(sign, new RegExp(`^\\+${cut} more\\b`), `${when}: ${cut} notice(s) cut, the top bar shows "${sign}"`);
  });
}

async function noticesShown(page) {
  const shown = [];
  for (const notice of NOTICES) if (await page.isVisible(notice)) shown.push(notice);
  return shown;
}

for (const width of [1280, 480]) {
  browserTest(`at ${width} pixels wide, the notices at the top move no control in any view`, async (s) => {
    const hub = await studio(s);
    const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width, height: 860 }) });
    await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
    await eventually(async () => assert.equal(await page.textContent('#counts'), '1 sender(s), 2 receiver(s)'));
    const before = {};
    for (const view of VIEWS) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      before[view] = await controls(page);
      await s.screenshot(page, `notices-${width}-${view}`);
      assert.deepEqual(await layoutFaults(page), [], `${view} at ${width} px`);
    }
    await assertMoreSignTrue(page, 'no notice');
    // The Receiver Mixer's Mute of the room, aimed at before any notice comes.
    await openView(page, 'mixer');
    const mute = `#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-mute`;
    const aim = await page.locator(mute).boundingBox();

    // A hub that cannot save, then stops answering, and a change left waiting for it (names as they are).
    const allow = s.allowConsoleErrors(...EXPECTED_ERRORS);
    const permit = await hub.forbidSaving();
    const refused = await fetch(hub.origin + '/api/label', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ uuid: BOOTH, name: 'Booth' }) });
    assert.equal(refused.status, 500);
    await eventually(async () => assert.ok(await page.isVisible('#saveFailed')));
    await page.mouse.move(1, 1);
    await assertMoreSignTrue(page, 'the hub cannot save');
    const thaw = hub.freeze();
    await eventually(async () => assert.ok(await page.isVisible('#hubLost')));
    await page.evaluate(uuid => { apiWrite('POST', '/api/label', { uuid, name: 'Booth' }); }, BOOTH);
    await eventually(async () => assert.deepEqual(await noticesShown(page), NOTICES));

    // The press aimed before lands on the Mute: it waits for the hub.
    await page.mouse.click(aim.x + aim.width / 2, aim.y + aim.height / 2);
    await eventually(async () => assert.ok(await page.$eval(mute, b => b.classList.contains('press-waiting')),
      'the press did not land on the Mute'));
    await page.mouse.click(aim.x + aim.width / 2, aim.y + aim.height / 2);
    await eventually(async () => assert.ok(!(await page.$eval(mute, b => b.classList.contains('press-waiting')))));

    for (const view of VIEWS) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      assert.deepEqual(await controls(page), before[view], `${view}: a control moved when the notices came`);
      await s.screenshot(page, `notices-${width}-${view}-shown`);
      assert.deepEqual(await layoutFaults(page), [], `${view} at ${width} px, the notices shown`);
    }
    await assertMoreSignTrue(page, 'three notices');

    // Notices that hold more than their room shows open over the page while the pointer is on them.
    const room = await page.locator('#notices').boundingBox();
    await page.mouse.move(room.x + room.width / 2, room.y + room.height / 2);
    await s.screenshot(page, `notices-${width}-opened`);
    await assertMoreSignTrue(page, 'the notices opened');

    // The notices go: nothing moves either.
    thaw();
    permit();
    await eventually(async () => assert.deepEqual(await noticesShown(page), []));
    for (const view of VIEWS) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      assert.deepEqual(await controls(page), before[view], `${view}: a control moved when the notices went`);
    }
    await assertMoreSignTrue(page, 'the notices gone');
    allow();
  });

  browserTest(`at ${width} pixels wide, the bar of staged routes moves no control as it comes and goes`, async (s) => {
    const hub = await studio(s);
    const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width, height: 860 }) });
    const views = ['graph', 'canvas'];
    const before = {};
    for (const view of views) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      before[view] = await controls(page);
    }
    await openView(page, 'graph');
    await page.click(`#graphArea .gnode:not(.chan)[data-uuid="${ROOM}"] .gclear`);
    await eventually(async () => assert.ok(await page.isVisible('#view-graph .save-bar')));
    for (const view of views) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      assert.deepEqual(await controls(page), before[view], `${view}: a control moved when the save bar came`);
      await s.screenshot(page, `notices-${width}-${view}-staged`);
      assert.deepEqual(await layoutFaults(page), [], `${view} at ${width} px, the save bar shown`);
    }
    await page.click('#view-canvas .save-bar button[data-act="discard"]');
    await eventually(async () => assert.ok(await page.isHidden('#view-canvas .save-bar')));
    for (const view of views) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      assert.deepEqual(await controls(page), before[view], `${view}: a control moved when the save bar went`);
    }
  });
}
