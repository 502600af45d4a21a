// The Node Router in the sizes an operator's screen has (1440×900 and 1280×720) with two senders (2
// and 8 channels) and two receivers: the page does not scroll, and a card whose channels are
// shown pushes the cards below it down (they return when it closes) instead of growing over them.
// Pictures: build/artifacts/router-8ch-expanded-<size>.png.
import { browserTest, assert, eventually } from './harness.mjs';

const DESK = '7c0e0000-0000-4000-8000-0000000000a1';
const STAGE = '7c0e0000-0000-4000-8000-0000000000a2';
const ROOM = '7c0e0000-0000-4000-8000-0000000000b1';
const BOOTH = '7c0e0000-0000-4000-8000-0000000000b2';
const SIZES = [[1440, 900], [1280, 720]];

async function studio(s) {
  const routes = [{ receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [] },
    { receiver_uuid: BOOTH, primary_sender_uuid: STAGE, fallback_sender_uuids: [] }];
  // The 8-channel sender stands above the 2-channel one in the senders' column.
  const layout = { [STAGE]: { x: 40, y: 40 }, [DESK]: { x: 40, y: 260 }, [ROOM]: { x: 420, y: 40 }, [BOOTH]: { x: 420, y: 260 } };
  const hub = await s.startHub({ config: { version: 1, routes, layout } });
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskpc', channels: 2, levels: [0.5, 0.4],
    channels_detail: [{ index: 0, label: 'L', level: 0.5 }, { index: 1, label: 'R', level: 0.4 }] });
  await nodes.add({ role: 'sender', uuid: STAGE, name: 'Stage Box', hostname: 'stagebox', channels: 8, levels: [0.3, 0.3],
    channels_detail: Array.from({ length: 8 }, (_, i) => ({ index: i, label: 'In ' + (i + 1), level: 0.1 * (i + 1) })) });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4] });
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', hostname: 'boothbox', levels: [0.2, 0.2] });
  return hub;
}

async function nodeRouter(s, hub, [width, height]) {
  const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width, height }) });
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => {
    assert.equal(await page.$$eval('#cvCards .cv-card', l => l.length), 4);
    assert.ok(await page.$eval('#cvNote', n => n.hidden));
  });
  return page;
}

// The page's scroll beyond the window and the canvas's bottom edge, in pixels.
function overflow(page) {
  return page.evaluate(() => ({
    scroll: document.documentElement.scrollHeight - window.innerHeight,
    canvasBottom: document.getElementById('cvWrap').getBoundingClientRect().bottom - window.innerHeight,
  }));
}

browserTest('Node Router: the page fits the window at 1440×900 and 1280×720, with the help shown or not', async (s) => {
  const hub = await studio(s);
  for (const size of SIZES) {
    const page = await nodeRouter(s, hub, size);
    for (const help of [false, true]) {
      if (help) await page.click('#cvHelpBtn');
      await eventually(async () => {
        const o = await overflow(page);
        assert.ok(o.scroll <= 0 && o.canvasBottom <= 0,
          `${size.join('×')}${help ? ' with the help' : ''}: the page scrolls ${o.scroll} px, the canvas ends ${o.canvasBottom} px below the window`);
      });
    }
    const wrap = await page.locator('#cvWrap').boundingBox();
    assert.ok(wrap.height >= 0.45 * size[1], `${size.join('×')}: the canvas is only ${wrap.height} px high`);
  }
  s.checkFaults();
});

// Every endpoint card's box and its main port's centre, in page pixels.
function cards(page) {
  return page.$$eval('#cvCards .cv-card', list => Object.fromEntries(list.map(g => {
    const r = g.querySelector('foreignObject').getBoundingClientRect();
    const p = g.querySelector('.cv-port').getBoundingClientRect();
    return [g.dataset.uuid, { left: r.left, top: r.top, right: r.right, bottom: r.bottom,
      port: { x: (p.left + p.right) / 2, y: (p.top + p.bottom) / 2 } }];
  })));
}

const inside = (p, b) => p.x >= b.left - 8 && p.x <= b.right + 8 && p.y >= b.top && p.y <= b.bottom;
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

browserTest('Node Router: showing a sender\'s 8 channels moves the card below down; hiding them brings it back', async (s) => {
  const hub = await studio(s);
  for (const size of SIZES) {
    const page = await nodeRouter(s, hub, size);
    const toggle = `#cvCards .cv-card[data-uuid="${STAGE}"] .cv-toggle`;
    await eventually(async () => assert.equal(await page.textContent(toggle), '▸ 8 channels'));
    const before = await cards(page);
    assert.ok(!overlap(before[STAGE], before[DESK]));
    await page.click(toggle);
    await eventually(async () => assert.equal(await page.textContent(toggle), '▾ hide channels'));
    await eventually(async () => {
      const open = await cards(page);
      assert.ok(open[STAGE].bottom > before[STAGE].bottom + 100, 'the 8 channels are not shown');
      assert.ok(!overlap(open[STAGE], open[DESK]), `${size.join('×')}: the open card covers the card below it`);
      assert.ok(!inside(open[DESK].port, open[STAGE]), `${size.join('×')}: the card below has its port on the open card`);
      // The wire into the room still starts at the moved card's port.
      assert.ok(open[DESK].top > before[DESK].top);
    });
    // Polls leave the room made; the receivers' column does not move.
    const open = await cards(page);
    assert.deepEqual([open[ROOM].top, open[BOOTH].top], [before[ROOM].top, before[BOOTH].top]);
    await s.screenshot(page, `router-8ch-expanded-${size.join('x')}`);
    await page.click(toggle);
    await eventually(async () => {
      const closed = await cards(page);
      assert.equal(Math.round(closed[DESK].top), Math.round(before[DESK].top), 'the card below did not come back');
    });
    // What the hub keeps is the layout as it was: the room made is only on screen.
    const kept = (await (await fetch(hub.origin + '/api/config')).json()).layout;
    assert.deepEqual(kept[DESK], { x: 40, y: 260 });
  }
  s.checkFaults();
});
