// The views draw what the receivers play: a channel tap beside a route is drawn as a tap of its
// channel (never as a second whole route), the Full List names the route's sender rather than
// the address the receiver happens to report first, every port a wire ends on is drawn linked,
// and "✕ Clear route" takes away whatever the receiver plays from its sender, route or tap.
import { browserTest, assert, eventually } from './harness.mjs';

const DESK = '5e4de700-0000-4000-8000-0000000000c1';
const STAGE = '5e4de700-0000-4000-8000-0000000000c2';
const ROOM = '2ece1e00-0000-4000-8000-0000000000d1';
const BOOTH = '2ece1e00-0000-4000-8000-0000000000d2';

const gnode = uuid => `#graphArea .gnode:not(.chan)[data-uuid="${uuid}"]`;
const gchan = (uuid, channel) => `#graphArea .gnode.chan[data-uuid="${uuid}"][data-channel="${channel}"]`;
const cvCard = uuid => `#cvCards .cv-card[data-uuid="${uuid}"]`;
const listCard = uuid => `#receivers .card[data-uuid="${uuid}"]`;

async function post(hub, path, body) {
  const res = await fetch(hub.origin + path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `${path} answered ${res.status}`);
}

async function senderPort(hub, uuid) {
  return eventually(async () => {
    const s = (await hub.status()).senders.find(e => e.uuid === uuid);
    assert.ok(s && s.port > 0, `sender ${uuid} not reported yet`);
    return s.port;
  });
}

async function storedRoute(hub, receiver) {
  const config = await (await fetch(hub.origin + '/api/config')).json();
  return config.routes.find(r => r.receiver_uuid === receiver) || null;
}

// Desk plays whole into the room (its route); Stage, an eight-channel box, is there only through
// the taps the test makes. A real receiver reports the first source of its assignment, a tap
// before the route, as its peer: the room reports Stage's address.
async function studio(s) {
  const hub = await s.startHub({
    config: { version: 1, routes: [{ receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [] }] },
  });
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'desk', levels: [0.5, 0.5] });
  await nodes.add({
    role: 'sender', uuid: STAGE, name: 'Stage', hostname: 'stagebox', levels: [0.3, 0.3],
    channels_detail: ['Kick', 'Snr', 'Hat', 'Tom'].map((label, index) => ({ index, label, level: 0.2 })),
  });
  const stagePort = await senderPort(hub, STAGE);
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4],
    peer_ip: '127.0.0.1', peer_port: stagePort, state: 2 });
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', hostname: 'mixbox', levels: [0.2, 0.2] });
  await senderPort(hub, DESK);
  return { hub, nodes, stagePort };
}

// The tap the Node Router makes from a channel dot: Stage's channel 1 into the room.
const STAGE_CH1 = { receiver_uuid: ROOM, sender_uuid: STAGE, channel: 0, out_channel: -1 };

// Wire paths of Simple Connections or the Node Router between a sender and a receiver.
function graphWires(page, sender, receiver) {
  return page.$$eval(`#graphWires path.gwire[data-sender="${sender}"][data-receiver="${receiver}"]`,
    l => l.map(p => ({ tap: p.classList.contains('tap'), channel: p.dataset.channel || '-1' })));
}
function canvasGrabs(page, sender, receiver) {
  return page.$$eval(`#cvRouteWires .cv-grab[data-sender="${sender}"][data-receiver="${receiver}"]`,
    l => l.map(p => ({ channel: p.dataset.channel, out: p.dataset.out })));
}
const hasClass = (page, selector, cls) => page.$eval(selector, (e, c) => e.classList.contains(c), cls);

browserTest('A route and a channel tap: every view draws the tap as a tap of its channel and each wire\'s ports linked', async (s) => {
  const { hub, stagePort } = await studio(s);
  await post(hub, '/api/select_channel', STAGE_CH1);
  const page = await s.openDashboard(hub);

  // Simple Connections: Desk's route, Stage's tap of channel 1 and nothing else into the room.
  await eventually(async () => {
    assert.deepEqual(await graphWires(page, DESK, ROOM), [{ tap: false, channel: '-1' }]);
    assert.deepEqual(await graphWires(page, STAGE, ROOM), [{ tap: true, channel: '0' }], 'the tap is drawn as a whole route');
    assert.deepEqual(await page.$$eval('#graphWires .gwire-tag', l => l.map(t => t.textContent)), ['ch 1']);
  });
  for (const port of [gnode(DESK), gnode(STAGE), gnode(ROOM)]) {
    assert.ok(await hasClass(page, `${port} > .gport`, 'linked'), `${port}: a wire ends on a port drawn hollow`);
  }
  assert.equal(await hasClass(page, `${gnode(BOOTH)} > .gport`, 'linked'), false);
  await s.screenshot(page, 'what-plays-simple-connections-tap');

  // Expanded, the tap leaves from its channel's port, and only that one is linked.
  await page.click(`${gnode(STAGE)} .gexpand`);
  await eventually(async () => {
    assert.ok(await hasClass(page, `${gchan(STAGE, 0)} > .gport`, 'linked'));
    assert.equal(await hasClass(page, `${gchan(STAGE, 1)} > .gport`, 'linked'), false);
    assert.deepEqual(await graphWires(page, STAGE, ROOM), [{ tap: true, channel: '0' }]);
  });
  await s.screenshot(page, 'what-plays-simple-connections-tap-expanded');

  // The Full List names what the room plays: Desk (its route) and Stage's channel 1.
  await page.click('.tab[data-view="list"]');
  await eventually(async () => {
    const meta = await page.textContent(`${listCard(ROOM)} .card-meta`);
    assert.match(meta, / · listening to Desk Mic \+ Stage ch 1$/);
    assert.ok(!meta.includes(':' + stagePort), `the room is said to listen to Stage's address: ${meta}`);
    assert.match(await page.textContent(`${listCard(BOOTH)} .card-meta`), / · listening to \(no peer\)$/);
  });
  await s.screenshot(page, 'what-plays-full-list');

  // The Node Router, Stage collapsed: one wire for the tap, marked with its channel, from a linked port.
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => {
    assert.ok(await page.$eval('#cvNote', n => n.hidden));
    assert.deepEqual(await canvasGrabs(page, DESK, ROOM), [{ channel: '-1', out: '-1' }]);
    assert.deepEqual(await canvasGrabs(page, STAGE, ROOM), [{ channel: '0', out: '-1' }], 'the tap is drawn as a whole route too');
    assert.deepEqual(await page.$$eval('#cvRouteWires .cv-wire.tap', l => l.length), 1);
    assert.deepEqual(await page.$$eval('#cvRouteWires .cv-tap-tag', l => l.map(t => t.textContent)), ['ch 1']);
  });
  for (const uuid of [DESK, STAGE, ROOM]) {
    assert.ok(await hasClass(page, `${cvCard(uuid)} .cv-port`, 'linked'), `${uuid}: a wire ends on a port drawn hollow`);
  }
  assert.equal(await hasClass(page, `${cvCard(BOOTH)} .cv-port`, 'linked'), false);
  await s.screenshot(page, 'what-plays-node-router-tap');

  // Expanded, the tap ends on channel 1's dot: that dot is linked, the main port is not.
  await page.click(`${cvCard(STAGE)} .cv-toggle`);
  await eventually(async () => {
    const dots = await page.$$eval(`${cvCard(STAGE)} .cv-chan-dot`, l => l.map(d => d.classList.contains('linked')));
    assert.deepEqual(dots, [true, false, false, false]);
    assert.equal(await hasClass(page, `${cvCard(STAGE)} .cv-port`, 'linked'), false);
  });
  await s.screenshot(page, 'what-plays-node-router-tap-expanded');
  s.checkFaults();
});

browserTest('✕ clears what a receiver plays from its sender: a whole-sender tap at once, a route and its taps on save', async (s) => {
  const { hub, nodes, stagePort } = await studio(s);
  // The booth plays Stage whole through the request that stores a whole-sender tap; the room has
  // Desk's route, a tap of Desk's channel 1 and a tap of Stage's channel 1.
  await post(hub, '/api/select_channel', { receiver_uuid: BOOTH, sender_uuid: STAGE });
  await post(hub, '/api/select_channel', { receiver_uuid: ROOM, sender_uuid: DESK, channel: 0, out_channel: -1 });
  await post(hub, '/api/select_channel', STAGE_CH1);
  // As a real receiver does, the booth reports the sender it plays as its peer.
  await nodes.set(BOOTH, { peer_ip: '127.0.0.1', peer_port: stagePort, state: 2 });
  const page = await s.openDashboard(hub);
  await eventually(async () => assert.equal((await graphWires(page, STAGE, BOOTH)).length, 1));
  await s.screenshot(page, 'what-plays-whole-sender-tap');

  // ✕ on the booth: the tap goes at once, its assignment empties and no wire is left.
  let mark = nodes.events.length;
  await page.click(`${gnode(BOOTH)} .gclear`);
  await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === BOOTH &&
    e.type === 'assignment' && e.body.entries.length === 0);
  assert.deepEqual(((await storedRoute(hub, BOOTH)) || {}).taps || [], []);
  // The booth, told to play nothing, reports no peer any more.
  await nodes.set(BOOTH, { peer_ip: '', peer_port: 0, state: 0 });
  await eventually(async () => {
    assert.deepEqual(await graphWires(page, STAGE, BOOTH), []);
    assert.equal(await hasClass(page, `${gnode(BOOTH)} > .gport`, 'linked'), false);
  });

  // ✕ on the room: Desk's route and Desk's tap go with the save; Stage's tap stays.
  mark = nodes.events.length;
  await page.click(`${gnode(ROOM)} .gclear`);
  await page.click('#view-graph .save-bar button[data-act="save"]');
  await eventually(async () => {
    const room = await storedRoute(hub, ROOM);
    assert.equal(room.primary_sender_uuid, '');
    assert.deepEqual((room.taps || []).map(t => [t.sender, t.channel, t.out_channel ?? -1]), [[STAGE, 0, -1]]);
  });
  await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === ROOM &&
    e.type === 'assignment' && e.body.entries.length === 1 && e.body.entries[0].port === stagePort);
  // Saved: the bar above the wires has gone (once the page has the hub's answer, which may come
  // after the hub has stored the route), and the wires lie where they stay.
  await eventually(async () => {
    assert.ok(await page.$eval('#view-graph .save-bar', b => b.hidden));
    assert.deepEqual(await graphWires(page, DESK, ROOM), []);
    assert.deepEqual(await graphWires(page, STAGE, ROOM), [{ tap: true, channel: '0' }]);
  });

  // A tap wire selected and deleted goes at once: the room plays nothing. Clicked until it is
  // selected: a poll draws the wires anew, and a hub slow to answer puts a banner above them.
  await eventually(async () => {
    const wire = await page.$eval('#graphWires', (svg, [sender, receiver]) => {
      const p = svg.querySelector(`.gwire-grab[data-sender="${sender}"][data-receiver="${receiver}"][data-tap="1"]`);
      const point = p.getPointAtLength(p.getTotalLength() / 4);
      const box = svg.getBoundingClientRect();
      return { x: box.left + point.x, y: box.top + point.y };
    }, [STAGE, ROOM]);
    await page.mouse.click(wire.x, wire.y);
    assert.equal(await page.$$eval('#graphWires .gwire.tap.selected', l => l.length), 1);
  }, { interval: 500 });
  mark = nodes.events.length;
  await page.keyboard.press('Delete');
  await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === ROOM &&
    e.type === 'assignment' && e.body.entries.length === 0);
  assert.deepEqual((await storedRoute(hub, ROOM)).taps || [], []);
  s.checkFaults();
});

browserTest('Node Router: an effect chain kept without its route is drawn as not playing', async (s) => {
  const chain = id => [{ node_id: id, type: 'gain', gain_db: -3 }];
  const hub = await s.startHub({
    config: { version: 1, routes: [
      { receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [], effect_chains: { [DESK]: chain('g-room') } },
      { receiver_uuid: BOOTH, primary_sender_uuid: '', fallback_sender_uuids: [], effect_chains: { [DESK]: chain('g-booth') } },
    ] },
  });
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'desk', levels: [0.5, 0.5] });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4] });
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', hostname: 'mixbox', levels: [0.2, 0.2] });
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  // Each chain is two wires, sender → gain → receiver; the booth's plays nothing.
  await eventually(async () => {
    assert.equal(await page.$$eval('#cvFxWires path.fx-wire', l => l.length), 4);
    assert.equal(await page.$$eval('#cvFxWires path.fx-wire.unrouted', l => l.length), 2, 'a chain that plays nothing is drawn playing');
  });
  assert.ok(await hasClass(page, `${cvCard(ROOM)} .cv-port`, 'linked'));
  assert.equal(await hasClass(page, `${cvCard(BOOTH)} .cv-port`, 'linked'), false);
  await s.screenshot(page, 'what-plays-kept-chain');
  s.checkFaults();
});
