// Simple Connections and the Node Router in Chromium against a real hub: routes made by dragging
// wires reach the receiver as an assignment, canvas positions are kept by the hub, and a route
// save never undoes an effect chain or a label edited through the API while the page was saving.
import { browserTest, assert, card, doublePressOn, dragBetween, eventually, shows } from './harness.mjs';

const DESK = '5e4de700-0000-4000-8000-0000000000a1';
const STAGE = '5e4de700-0000-4000-8000-0000000000a2';
const ROOM = '2ece1e00-0000-4000-8000-0000000000b1';
const BOOTH = '2ece1e00-0000-4000-8000-0000000000b2';
const CHAIN = [{ node_id: 'g1', type: 'gain', gain_db: 3.5 }];
const LABEL = 'Booth, renamed meanwhile';

async function studio(s, hub) {
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'stagebox', levels: [0.6, 0.4] });
  await nodes.add({
    role: 'sender', uuid: STAGE, name: 'stagebox / Stage <b>Left</b>', hostname: 'stagebox', levels: [0.3, 0.3],
    channels_detail: [{ index: 0, label: 'Kick', level: 0.5 }, { index: 1, label: 'Snr', level: 0.2 }],
  });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4],
    devices: [{ name: 'Monitors', channels: 2, default: true }], selected: 0 });
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', hostname: 'mixbox', levels: [0.2, 0.2] });
  return nodes;
}

// The routes need the hub's configuration route; a hub built without it cannot take them.
async function configRoute(hub) {
  return (await fetch(hub.origin + '/api/config')).status === 200;
}

async function senderPort(hub, uuid) {
  return eventually(async () => {
    const s = (await hub.status()).senders.find(e => e.uuid === uuid);
    assert.ok(s && s.port > 0, `sender ${uuid} not reported yet`);
    return s.port;
  });
}

// The receiver's next assignment that names the sender at `port`.
function assignmentWith(nodes, receiver, port) {
  return nodes.waitForPush(receiver, 'assignment', body => body.entries.some(e => e.port === port));
}

// The first read of the configuration by the page is answered with what the hub held, but only
// after an effect chain and a label have been changed through the API: the page saves from a
// stale copy, which the hub refuses (the label was taken since), and it reads again: the
// browser says so for the refusal.
async function raceEditsWithSave(s, page, hub) {
  s.allowConsoleErrors(/the server responded with a status of 412 \(Precondition Failed\)/);
  const post = (path, body) => fetch(hub.origin + path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  // The copy the page reads holds labels: written back as it is, it would replace them all.
  assert.equal((await post('/api/label', { uuid: DESK, name: 'Desk' })).status, 200);
  let raced = false;
  await page.route(url => url.pathname === '/api/config', async route => {
    if (raced || route.request().method() !== 'GET') return route.fallback();
    raced = true;
    const stale = await route.fetch();
    for (const [path, body] of [['/api/effect_chain', { receiver_uuid: ROOM, sender_uuid: STAGE, chain: CHAIN }],
      ['/api/label', { uuid: BOOTH, name: LABEL }]]) {
      assert.equal((await post(path, body)).status, 200, `the edit of ${path} was refused`);
    }
    await route.fulfill({ response: stale });
  });
  return () => raced;
}

async function labelKept(hub) {
  const config = await (await fetch(hub.origin + '/api/config')).json();
  return config.labels && config.labels[BOOTH] === LABEL;
}

async function storedRoute(hub, receiver) {
  const config = await (await fetch(hub.origin + '/api/config')).json();
  return config.routes.find(r => r.receiver_uuid === receiver);
}

const gnode = uuid => `#graphArea .gnode:not(.chan)[data-uuid="${uuid}"]`;
const cvCard = uuid => `#cvCards .cv-card[data-uuid="${uuid}"]`;

// Where the Node Router draws the card of `uuid`, in graph units.
async function cardPlace(page, uuid) {
  const transform = await page.getAttribute(cvCard(uuid), 'transform');
  const m = /^translate\((-?[\d.]+),(-?[\d.]+)\)$/.exec(transform || '');
  assert.ok(m, `the card of ${uuid} is not placed: ${transform}`);
  return { x: Number(m[1]), y: Number(m[2]) };
}

// Drags the Node Router's card of `uuid` by its address line, `dx` and `dy` pixels, in two moves.
async function dragCard(page, uuid, dx, dy) {
  const grip = await page.locator(`${cvCard(uuid)} .cv-addr`).boundingBox();
  await page.mouse.move(grip.x + 20, grip.y + 5);
  await page.mouse.down();
  await page.mouse.move(grip.x + 20 + dx / 3, grip.y + 5 + dy / 3, { steps: 4 });
  await page.mouse.move(grip.x + 20 + dx, grip.y + 5 + dy, { steps: 4 });
  await page.mouse.up();
}

// Every request of `page` that may change something on a hub (any method but GET), as
// "METHOD path body". Asking a node which recording folders it has is a read, sent as a POST.
function watchWrites(page) {
  const writes = [];
  page.on('request', r => {
    if (r.method() === 'GET') return;
    const body = r.postData() || '';
    if (new URL(r.url()).pathname === '/api/fs' && JSON.parse(body).op === 'list') return;
    writes.push(`${r.method()} ${new URL(r.url()).pathname} ${body}`);
  });
  return writes;
}

// Resolves once `page` has asked its hub for its status `count` more times.
function polls(page, count) {
  return new Promise(resolve => {
    let seen = 0;
    const asked = r => {
      if (new URL(r.url()).pathname !== '/api/status' || ++seen < count) return;
      page.off('request', asked);
      resolve();
    };
    page.on('request', asked);
  });
}

const VIEW_DRAWN = {
  graph: `#graphArea .gnode[data-uuid="${BOOTH}"]`, canvas: `#cvCards .cv-card[data-uuid="${BOOTH}"]`,
  list: `#receivers .card[data-uuid="${BOOTH}"]`, mixer: `#mxStrips .mx-strip[data-uuid="${BOOTH}"]`,
  hwmixer: `#hwmStrips .mx-strip[data-uuid="${BOOTH}"]`, record: `#recList .rec-row[data-key="${BOOTH}"]`,
};

// A view that is only looked at writes nothing: the Node Router places the endpoints that have no
// place on the page alone, and stores a place only for a card the operator moves.
browserTest('opening every view writes nothing; only a card moved on the Node Router is stored', async (s) => {
  const hub = await s.startHub();
  await studio(s, hub);
  const page = await s.openDashboard(hub);
  const writes = watchWrites(page);
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  for (const view of Object.keys(VIEW_DRAWN)) {
    await page.click(`.tab[data-view="${view}"]`);
    await page.waitForSelector(VIEW_DRAWN[view]);
    await polls(page, 3);
  }
  await page.click('.tab[data-view="canvas"]');
  await polls(page, 3);
  assert.deepEqual(writes, [], 'the views wrote as they were looked at');
  assert.deepEqual((await hub.status()).layout, {});
  const placed = {};
  for (const uuid of [DESK, STAGE, ROOM, BOOTH]) placed[uuid] = await cardPlace(page, uuid);

  // The card moved is stored, and only it; the others stay where the page placed them.
  await dragCard(page, DESK, 60, 200);
  const moved = { x: placed[DESK].x + 60, y: placed[DESK].y + 200 };
  await eventually(async () => assert.deepEqual((await hub.status()).layout, { [DESK]: moved }));
  assert.deepEqual(writes.map(w => w.split(' ').slice(0, 2).join(' ')), ['POST /api/layout']);
  await polls(page, 2);
  for (const uuid of [STAGE, ROOM, BOOTH]) assert.deepEqual(await cardPlace(page, uuid), placed[uuid], `${uuid} stayed`);

  // Another page places them as this one did, and writes nothing either.
  const other = await s.openDashboard(hub);
  const otherWrites = watchWrites(other);
  await other.click('.tab[data-view="canvas"]');
  await other.waitForSelector(VIEW_DRAWN.canvas);
  await polls(other, 3);
  await eventually(async () => assert.deepEqual(await cardPlace(other, DESK), moved));
  for (const uuid of [STAGE, ROOM, BOOTH]) assert.deepEqual(await cardPlace(other, uuid), placed[uuid], `${uuid} on another page`);
  assert.deepEqual(otherWrites, []);
  s.checkFaults();
});

browserTest('Simple Connections: a dragged wire is staged, saved and assigned; a chain edited meanwhile stays', async (s, t) => {
  const hub = await s.startHub();
  if (!(await configRoute(hub))) return t.skip('this hub has no configuration route');
  const nodes = await studio(s, hub);
  const deskPort = await senderPort(hub, DESK);
  const page = await s.openDashboard(hub);
  await shows(() => page.$eval('.tab.active', e => e.dataset.view), 'graph');
  await eventually(async () => assert.equal(await page.$$eval('#graphArea .gnode', l => l.length), 4));

  // Labels lose the machine prefix and stay text; nodes are boxed per machine.
  await shows(() => page.textContent(`${gnode(STAGE)} .gname`), 'Stage <b>Left</b>');
  await shows(() => page.$$eval('#graphArea .gbox-title', l => l.map(e => e.textContent)), ['stagebox', 'mixbox']);
  await shows(() => page.textContent(`${gnode(ROOM)} .gdevice`), '🔊 Monitors');
  await shows(() => page.getAttribute(`${gnode(STAGE)} .gexpand`, 'title'), 'Expand 2 channels');

  // A wire from the sender's port to a receiver stages the route; nothing is sent yet.
  await shows(() => page.$eval('#view-graph .save-bar', b => b.hidden), true);
  await dragBetween(page, `${gnode(DESK)} > .gport`, gnode(ROOM));
  await eventually(async () => {
    assert.equal(await page.$eval('#view-graph .save-bar', b => b.hidden), false);
    assert.ok(await page.$eval(gnode(ROOM), n => n.classList.contains('staged')));
    assert.equal(await page.$$eval('#graphWires path.gwire.pending', l => l.length), 1);
  });
  await shows(() => page.textContent('#view-graph .save-bar span'), 'Unsaved route changes');
  assert.equal(nodes.pushes(ROOM, 'assignment').some(p => p.body.entries.some(e => e.port === deskPort)), false);
  // The canvas's save bar follows the same staged edits.
  await shows(() => page.$eval('#view-canvas .save-bar', b => b.hidden), false);

  // A second wire to the other receiver, then one dropped on empty space undoes it.
  await dragBetween(page, `${gnode(DESK)} > .gport`, gnode(BOOTH));
  await eventually(async () => assert.equal(await page.$$eval('#graphWires path.gwire.pending', l => l.length), 2));
  await page.click(`${gnode(BOOTH)} .gclear`);
  await eventually(async () => assert.equal(await page.$$eval('#graphWires path.gwire.pending', l => l.length), 1));

  const raced = await raceEditsWithSave(s, page, hub);
  await page.click('#view-graph .save-bar button[data-act="save"]');
  await eventually(async () => assert.equal(await page.textContent('#toast'), 'Routes saved'));
  assert.ok(raced(), 'the save did not read the configuration');
  const push = await assignmentWith(nodes, ROOM, deskPort);
  assert.equal(push.body.entries.length, 1);

  const room = await storedRoute(hub, ROOM);
  assert.equal(room.primary_sender_uuid, DESK);
  assert.deepEqual(room.effect_chains[STAGE].nodes.map(n => n.node_id), ['g1'], 'the save overwrote the chain edit');
  assert.ok(await labelKept(hub), 'the save overwrote the label given meanwhile');
  const booth = await storedRoute(hub, BOOTH);
  assert.ok(!booth || booth.primary_sender_uuid === '', 'the cleared route was saved with a sender');

  // Once the hub reports the route the staged state is gone and the wire is a live one.
  await eventually(async () => {
    assert.ok(await page.$eval('#view-graph .save-bar', b => b.hidden));
    assert.equal(await page.$$eval('#graphWires path.gwire.pending', l => l.length), 0);
    assert.ok(await page.$$eval('#graphWires .gwire-grab', l => l.length) >= 1);
  });
  await shows(() => page.$eval(`${gnode(DESK)} > .gport`, p => p.classList.contains('linked')), true);
  // The chain's sender has no route to the room: its chain shows as kept, not as a wire.
  await eventually(async () => {
    const grabbed = await page.$$eval(`#graphWires .gwire-grab[data-receiver="${ROOM}"]`, l => l.map(p => p.dataset.sender).sort());
    assert.deepEqual(grabbed, [DESK]);
    assert.equal(await page.$$eval(`#graphWires path.gwire.unrouted[data-sender="${STAGE}"][data-receiver="${ROOM}"]`, l => l.length), 1);
  });

  // A click on a wire selects it; Delete stages its removal, Discard drops the staged edit.
  const wire = await page.$eval('#graphWires', (svg, sender) => {
    const p = svg.querySelector(`.gwire-grab[data-sender="${sender}"]`);
    const point = p.getPointAtLength(p.getTotalLength() / 2);
    const box = svg.getBoundingClientRect();
    return { x: box.left + point.x, y: box.top + point.y };
  }, DESK);
  await page.mouse.click(wire.x, wire.y);
  await eventually(async () => assert.equal(await page.$$eval('#graphWires .gwire.selected', l => l.length), 1));
  await page.keyboard.press('Delete');
  await eventually(async () => assert.equal(await page.$eval('#view-graph .save-bar', b => b.hidden), false));
  await shows(() => page.$eval(gnode(ROOM), n => n.classList.contains('staged')), true);
  await page.click('#view-graph .save-bar button[data-act="discard"]');
  await eventually(async () => assert.ok(await page.$eval('#view-graph .save-bar', b => b.hidden)));
  assert.equal((await storedRoute(hub, ROOM)).primary_sender_uuid, DESK);

  await page.click(`${gnode(STAGE)} .gexpand`);
  await eventually(async () => assert.equal(await page.$$eval(`#graphArea .gnode.chan[data-uuid="${STAGE}"]`, l => l.length), 2));
  await shows(() => page.$$eval(`#graphArea .gnode.chan[data-uuid="${STAGE}"] .gname`, l => l.map(e => e.textContent)),
    ['⤷ Kick', '⤷ Snr']);
  await s.screenshot(page, 'dashboard-simple-connections');

  s.checkFaults();
});

browserTest('Node Router: positions are kept, a dragged wire routes at once, a chain edited meanwhile stays', async (s, t) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const deskPort = await senderPort(hub, DESK);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => assert.equal(await page.$$eval('#cvCards .cv-card', l => l.length), 4));

  // The page places every endpoint that has no place, on the page alone: senders in the left
  // column, receivers in the right.
  const before = await eventually(async () => {
    const [desk, room] = [await cardPlace(page, DESK), await cardPlace(page, ROOM)];
    assert.equal(desk.x, 40, 'senders are placed in the left column');
    assert.equal(room.x, 400, 'receivers are placed in the right column');
    return desk;
  });
  assert.deepEqual((await hub.status()).layout, {}, 'nothing was stored');
  await shows(() => page.textContent(`${cvCard(STAGE)} .cv-label`), 'Stage <b>Left</b>');
  await shows(() => page.textContent(`${cvCard(STAGE)} .cv-line`), '● Master Out (2 in)');

  // Wires wait until the inventory has settled.
  await eventually(async () => assert.ok(await page.$eval('#cvNote', n => n.hidden)));

  // A card dragged by (60, 300) pixels at zoom 1 is stored there, and is there after a reload.
  await dragCard(page, DESK, 60, 300);
  const moved = { x: before.x + 60, y: before.y + 300 };
  await eventually(async () => assert.deepEqual((await hub.status()).layout[DESK], moved));
  await page.reload();
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => assert.equal(await page.getAttribute(cvCard(DESK), 'transform'), `translate(${moved.x},${moved.y})`));

  // Channel ports open under the card.
  await page.click(`${cvCard(STAGE)} .cv-toggle`);
  await eventually(async () => assert.equal(await page.$$eval(`${cvCard(STAGE)} .cv-chan-dot`, l => l.length), 2));
  await shows(() => page.$$eval(`${cvCard(STAGE)} .cv-chan-label`, l => l.map(e => e.textContent)), ['Kick', 'Snr']);

  if (!(await configRoute(hub))) {
    await s.screenshot(page, 'dashboard-node-router');
    s.checkFaults();
    return t.skip('positions checked; routing needs the hub\'s configuration route');
  }

  // A wire from the sender's port to a receiver card is saved at once and shown at once.
  const raced = await raceEditsWithSave(s, page, hub);
  await dragBetween(page, `${cvCard(DESK)} .cv-port-grab`, `${cvCard(ROOM)} .cv-label`);
  await eventually(async () => assert.ok(await page.$$eval('#cvRouteWires path.cv-wire', l => l.length) >= 1));
  const push = await assignmentWith(nodes, ROOM, deskPort);
  assert.equal(push.body.entries.length, 1);
  assert.ok(raced(), 'the route save did not read the configuration');
  const room = await storedRoute(hub, ROOM);
  assert.equal(room.primary_sender_uuid, DESK);
  assert.deepEqual(room.effect_chains[STAGE].nodes.map(n => n.node_id), ['g1'], 'the route save overwrote the chain edit');
  assert.ok(await labelKept(hub), 'the route save overwrote the label given meanwhile');
  assert.ok(await page.$eval('#view-canvas .save-bar', b => b.hidden), 'canvas edits stage nothing');
  await eventually(async () => assert.ok(await page.$eval(`${cvCard(DESK)} .cv-port`, p => p.classList.contains('linked'))));
  await s.screenshot(page, 'dashboard-node-router');

  // Selecting the wire and pressing Delete takes the sender out of the route.
  await eventually(async () => assert.ok(await page.$eval('#cvNote', n => n.hidden)));
  // Measured inside the page in one go: the layer is redrawn on every poll. A quarter along the
  // wire, clear of the "+ FX" badge in its middle.
  const wire = await eventually(() => page.$eval('#cvRouteWires', (layer, [sender, receiver]) => {
    const p = layer.querySelector(`.cv-grab[data-sender="${sender}"][data-receiver="${receiver}"]`);
    const point = p.getPointAtLength(p.getTotalLength() / 4);
    const m = p.getScreenCTM();
    return { x: point.x * m.a + m.e, y: point.y * m.d + m.f };
  }, [DESK, ROOM]));
  await page.mouse.click(wire.x, wire.y);
  await eventually(async () => assert.equal(await page.$$eval('#cvRouteWires .cv-wire.selected', l => l.length), 1));
  const mark = nodes.events.length;
  await page.keyboard.press('Delete');
  await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === ROOM &&
    e.type === 'assignment' && e.body.entries.length === 0);
  await eventually(async () => assert.equal((await storedRoute(hub, ROOM)).primary_sender_uuid, ''));
  assert.deepEqual((await storedRoute(hub, ROOM)).effect_chains[STAGE].nodes.map(n => n.node_id), ['g1']);

  s.checkFaults();
});

// What the hub configuration holds for one route of `receiver`, with the chain under `key`.
function routeWithChain(receiver, sender, key, chain) {
  return { receiver_uuid: receiver, primary_sender_uuid: sender, fallback_sender_uuids: [], effect_chains: { [key]: chain } };
}

browserTest('Simple Connections: a route cleared on a receiver with an effect chain shows as gone and can be made again', async (s, t) => {
  const hub = await s.startHub({ config: { version: 1, routes: [routeWithChain(ROOM, DESK, DESK, CHAIN)] } });
  if (!(await configRoute(hub))) return t.skip('this hub has no configuration route');
  const nodes = await studio(s, hub);
  const deskPort = await senderPort(hub, DESK);
  const page = await s.openDashboard(hub);
  const routed = `#graphWires .gwire-grab[data-sender="${DESK}"][data-receiver="${ROOM}"]`;
  await eventually(async () => assert.ok(await page.$$eval(routed, l => l.length) >= 1));

  // Cleared and saved: the hub keeps the chain, but no wire claims the route.
  await page.click(`${gnode(ROOM)} .gclear`);
  await page.click('#view-graph .save-bar button[data-act="save"]');
  await eventually(async () => assert.equal((await storedRoute(hub, ROOM)).primary_sender_uuid, ''));
  assert.deepEqual((await storedRoute(hub, ROOM)).effect_chains[DESK].nodes.map(n => n.node_id), ['g1']);
  await eventually(async () => {
    assert.equal(await page.$$eval(routed, l => l.length), 0, 'the cleared route is still drawn as a wire');
    assert.equal(await page.$$eval(`#graphWires path.gwire.unrouted[data-sender="${DESK}"][data-receiver="${ROOM}"]`, l => l.length), 1);
    assert.match(await page.textContent(`${gnode(ROOM)} .gunrouted`), /^⛓ Desk Mic: effect chain kept, not routed$/);
  });

  // The fake receiver tells what it was sent in the order the hub sent it, but may tell it late:
  // what it tells after the clear's assignment was sent after the clear.
  const clearPush = await nodes.waitForPush(ROOM, 'assignment', body => body.entries.length === 0);
  const mark = nodes.events.indexOf(clearPush) + 1;

  // A wire dragged again stages the route; saved, it plays through the chain it kept.
  await dragBetween(page, `${gnode(DESK)} > .gport`, gnode(ROOM));
  await eventually(async () => assert.equal(await page.$$eval('#graphWires path.gwire.pending', l => l.length), 1));
  await page.click('#view-graph .save-bar button[data-act="save"]');
  await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === ROOM &&
    e.type === 'assignment' && e.body.entries.some(x => x.port === deskPort));
  const room = await storedRoute(hub, ROOM);
  assert.equal(room.primary_sender_uuid, DESK);
  assert.deepEqual(room.effect_chains[DESK].nodes.map(n => n.node_id), ['g1']);
  await eventually(async () => {
    assert.equal(await page.$$eval(routed, l => l.length), 1);
    assert.equal(await page.$$eval(`${gnode(ROOM)} .gunrouted`, l => l.length), 0);
  });
  s.checkFaults();
});

// Buttons of a view that every poll redraws, each with what its press does. A poll answered while
// the button is held down redraws the view: the press still does what it does.
const PRESSED_WHILE_REDRAWN = [
  { name: 'Simple Connections ✕ stages the route cleared', button: `${gnode(ROOM)} .gclear`,
    done: async ({ page }) => {
      assert.ok(await page.isVisible('#view-graph .save-bar'), 'nothing is staged');
      assert.equal(await page.textContent('#view-graph .save-bar span'), 'Unsaved route changes');
    } },
  { name: 'Simple Connections mute mutes the receiver', button: `${gnode(ROOM)} .gmute`,
    done: async ({ writes }) => assert.ok(writes.some(w => w.path === '/api/mute' && w.body.receiver_uuid === ROOM && w.body.muted === true),
      JSON.stringify(writes)) },
];

browserTest('a button pressed while a poll redraws its view does what it does', async (s) => {
  const hub = await s.startHub({ config: { version: 1, routes: [routeWithChain(ROOM, DESK, DESK, CHAIN)] } });
  await studio(s, hub);
  const page = await s.openDashboard(hub);
  const writes = [];
  page.on('request', r => {
    if (r.method() === 'POST') writes.push({ path: new URL(r.url()).pathname, body: JSON.parse(r.postData() || '{}') });
  });
  await eventually(async () => assert.ok(await page.$$eval(`#graphWires .gwire-grab[data-receiver="${ROOM}"]`, l => l.length) >= 1));
  for (const c of PRESSED_WHILE_REDRAWN) {
    const box = await eventually(async () => {
      const b = await page.locator(c.button).boundingBox();
      assert.ok(b, `${c.button} is not on screen`);
      return b;
    });
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => renderView(activeView));  // as a poll answered now does
    await page.mouse.up();
    await eventually(() => c.done({ page, writes }).catch(e => { e.message = `${c.name}: ${e.message}`; throw e; }));
  }
  s.checkFaults();
});

browserTest('Node Router: a double-click on a sender\'s gain knob sets unity gain', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  const knob = `${cvCard(DESK)} .cv-knob`;
  const gainPush = (mark, match) => nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' &&
    e.uuid === DESK && e.type === 'control' && e.body.op === 3 && match(e.body.value));

  // Dragged 45 pixels down from unity: 0.4 (150 pixels span the whole range of 2).
  const b = await eventually(async () => {
    const box = await page.locator(knob).boundingBox();
    assert.ok(box, 'no gain knob');
    return box;
  });
  let mark = nodes.events.length;
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2 + 20, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2 + 45, { steps: 3 });
  await page.mouse.up();
  const turned = await gainPush(mark, v => Math.abs(v - 0.4 * 16384) <= 2);
  // The sender reports the gain it was sent, as a real one does: the knob shows what it plays.
  await nodes.set(DESK, { gain: turned.body.value / 16384 });
  await eventually(async () => assert.match(await page.getAttribute(knob, 'title'), /^Master gain -8\.0 dB/));

  mark = nodes.events.length;
  await doublePressOn(page, knob);
  await gainPush(mark, v => v === 16384);
  await nodes.set(DESK, { gain: 1 });
  await eventually(async () => assert.match(await page.getAttribute(knob, 'title'), /^Master gain \+0\.0 dB/));
  s.checkFaults();
});

browserTest('Full List: a device menu keeps its focus while status polls redraw the list', async (s) => {
  const hub = await s.startHub();
  await studio(s, hub);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="list"]');
  const menu = `${card(ROOM)} .card-device select`;
  await page.waitForSelector(menu);
  await page.focus(menu);
  // Each poll writes the cards' counters again; two polls later the menu still has the focus.
  await page.$eval('#receivers', column => {
    window.__redraws = 0;
    new MutationObserver(() => { window.__redraws++; }).observe(column, { childList: true, subtree: true, characterData: true });
  });
  for (let poll = 1; poll <= 2; poll++) {
    await page.evaluate(() => { window.__redraws = 0; });
    await eventually(async () => assert.ok(await page.evaluate(() => window.__redraws > 0), 'the list was not redrawn'));
    assert.ok(await page.$eval(menu, select => document.activeElement === select), `the device menu lost its focus at poll ${poll}`);
  }
  s.checkFaults();
});
