// The dashboard's layout in Chromium against a real hub: at 1280×720 the Node Router keeps most of
// the window for its canvas, cards added by clicks land beside the others instead of on them, "Fit"
// frames every card, and every tab is pictured at 1440×900 (build/artifacts/layout-*.png).
import { browserTest, assert, eventually, routeWirePoint } from './harness.mjs';

const DESK = '1a7e0000-0000-4000-8000-0000000000a1';
const STAGE = '1a7e0000-0000-4000-8000-0000000000a2';
const ROOM = '1a7e0000-0000-4000-8000-0000000000b1';
const BOOTH = '1a7e0000-0000-4000-8000-0000000000b2';

async function studio(s, config) {
  const hub = await s.startHub({ config });
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskpc', levels: [0.5, 0.4], aac: true });
  await nodes.add({
    role: 'sender', uuid: STAGE, name: 'Stage Box', hostname: 'stagebox', channels: 3, levels: [0.3, 0.3],
    channels_detail: [{ index: 0, label: 'Kick', level: 0.5 }, { index: 1, label: 'Snr', level: 0.2 }, { index: 2, label: 'Vox', level: 0.4 }],
  });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4],
    devices: [{ name: 'Monitors', channels: 2, default: true }], selected: 0,
    sources: [{ uuid: DESK, gain: 1, pan: -0.3, pl: 0.5, pr: 0.4 }, { uuid: STAGE, gain: 0.7, pan: 0.2, pl: 0.3, pr: 0.3 }] });
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', hostname: 'mixbox', levels: [0.2, 0.2],
    sources: [{ uuid: DESK, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }] });
  return { hub, nodes };
}

const route = (receiver, sender, chains) => ({ receiver_uuid: receiver, primary_sender_uuid: sender, fallback_sender_uuids: [],
  ...(chains ? { effect_chains: chains } : {}) });

// Every card on the canvas (endpoint, effect, record node) as its box in page pixels.
function cardBoxes(page) {
  return page.$$eval('#cvCards .cv-card > foreignObject, #cvFxCards .fx-node > foreignObject, #cvRecNodes .cv-rec-node > foreignObject',
    list => list.map(fo => {
      const g = fo.parentNode;
      const r = fo.getBoundingClientRect();
      return { id: g.dataset.uuid || g.dataset.node || g.dataset.nodeId, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    }));
}

function overlaps(boxes) {
  const found = [];
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], b = boxes[j];
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) found.push(a.id + ' covers ' + b.id);
    }
  }
  return found;
}

// Short wires: each receiver sits 50 units right of its sender.
const SHORT_WIRES = {
  version: 1,
  routes: [route(ROOM, DESK), route(BOOTH, STAGE)],
  layout: { [DESK]: { x: 40, y: 40 }, [ROOM]: { x: 320, y: 40 }, [STAGE]: { x: 40, y: 260 }, [BOOTH]: { x: 320, y: 260 } },
  record_nodes: [{ node_id: 'rec-far', pos_x: 2400, pos_y: 1500, label: 'Far away', session: '', base_path: '', taps: [] }],
};

async function nodeRouter(s, hub, width, height) {
  const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width, height }) });
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => {
    assert.equal(await page.$$eval('#cvCards .cv-card', l => l.length), 4);
    assert.ok(await page.$eval('#cvNote', n => n.hidden));
  });
  return page;
}

browserTest('Node Router at 1280×720: the toolbar and the palette leave the canvas 60 % of the window', async (s) => {
  const { hub } = await studio(s, SHORT_WIRES);
  const page = await nodeRouter(s, hub, 1280, 720);
  const wrap = await page.locator('#cvWrap').boundingBox();
  const shown = Math.min(wrap.y + wrap.height, 720) - Math.max(wrap.y, 0);
  await s.screenshot(page, 'layout-node-router-1280x720-empty');
  assert.ok(shown >= 0.6 * 720, `the canvas shows ${Math.round(shown)} of 720 pixels (its top is at ${Math.round(wrap.y)})`);
  s.checkFaults();
});

browserTest('Node Router: effects and a record node added by clicks land beside the other cards; Fit frames them all', async (s) => {
  const { hub } = await studio(s, SHORT_WIRES);
  const page = await nodeRouter(s, hub, 1280, 720);

  // Two effects armed by a click and put on the short wires by a click, and a record node by a click.
  for (const [type, receiver] of [['gain', ROOM], ['parametric_eq', BOOTH]]) {
    await page.click(`#cvPalette .fx-chip[data-type="${type}"]`);
    const point = await routeWirePoint(page, receiver);
    await page.mouse.click(point.x, point.y);
    await eventually(async () => assert.equal(await page.$$eval('#cvFxCards .fx-node', l => l.length), type === 'gain' ? 1 : 2));
  }
  await page.click('.cv-rec-add');
  await eventually(async () => assert.equal(await page.$$eval('#cvRecNodes .cv-rec-node', l => l.length), 2));
  await eventually(async () => {
    const chains = (await hub.status()).receivers.filter(r => r.effect_chains && Object.keys(r.effect_chains).length);
    assert.equal(chains.length, 2);
  });
  await page.mouse.move(5, 5);
  await s.screenshot(page, 'layout-node-router-1280x720');
  assert.deepEqual(overlaps(await cardBoxes(page)), []);

  // The new record node's buttons take clicks: its dialog opens.
  await page.click('#cvRecNodes .cv-rec-node:not([data-node-id="rec-far"]) .cv-rec-settings');
  await page.locator('.rec-dialog').waitFor();
  await page.locator('.rec-dialog button', { hasText: 'Cancel' }).click();

  // "Fit" brings every card into view, the far record node and the effect cards included.
  await page.click('#cvToolbar [data-cam="fit"]');
  const view = await page.locator('#cvSvg').boundingBox();
  const outside = (await cardBoxes(page)).filter(b => b.left < view.x - 1 || b.top < view.y - 1 ||
    b.right > view.x + view.width + 1 || b.bottom > view.y + view.height + 1).map(b => b.id);
  await s.screenshot(page, 'layout-node-router-1280x720-fit');
  assert.deepEqual(outside, []);
  s.checkFaults();
});

// The hub keeps positions within ±100000 units; cards stored at the corners of that range draw and
// Fit frames them with the rest.
browserTest('Node Router: cards at the edge of the canvas range draw, and Fit frames them', async (s) => {
  const EDGE = 100000;
  const { hub } = await studio(s, {
    version: 1,
    routes: [route(ROOM, DESK), route(BOOTH, STAGE)],
    layout: { [DESK]: { x: -EDGE, y: -EDGE }, [ROOM]: { x: EDGE, y: EDGE }, [STAGE]: { x: 40, y: 40 }, [BOOTH]: { x: EDGE, y: -EDGE } },
  });
  const page = await nodeRouter(s, hub, 1280, 720);
  const transforms = await page.$$eval('#cvCards .cv-card', l => l.map(g => g.getAttribute('transform')));
  assert.ok(transforms.includes(`translate(${EDGE},${EDGE})`), transforms.join(' '));
  await page.click('#cvToolbar [data-cam="fit"]');
  const view = await page.locator('#cvSvg').boundingBox();
  const boxes = await cardBoxes(page);
  assert.equal(boxes.length, 4);
  const outside = boxes.filter(b => !(b.left >= view.x - 1 && b.top >= view.y - 1 &&
    b.right <= view.x + view.width + 1 && b.bottom <= view.y + view.height + 1)).map(b => b.id);
  await s.screenshot(page, 'layout-node-router-edge-fit');
  assert.deepEqual(outside, []);
  // Framed, not squeezed into a corner: along the axis that sets the zoom the cards span most of the view.
  const xs = boxes.map(b => b.left), ys = boxes.map(b => b.top);
  const span = Math.max((Math.max(...xs) - Math.min(...xs)) / view.width, (Math.max(...ys) - Math.min(...ys)) / view.height);
  assert.ok(span > 0.6, `the cards span ${Math.round(span * 100)} % of the view`);
  assert.ok(boxes.every(b => b.right > b.left && b.bottom > b.top), 'every card has a size');
  s.checkFaults();
});

browserTest('every tab at 1440×900', async (s) => {
  const chain = {
    nodes: [{ node_id: 'g1', type: 'gain', gain_db: 3 }, { node_id: 'c1', type: 'compressor' }],
    edges: [{ from: '__sender__', to: 'g1' }, { from: 'g1', to: 'c1' }, { from: 'c1', to: '__receiver__' }],
  };
  const { hub } = await studio(s, {
    version: 1,
    routes: [route(ROOM, DESK, { [DESK]: chain }), route(BOOTH, STAGE)],
    record_nodes: [{ node_id: 'rec-desk', pos_x: 700, pos_y: 420, label: 'Desk take', session: '', base_path: '/rec',
      taps: [{ uuid: DESK, channel: -1, out_channel: -1 }] }],
  });
  const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width: 1440, height: 900 }) });
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  await eventually(async () => assert.equal(await page.$$eval('#graphArea .gnode:not(.chan)', l => l.length), 4));
  for (const view of ['graph', 'canvas', 'list', 'mixer', 'hwmixer', 'record']) {
    await page.click(`.tab[data-view="${view}"]`);
    if (view === 'canvas') {
      await eventually(async () => {
        assert.equal(await page.$$eval('#cvFxCards .fx-node', l => l.length), 2);
        assert.ok(await page.$eval('#cvNote', n => n.hidden));
      });
      // Effect cards placed by the page keep clear of the endpoint cards.
      assert.deepEqual(overlaps(await cardBoxes(page)), []);
    }
    if (view === 'mixer') await page.waitForSelector(`#mxStrips .mx-strip[data-uuid="${BOOTH}"]`);
    if (view === 'hwmixer') await page.waitForSelector(`#hwmStrips .mx-strip[data-uuid="${BOOTH}"]`);
    if (view === 'record') await page.waitForSelector(`#recList .rec-row[data-key="${BOOTH}"]`);
    await page.mouse.move(1, 1);
    await s.screenshot(page, `layout-${view}-1440x900`);
  }
  s.checkFaults();
});
