// The labels of the wires and the cards a click adds, on scripted nodes against a real hub: tap
// tags and "+ FX" badges readable in both views, and every new card's × within reach, judged on
// the page and by the configuration the hub stores (build/artifacts/wire-labels-*.png).
import { browserTest, assert, eventually } from './harness.mjs';

const gnode = uuid => `#graphArea .gnode:not(.chan)[data-uuid="${uuid}"]`;
const cvCard = uuid => `#cvCards .cv-card[data-uuid="${uuid}"]`;

async function storedChain(hub, receiver, sender) {
  const config = await (await fetch(hub.origin + '/api/config')).json();
  const r = (config.routes || []).find(x => x.receiver_uuid === receiver);
  return r && r.effect_chains ? r.effect_chains[sender] : null;
}

async function openCanvas(page) {
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => assert.ok(await page.$eval('#cvNote', n => n.hidden)), { timeout: 60000 });
}

const DESK = '1a7e0000-0000-4000-8000-0000000000c1';
const STAGE = '1a7e0000-0000-4000-8000-0000000000c2';
const ROOM = '1a7e0000-0000-4000-8000-0000000000d1';
const BOOTH = '1a7e0000-0000-4000-8000-0000000000d2';
const HUB_UUID = '1a7e0000-0000-4000-8000-0000000000e1';

// Desk whole into the room and the booth; Stage's channels 6 and 8 into the room's mix and
// channel 8 into its second output too.
async function tappedStudio(s, camera) {
  const hub = await s.startHub({ uuid: HUB_UUID, config: {
    version: 1,
    routes: [
      { receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [],
        taps: [{ sender: STAGE, channel: 5, out_channel: -1 }, { sender: STAGE, channel: 7, out_channel: -1 },
          { sender: STAGE, channel: 7, out_channel: 1 }] },
      { receiver_uuid: BOOTH, primary_sender_uuid: DESK, fallback_sender_uuids: [] },
    ],
    layout: { [DESK]: { x: 40, y: 40 }, [STAGE]: { x: 40, y: 200 }, [ROOM]: { x: 560, y: 120 }, [BOOTH]: { x: 560, y: 420 } },
  } });
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'desk', levels: [0.5, 0.4] });
  await nodes.add({ role: 'sender', uuid: STAGE, name: 'Stage', hostname: 'stagebox', channels: 8, levels: [0.3, 0.3],
    channels_detail: [...Array(8).keys()].map(index => ({ index, level: 0.2 })) });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4],
    channels_detail: [0, 1].map(index => ({ index, output: true })) });
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', hostname: 'mixbox', levels: [0.2, 0.2] });
  const page = await s.openDashboard(hub, { beforeLoad: p => camera && p.addInitScript(([key, view]) => {
    localStorage.setItem(key, JSON.stringify(view));
  }, [`ks_canvas_view:${HUB_UUID}`, camera]) });
  await openCanvas(page);
  await eventually(async () => assert.equal(await page.$$eval('#cvRouteWires .cv-tap-tag', l => l.length), 3));
  await page.mouse.move(1, 1);
  return { hub, nodes, page };
}

// The tags and "+ FX" badges of the wires of a view as page boxes, and the points of every wire.
const WIRE_LAYERS = {
  graph: { layer: '#graphWires', labels: '.gwire-tag', wires: '.gwire:not(.preview)' },
  canvas: { layer: '#cvRouteWires', labels: '.cv-tap-tag, .fx-badge', wires: '.cv-grab' },
};
function wireLabels(page, view) {
  return page.$eval(WIRE_LAYERS[view].layer, (layer, { labels: labelSelector, wires: wireSelector }) => {
    const box = e => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
    const labels = [...layer.querySelectorAll(labelSelector)].map(e => ({
      what: e.classList.contains('fx-badge') ? 'badge ' + e.dataset.channel + '@' + e.dataset.out : 'tag ' + e.textContent, ...box(e) }));
    const wires = [...layer.querySelectorAll(wireSelector)].map(p => {
      const m = p.getScreenCTM(), n = p.getTotalLength(), points = [];
      for (let i = 0; i <= 60; i++) {
        const q = p.getPointAtLength(n * i / 60);
        points.push({ x: q.x * m.a + m.e, y: q.y * m.d + m.f });
      }
      return { what: p.dataset.sender.slice(-2) + '#' + p.dataset.channel + '@' + p.dataset.out, d: p.getAttribute('d'), points };
    });
    return { labels, wires };
  }, WIRE_LAYERS[view]);
}

function labelFaults({ labels, wires }) {
  const faults = [];
  const inside = (p, b) => p.x > b.left && p.x < b.right && p.y > b.top && p.y < b.bottom;
  labels.forEach((a, i) => labels.slice(i + 1).forEach(b => {
    if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) faults.push(`${a.what} covers ${b.what}`);
  }));
  // A tag names its own wire: no other runs through it (taps from a folded card share one path).
  for (const t of labels.filter(l => l.what.startsWith('tag '))) {
    const crossing = new Map();
    for (const w of wires) if (w.points.some(p => inside(p, t))) crossing.set(w.d, [...(crossing.get(w.d) || []), w.what]);
    if (crossing.size > 1) faults.push(`${t.what} lies on ${[...crossing.values()].map(l => l.join(' = ')).join(', ')}`);
  }
  return faults;
}

browserTest('Tap tags and "+ FX" badges never cover each other or another wire, folded or expanded, in both views', async (s) => {
  const { page } = await tappedStudio(s);
  await s.screenshot(page, 'wire-labels-taps-folded');
  assert.deepEqual(labelFaults(await wireLabels(page, 'canvas')), [], 'Node Router, folded');
  await page.click(`${cvCard(STAGE)} .cv-toggle`);
  await page.click(`${cvCard(ROOM)} .cv-toggle`);
  await eventually(async () => assert.equal(await page.$$eval(`${cvCard(ROOM)} .cv-chan-dot`, l => l.length), 2));
  await page.mouse.move(1, 1);
  await s.screenshot(page, 'wire-labels-taps-expanded');
  assert.deepEqual(labelFaults(await wireLabels(page, 'canvas')), [], 'Node Router, expanded');

  await page.click('.tab[data-view="graph"]');
  await eventually(async () => assert.equal(await page.$$eval('#graphWires .gwire-tag', l => l.length), 3));
  await s.screenshot(page, 'wire-labels-taps-simple-folded');
  assert.deepEqual(labelFaults(await wireLabels(page, 'graph')), [], 'Simple Connections, folded');
  await page.click(`${gnode(STAGE)} .gexpand`);
  await eventually(async () => assert.equal(await page.$$eval(`#graphArea .gnode.chan[data-uuid="${STAGE}"]`, l => l.length), 8));
  await eventually(async () => assert.equal(await page.$$eval('#graphWires .gwire-tag', l => l.length), 3));
  await s.screenshot(page, 'wire-labels-taps-simple-expanded');
  assert.deepEqual(labelFaults(await wireLabels(page, 'graph')), [], 'Simple Connections, expanded');
  s.checkFaults();
});

// Zoomed in to 198 %, an effect taller than the canvas shows put on a wire by a click: its card
// lands where the canvas shows at least its head with the ×, which then takes it away again.
for (const type of ['compressor', 'parametric_eq']) {
  browserTest(`Node Router at 198 %: a ${type} added by a click on a wire lands in view, and its × takes it away`, async (s) => {
    const { hub, page } = await tappedStudio(s, { pan: { x: 0, y: 0 }, zoom: 1.98 });
    await page.click(`#cvPalette .fx-chip[data-type="${type}"]`);
    const view = await page.locator('#cvSvg').boundingBox();
    // A third along the Desk → Room wire, away from its "+ FX" badge.
    const point = await eventually(() => page.$eval('#cvRouteWires', (layer, [desk, room]) => {
      const p = layer.querySelector(`.cv-grab[data-sender="${desk}"][data-receiver="${room}"]`);
      const q = p.getPointAtLength(p.getTotalLength() / 3), m = p.getScreenCTM();
      return { x: q.x * m.a + m.e, y: q.y * m.d + m.f };
    }, [DESK, ROOM]));
    await page.mouse.click(point.x, point.y);
    const id = await eventually(async () => {
      const chain = await storedChain(hub, ROOM, DESK);
      assert.ok(chain && chain.nodes.length === 1, 'no effect stored');
      return chain.nodes[0].node_id;
    });
    const del = `#cvFxCards .fx-node[data-node="${id}"] .fx-del`;
    await page.mouse.move(1, 1);
    await s.screenshot(page, `wire-labels-zoomed-${type}`);
    await eventually(async () => {
      const x = await page.locator(del).boundingBox();
      assert.ok(x && x.x >= view.x && x.y >= view.y && x.x + x.width <= view.x + view.width && x.y + x.height <= view.y + view.height,
        `the card's × is out of view: ${JSON.stringify(x)} in ${JSON.stringify(view)}`);
    });
    await page.click(del);
    await eventually(async () => assert.equal(((await storedChain(hub, ROOM, DESK)) || { nodes: [] }).nodes.length, 0));
    s.checkFaults();
  });
}
