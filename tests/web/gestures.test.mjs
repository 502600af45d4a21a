// Gestures do what they say, judged by what a real receiver plays and by what the hub stores: a
// real ks_sender on the virtual "Test Tone 8ch" input (each channel its own tone) and a real
// ks_receiver on the virtual "Null Output", which writes what it plays to a file.
import path from 'node:path';
import { browserTest, assert, dragBetween, eventually, freeUdpPort, playedTones, routeWirePoint, tonesHeard, TONE_HZ } from './harness.mjs';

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
    // A busy hub or link: the tap edits that ✕ sends take 300 ms each, and the save begun meanwhile
    // reaches the hub a second after it read the configuration, so after those edits: it must not
    // be refused for this page's own edits.
    const late = ms => new Promise(resolve => setTimeout(resolve, ms));
    await page.route('**/api/select_channel', async route => { await late(300); await route.continue(); });
    await page.route('**/api/config', async route => {
      if (route.request().method() === 'PUT') await late(1000);
      await route.continue();
    });
    await page.click(`${gnode(room)} .gclear`);
    if (c.route) await page.click('#view-graph .save-bar button[data-act="save"]');
    await hears(played, [[], []], 'the receiver still plays after ✕');
    assert.deepEqual(await stored(hub, room), { senders: [], taps: [] });
    s.checkFaults();
  });
}

// A route wire selected and deleted takes away what it drew: the route's sender, and a
// whole-sender tap of it beside the route, which plays the same.
browserTest('Simple Connections: a deleted route wire takes away a whole-sender tap of its sender too', async (s) => {
  const { hub, stage, room, played } = await realStudio(s);
  await post(hub, '/api/select_channel', { receiver_uuid: room, sender_uuid: stage });
  const config = await (await fetch(hub.origin + '/api/config')).json();
  config.routes.find(r => r.receiver_uuid === room).primary_sender_uuid = stage;
  assert.equal((await fetch(hub.origin + '/api/config', { method: 'PUT', body: JSON.stringify(config) })).status, 200);
  await hears(played, [[0], [1]], 'the receiver does not play Stage whole');
  const page = await s.openDashboard(hub);
  // Clicked until it is selected: the nodes may still grow (a device line) and move the wire.
  await eventually(async () => {
    const wire = await page.$eval('#graphWires', (svg, [sender, receiver]) => {
      const p = svg.querySelector(`.gwire-grab[data-sender="${sender}"][data-receiver="${receiver}"]`);
      const point = p.getPointAtLength(p.getTotalLength() / 2);
      const box = svg.getBoundingClientRect();
      return { x: box.left + point.x, y: box.top + point.y };
    }, [stage, room]);
    await page.mouse.click(wire.x, wire.y);
    assert.equal(await page.$$eval('#graphWires .gwire.selected', l => l.length), 1);
  }, { timeout: 30000, interval: 500 });
  await page.keyboard.press('Delete');
  await page.click('#view-graph .save-bar button[data-act="save"]');
  await hears(played, [[], []], 'the receiver still plays Stage');
  assert.deepEqual(await stored(hub, room), { senders: [], taps: [] });
  s.checkFaults();
});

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
