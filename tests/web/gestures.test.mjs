// Gestures do what they say, judged by what a real receiver plays and by what the hub stores: a
// real ks_sender on the virtual "Test Tone 8ch" input (each channel its own tone) and a real
// ks_receiver on the virtual "Null Output", which writes what it plays to a file. Then the labels
// of the wires and the cards a click adds, on scripted nodes: every label readable and every new
// card's × within reach (build/artifacts/gestures-*.png).
import path from 'node:path';
import { browserTest, assert, eventually, freeUdpPort, playedTones, routeWirePoint, tonesHeard, TONE_HZ } from './harness.mjs';

const gnode = uuid => `#graphArea .gnode:not(.chan)[data-uuid="${uuid}"]`;
const gchan = (uuid, channel) => `#graphArea .gnode.chan[data-uuid="${uuid}"][data-channel="${channel}"]`;
const cvCard = uuid => `#cvCards .cv-card[data-uuid="${uuid}"]`;

async function storedRoute(hub, receiver) {
  const config = await (await fetch(hub.origin + '/api/config')).json();
  return (config.routes || []).find(r => r.receiver_uuid === receiver) || null;
}

// What a receiver plays from the hub's point of view: its route's senders and its taps.
async function stored(hub, receiver) {
  const r = (await storedRoute(hub, receiver)) || {};
  return {
    senders: [r.primary_sender_uuid || '', ...(r.fallback_sender_uuids || [])].filter(Boolean),
    taps: (r.taps || []).map(t => [t.channel ?? -1, t.out_channel ?? -1]),
  };
}

async function post(hub, path, body) {
  const res = await fetch(hub.origin + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(res.status, 200, `${path} answered ${res.status}`);
}

// A hub with "Stage" (eight channels, channel c playing TONE_HZ[c]) and "Room" (two outputs).
async function realStudio(s, config) {
  const hub = await s.startHub({ config });
  const played = path.join(s.dir, 'room-played.f32');
  s.startProgram(hub, 'ks_sender', 'stage', ['--device', 'Test Tone 8ch', String(await freeUdpPort()), '48000', '8']);
  s.startProgram(hub, 'ks_receiver', 'room', ['--device', 'Null Output'], { KS_VIRTUAL_PLAYBACK_FILE: played });
  const { stage, room } = await eventually(async () => {
    const status = await hub.status();
    const sender = status.senders.find(e => e.last_seen_ms_ago >= 0 && e.channels === 8);
    const receiver = status.receivers.find(e => e.last_seen_ms_ago >= 0);
    assert.ok(sender && receiver, 'the sender and the receiver have not reported yet');
    return { stage: sender.uuid, room: receiver.uuid };
  }, { timeout: 60000 });
  return { hub, stage, room, played };
}

// Waits until the receiver plays audibly exactly the tones of `channels` (input channels of the
// sender, from 0) on each of its two outputs: [[left], [right]].
async function hears(played, channels, what) {
  const want = { 0: channels[0].map(c => TONE_HZ[c]), 1: channels[1].map(c => TONE_HZ[c]) };
  await eventually(() => assert.deepEqual(tonesHeard(played), want, what), { timeout: 60000, interval: 250 });
}

// The tones the receiver plays once they hold still (a chain just applied fades in): two readings
// a quarter of a second apart agree.
async function steadyTones(played) {
  let last = null;
  return eventually(() => {
    const now = playedTones(played), before = last;
    last = now;
    assert.ok(before, 'one reading so far');
    for (const side of Object.keys(now)) {
      for (const hz of TONE_HZ) assert.ok(Math.abs(now[side][hz] - before[side][hz]) < 0.005, `output ${side}, ${hz} Hz still moves`);
    }
    return now;
  }, { timeout: 60000, interval: 250 });
}

async function dragBetween(page, from, to) {
  const a = await page.locator(from).boundingBox(), b = await page.locator(to).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 20, a.y + a.height / 2 + 10, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

async function openCanvas(page) {
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => assert.ok(await page.$eval('#cvNote', n => n.hidden)), { timeout: 60000 });
}

// Channel 6 dragged onto the receiver, in each view that has channel ports.
const CHANNEL_DRAGS = [
  { view: 'Simple Connections', async drag(page, stage, room) {
    await page.click(`${gnode(stage)} .gexpand`);
    await dragBetween(page, `${gchan(stage, 5)} > .gport`, gnode(room));
  } },
  { view: 'Node Router', async drag(page, stage, room) {
    await openCanvas(page);
    await page.click(`${cvCard(stage)} .cv-toggle`);
    await dragBetween(page, `${cvCard(stage)} .cv-chan-grab[data-channel="5"]`, `${cvCard(room)} foreignObject`);
  } },
];

for (const c of CHANNEL_DRAGS) {
  browserTest(`${c.view}: a channel dragged onto a receiver plays that channel alone`, async (s) => {
    const { hub, stage, room, played } = await realStudio(s);
    const page = await s.openDashboard(hub);
    await hears(played, [[], []], 'the receiver plays before any route');
    await c.drag(page, stage, room);
    await hears(played, [[5], [5]], 'the receiver plays more than channel 6');
    assert.deepEqual(await stored(hub, room), { senders: [], taps: [[5, -1]] });
    s.checkFaults();
  });
}

browserTest('Node Router: a receiver shows a jack per output of its device; a channel dropped on one plays on that output alone', async (s) => {
  const { hub, stage, room, played } = await realStudio(s);
  const page = await s.openDashboard(hub);
  await openCanvas(page);
  await eventually(async () => assert.deepEqual(await page.$$eval(`${cvCard(room)} .cv-toggle`, l => l.map(t => t.textContent)), ['▸ 2 outputs']));
  await page.click(`${cvCard(room)} .cv-toggle`);
  await page.click(`${cvCard(stage)} .cv-toggle`);
  await eventually(async () => assert.deepEqual(
    await page.$$eval(`${cvCard(room)} .cv-chan-label`, l => l.map(t => t.textContent)), ['out1', 'out2']));
  await dragBetween(page, `${cvCard(stage)} .cv-chan-grab[data-channel="7"]`, `${cvCard(room)} .cv-chan-grab[data-channel="1"]`);
  await hears(played, [[], [7]], 'channel 8 does not play on the second output alone');
  assert.deepEqual(await stored(hub, room), { senders: [], taps: [[7, 1]] });
  await eventually(async () => assert.deepEqual(await page.$$eval('#cvRouteWires .cv-tap-tag', l => l.map(t => t.textContent)), ['ch 8 → out 2']));
  s.checkFaults();
});

// What the receiver plays of Stage before ✕, as taps (channel, output) and the route's sender.
const CLEARS = [
  { what: 'two channel taps', taps: [[2, -1], [3, 1]], route: false, before: [[2], [2, 3]] },
  { what: 'its route, a whole-sender tap and a channel tap', taps: [[-1, -1], [4, 1]], route: true, before: [[0], [1, 4]] },
];

for (const c of CLEARS) {
  browserTest(`Simple Connections: ✕ on a receiver that plays ${c.what} of a sender takes all of it away`, async (s) => {
    const { hub, stage, room, played } = await realStudio(s);
    for (const [channel, out] of c.taps) await post(hub, '/api/select_channel', { receiver_uuid: room, sender_uuid: stage, channel, out_channel: out });
    if (c.route) {
      const config = await (await fetch(hub.origin + '/api/config')).json();
      config.routes.find(r => r.receiver_uuid === room).primary_sender_uuid = stage;
      const res = await fetch(hub.origin + '/api/config', { method: 'PUT', body: JSON.stringify(config) });
      assert.equal(res.status, 200);
    }
    await hears(played, c.before, 'the receiver does not play what the test set up');
    const page = await s.openDashboard(hub);
    await page.click(`${gnode(room)} .gclear`);
    if (c.route) await page.click('#view-graph .save-bar button[data-act="save"]');
    await hears(played, [[], []], 'the receiver still plays after ✕');
    assert.deepEqual(await stored(hub, room), { senders: [], taps: [] });
    s.checkFaults();
  });
}

// The chain of the room's route from Stage: one Mono card, placed away from the straight line
// between the two cards.
const MONO_CHAIN = {
  nodes: [{ node_id: 'm1', type: 'mono', amount: 1, pos_x: 300, pos_y: 420 }],
  edges: [{ from: '__sender__', to: 'm1' }, { from: 'm1', to: '__receiver__' }],
};
// A preset of the operator's: the signal at half its level.
const HALF = { Half: [{ type: 'gain', gain_db: -20 * Math.log10(2) }] };

// How many ways lead from the sender's end of a chain to the receiver's.
function pathCount(chain) {
  const memo = new Map();
  const count = id => {
    if (id === '__receiver__') return 1;
    if (!memo.has(id)) memo.set(id, chain.edges.filter(e => e.from === id).reduce((n, e) => n + count(e.to), 0));
    return memo.get(id);
  };
  return count('__sender__');
}

async function storedChain(hub, room, stage) {
  const r = await storedRoute(hub, room);
  return r && r.effect_chains ? r.effect_chains[stage] : null;
}

// An effect or chain added to a source that already has a chain, in each place that offers it.
const ADDITIONS = [
  { where: 'Receiver Mixer: FX → a chain preset → Add to wire', half: true, async add(page, stage) {
    await page.click('.tab[data-view="mixer"]');
    await page.click(`#mxStrips .mx-src[data-src="${stage}"] .mx-src-fx`);
    await page.locator('#fxPresetManager .fx-preset-row[data-preset="Half"] button', { hasText: 'Add to wire' }).click();
  } },
  { where: 'Node Router: a chain chip clicked on the route', half: true, async add(page, stage, room) {
    await openCanvas(page);
    await page.click('#fxChainChips .fx-chip[data-preset="Half"]');
    const point = await routeWirePoint(page, room);
    await page.mouse.click(point.x, point.y);
  } },
  { where: 'Node Router: an effect chip clicked on the route', half: false, async add(page, stage, room) {
    await openCanvas(page);
    await page.click('#cvPalette .fx-chip[data-type="gain"]');
    const point = await routeWirePoint(page, room);
    await page.mouse.click(point.x, point.y);
  } },
];

for (const c of ADDITIONS) {
  browserTest(`${c.where}: the source goes through its chain and the addition in series, once`, async (s) => {
    const { hub, stage, room, played } = await realStudio(s);
    const res = await fetch(hub.origin + '/api/config', { method: 'PUT', body: JSON.stringify({
      version: 1, routes: [{ receiver_uuid: room, primary_sender_uuid: stage, fallback_sender_uuids: [], effect_chains: { [stage]: MONO_CHAIN } }],
      layout: { [stage]: { x: 40, y: 40 }, [room]: { x: 700, y: 40 } },
    }) });
    assert.equal(res.status, 200);
    // Mono: channels 1 and 2 on both sides.
    await hears(played, [[0, 1], [0, 1]], 'the mono chain does not play');
    const before = await steadyTones(played);
    const page = await s.openDashboard(hub, { beforeLoad: p => p.addInitScript(presets => {
      localStorage.setItem('ks_fx_presets', JSON.stringify(presets));
    }, HALF) });
    await c.add(page, stage, room);
    const chain = await eventually(async () => {
      const stored = await storedChain(hub, room, stage);
      assert.equal(stored.nodes.length, 2, JSON.stringify(stored));
      return stored;
    });
    assert.equal(pathCount(chain), 1, `the source is mixed more than once: ${JSON.stringify(chain.edges)}`);
    assert.equal(chain.edges.length, 3, JSON.stringify(chain.edges));
    // What plays: the mono signal, at half its level when the addition halves it.
    const factor = c.half ? 0.5 : 1;
    await eventually(() => {
      const now = playedTones(played);
      for (const side of [0, 1]) {
        for (const hz of [TONE_HZ[0], TONE_HZ[1]]) {
          assert.ok(Math.abs(now[side][hz] - before[side][hz] * factor) < 0.01,
            `output ${side + 1}, ${hz} Hz: ${now[side][hz]}, not ${before[side][hz]} × ${factor}`);
        }
      }
    }, { timeout: 60000, interval: 250 });
    s.checkFaults();
  });
}

// ---- Labels and new cards on the Node Router ------------------------------------------------------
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
  await s.screenshot(page, 'gestures-taps-folded');
  assert.deepEqual(labelFaults(await wireLabels(page, 'canvas')), [], 'Node Router, folded');
  await page.click(`${cvCard(STAGE)} .cv-toggle`);
  await page.click(`${cvCard(ROOM)} .cv-toggle`);
  await eventually(async () => assert.equal(await page.$$eval(`${cvCard(ROOM)} .cv-chan-dot`, l => l.length), 2));
  await page.mouse.move(1, 1);
  await s.screenshot(page, 'gestures-taps-expanded');
  assert.deepEqual(labelFaults(await wireLabels(page, 'canvas')), [], 'Node Router, expanded');

  await page.click('.tab[data-view="graph"]');
  await eventually(async () => assert.equal(await page.$$eval('#graphWires .gwire-tag', l => l.length), 3));
  await s.screenshot(page, 'gestures-taps-simple-folded');
  assert.deepEqual(labelFaults(await wireLabels(page, 'graph')), [], 'Simple Connections, folded');
  await page.click(`${gnode(STAGE)} .gexpand`);
  await eventually(async () => assert.equal(await page.$$eval(`#graphArea .gnode.chan[data-uuid="${STAGE}"]`, l => l.length), 8));
  await eventually(async () => assert.equal(await page.$$eval('#graphWires .gwire-tag', l => l.length), 3));
  await s.screenshot(page, 'gestures-taps-simple-expanded');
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
    }, [DESK, ROOM]), { timeout: 10000 });
    await page.mouse.click(point.x, point.y);
    const id = await eventually(async () => {
      const chain = await storedChain(hub, ROOM, DESK);
      assert.ok(chain && chain.nodes.length === 1, 'no effect stored');
      return chain.nodes[0].node_id;
    });
    const del = `#cvFxCards .fx-node[data-node="${id}"] .fx-del`;
    await page.mouse.move(1, 1);
    await s.screenshot(page, `gestures-zoomed-${type}`);
    await eventually(async () => {
      const x = await page.locator(del).boundingBox();
      assert.ok(x && x.x >= view.x && x.y >= view.y && x.x + x.width <= view.x + view.width && x.y + x.height <= view.y + view.height,
        `the card's × is out of view: ${JSON.stringify(x)} in ${JSON.stringify(view)}`);
    }, { timeout: 10000 });
    await page.click(del);
    await eventually(async () => assert.equal(((await storedChain(hub, ROOM, DESK)) || { nodes: [] }).nodes.length, 0));
    s.checkFaults();
  });
}
