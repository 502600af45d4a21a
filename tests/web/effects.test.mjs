// Effect cards, chain wiring, chain presets and group nodes on the Node Router, in Chromium against
// a real hub: every edit must reach the fake receiver as the chain the hub pushes.
import { browserTest, assert, eventually, failIfQuiet, routeWirePoint, shows } from './harness.mjs';

const DESK = '5e4de700-0000-4000-8000-0000000000c1';
const ROOM = '2ece1e00-0000-4000-8000-0000000000d1';
const BOOTH = '2ece1e00-0000-4000-8000-0000000000d2';

// The receiver reads parameters as 32-bit floats.
const near = (a, b) => typeof a === 'number' && Math.abs(a - b) < 1e-4;
const fxNode = id => `#cvFxCards .fx-node[data-node="${id}"]`;

function hubConfig(routes, layout) {
  return {
    version: 1,
    routes: routes.map(([receiver, sender, chain]) => ({
      receiver_uuid: receiver, primary_sender_uuid: sender, fallback_sender_uuids: [],
      ...(chain ? { effect_chains: { [sender]: chain } } : {}),
    })),
    layout,
  };
}

async function studio(s, config) {
  const hub = await s.startHub({ config });
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'stagebox', levels: [0.5, 0.4] });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4] });
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', hostname: 'mixbox', levels: [0.2, 0.2] });
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  // Wires are drawn once the inventory has settled.
  await eventually(async () => {
    assert.equal(await page.$$eval('#cvCards .cv-card', l => l.length), 3);
    assert.ok(await page.$eval('#cvNote', n => n.hidden));
  });
  return { hub, nodes, page };
}

// The next chain pushed to `receiver` that `match` accepts (the chain as the receiver reads it).
function chainPush(nodes, receiver, match) {
  return nodes.waitForPush(receiver, 'effects', body => body.chain && Array.isArray(body.chain.nodes) && match(body.chain));
}

async function center(page, selector) {
  const box = await eventually(async () => {
    const b = await page.locator(selector).boundingBox();
    assert.ok(b, `${selector} is not on screen`);
    return b;
  });
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

browserTest('Effect cards: a slider drag is sent as patches, survives polls while held and reaches the receiver', async (s) => {
  const chain = {
    nodes: [
      { node_id: 'g1', type: 'gain', gain_db: -6, pos_x: 270, pos_y: 0 },
      { node_id: 'e1', type: 'parametric_eq', num_bands: 5, pos_x: 520, pos_y: 0,
        bands: [['high_pass', 80, 0, 0.7], ['peak', 300, -3, 1], ['peak', 1200, 2, 1], ['peak', 4000, 4, 1.2], ['high_shelf', 10000, 3, 0.7]]
          .map(([type, frequency, gain_db, q]) => ({ type, frequency, gain_db, q })) },
      { node_id: 'c1', type: 'compressor', threshold_db: -24, ratio: 3, attack_ms: 5, release_ms: 120, makeup_gain_db: 4, pos_x: 900, pos_y: -40 },
      { node_id: 'v1', type: 'reverb', pos_x: 520, pos_y: 340 },
      { node_id: 'd1', type: 'delay', ping_pong: true, bypassed: true, pos_x: 270, pos_y: 340 },
    ],
    edges: [
      { from: '__sender__', to: 'g1' }, { from: 'g1', to: 'e1' }, { from: 'e1', to: 'c1' }, { from: 'c1', to: '__receiver__' },
      { from: 'g1', to: 'd1' }, { from: 'd1', to: 'v1' }, { from: 'v1', to: '__receiver__' },
    ],
  };
  const { nodes, page } = await studio(s, hubConfig([[ROOM, DESK, chain]],
    { [DESK]: { x: 0, y: 150 }, [ROOM]: { x: 1220, y: 150 }, [BOOTH]: { x: 1220, y: 420 } }));
  await eventually(async () => assert.equal(await page.$$eval('#cvFxCards .fx-node', l => l.length), 5));

  // Every card has its type's rows, ranges and readouts.
  await shows(() => page.$$eval(`${fxNode('c1')} .fx-row .fx-lbl`, l => l.map(e => e.textContent)),
    ['Thresh', 'Ratio', 'Attack', 'Release', 'Makeup']);
  await shows(() => page.$eval(`${fxNode('c1')} .fx-slider[data-key="ratio"]`, i => [i.min, i.max, i.step, i.value]), ['1', '20', '0.1', '3']);
  await shows(() => page.textContent(`${fxNode('c1')} .fx-slider[data-key="ratio"] + .fx-val`), '3.0:1');
  await shows(() => page.textContent(`${fxNode('v1')} .fx-slider[data-key="room_size"] + .fx-val`), '0.6', 'a missing value shows the default');
  await shows(() => page.textContent(`${fxNode('d1')} .fx-check + .fx-val`), 'on');
  await shows(() => page.$eval(`${fxNode('d1')} .fx-card`, c => c.classList.contains('bypassed')), true);
  await shows(() => page.$$eval(`${fxNode('e1')} .fx-band`, l => l.length), 5);
  await shows(() => page.$eval(`${fxNode('e1')} .fx-band select`, sel => sel.value), 'high_pass');
  await shows(() => page.$$eval('#cvFxWires .fx-grab', l => l.length), 7);
  await shows(() => page.$$eval('#cvFxWires .fx-wire.dead', l => l.length), 2, 'wires of a bypassed node are dimmed');
  await shows(() => page.$$eval('#cvPalette .fx-chip[data-type]', l => l.map(c => c.dataset.type)),
    ['gain', 'pan', 'hard_limiter', 'compressor', 'parametric_eq', 'noise_gate', 'de_esser', 'delay', 'reverb', 'saturator', 'mono', 'patch_point']);

  // The page's patches are held back while the slider is held, so the hub still has -6 dB when polled.
  const held = [];
  let open = null;
  const gate = new Promise(resolve => { open = resolve; });
  await page.route(url => url.pathname === '/api/effect_node', async route => {
    held.push(route.request().postDataJSON());
    await gate;
    await route.continue();
  });
  const slider = `${fxNode('g1')} .fx-slider[data-key="gain_db"]`;
  const box = await page.locator(slider).boundingBox();
  await page.$eval(fxNode('g1'), g => { g.querySelector('.fx-card').dataset.mark = 'kept'; });
  await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.78, box.y + box.height / 2, { steps: 3 });
  await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2, { steps: 3 });
  for (let i = 0; i < 2; i++) await page.waitForResponse(r => new URL(r.url()).pathname === '/api/status');
  await page.evaluate(() => new Promise(r => requestAnimationFrame(() => r())));
  assert.equal(await page.$eval(slider, i => i.value), '14.4', 'a poll reverted the slider mid-drag');
  assert.equal(await page.textContent(`${slider} + .fx-val`), '14 dB');
  assert.equal(await page.$eval(`${fxNode('g1')} .fx-card`, c => c.dataset.mark), 'kept', 'the card was rebuilt mid-drag');
  assert.equal(held.length, 1, 'more than one request open for one node');
  assert.deepEqual(held[0], { receiver_uuid: ROOM, sender_uuid: DESK, node_id: 'g1', patch: { gain_db: 12 } });
  await page.mouse.up();
  open();
  const push = await chainPush(nodes, ROOM, c => c.nodes.some(n => n.type === 'gain' && near(n.gain_db, 14.4)));
  assert.equal(push.body.chain.nodes.length, 5);
  assert.equal(held.length, 2, 'the queued values went as one patch');
  assert.deepEqual(held[1].patch, { gain_db: 14.4 });
  await eventually(async () => assert.equal(await page.$eval(slider, i => i.value), '14.4'));

  // The type's "Load" applies a built-in preset as one patch.
  await page.selectOption(`${fxNode('c1')} .fx-preset-list`, 'b:Vocal');
  await page.click(`${fxNode('c1')} .fx-presets button[title="Load selected preset"]`);
  await chainPush(nodes, ROOM, c => c.nodes.some(n => n.type === 'compressor' && near(n.threshold_db, -18) && near(n.ratio, 3) && near(n.makeup_gain_db, 3)));
  await shows(() => page.textContent('#toast'), 'Loaded preset: Vocal');

  await page.click('#cvToolbar [data-cam="fit"]');
  await page.mouse.move(5, 5);
  await s.screenshot(page, 'effects-chain');
  s.checkFaults();
});

browserTest('Effect wiring: a wire between two cards and a chip dropped on a route change the pushed chains', async (s) => {
  const chain = {
    nodes: [{ node_id: 'g1', type: 'gain', gain_db: 2, pos_x: 300, pos_y: 40 }, { node_id: 'v1', type: 'reverb', pos_x: 600, pos_y: 40 }],
    edges: [{ from: '__sender__', to: 'g1' }, { from: 'g1', to: '__receiver__' }, { from: 'v1', to: '__receiver__' }],
  };
  const { hub, nodes, page } = await studio(s, hubConfig([[ROOM, DESK, chain], [BOOTH, DESK, null]],
    { [DESK]: { x: 0, y: 150 }, [ROOM]: { x: 950, y: 40 }, [BOOTH]: { x: 950, y: 420 } }));
  await eventually(async () => assert.equal(await page.$$eval('#cvFxWires .fx-grab', l => l.length), 3));

  // Output port of the gain card onto the input port of the reverb card.
  const from = await center(page, `${fxNode('g1')} .fx-port.out`);
  const to = await center(page, `${fxNode('v1')} .fx-port.in`);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 30, from.y + 10, { steps: 3 });
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
  const push = await chainPush(nodes, ROOM, c => c.edges.some(e => e.from === 'g1' && e.to === 'v1'));
  assert.deepEqual(push.body.chain.edges.map(e => e.from + '>' + e.to).sort(),
    ['__sender__>g1', 'g1>__receiver__', 'g1>v1', 'v1>__receiver__']);
  await eventually(async () => assert.equal(await page.$$eval('#cvFxWires .fx-grab', l => l.length), 4));

  // The new wire selected and deleted goes out of the chain again.
  const mid = await page.$eval('#cvFxWires', layer => {
    const p = layer.querySelector('.fx-grab[data-from="g1"][data-to="v1"]');
    const point = p.getPointAtLength(p.getTotalLength() / 2);
    const m = p.getScreenCTM();
    return { x: point.x * m.a + m.e, y: point.y * m.d + m.f };
  });
  await page.mouse.click(mid.x, mid.y);
  await eventually(async () => assert.equal(await page.$$eval('#cvFxWires .fx-wire.selected', l => l.length), 1));
  await page.keyboard.press('Delete');
  await chainPush(nodes, ROOM, c => c.edges.length === 3 && !c.edges.some(e => e.from === 'g1' && e.to === 'v1'));

  // An effect chip armed by a click and then a click on the booth's plain route wire.
  await page.click('#cvPalette .fx-chip[data-type="delay"]');
  await shows(() => page.textContent('#toast'), 'Click a wire to add Delay (Esc to cancel)');
  const point = await routeWirePoint(page, BOOTH);
  await page.mouse.click(point.x, point.y);
  const booth = await chainPush(nodes, BOOTH, c => c.nodes.some(n => n.type === 'delay'));
  const delay = booth.body.chain.nodes.find(n => n.type === 'delay');
  assert.equal(delay.time_ms, 250);
  assert.deepEqual(booth.body.chain.edges.map(e => e.from + '>' + e.to),
    ['__sender__>' + delay.node_id, delay.node_id + '>__receiver__']);
  await eventually(async () => assert.equal(await page.textContent('#toast'), 'Added Delay to chain'));

  // Its delete button splices it out again: the booth's chain is gone.
  await page.click(`${fxNode(delay.node_id)} .fx-del`);
  await eventually(async () => {
    const r = (await hub.status()).receivers.find(x => x.uuid === BOOTH);
    assert.ok(!r.effect_chains || !r.effect_chains[DESK], 'the chain is still there');
  });
  assert.equal(await page.$(fxNode(delay.node_id)), null);

  // A chip armed and dropped on empty canvas makes a floating effect; wired into the room's gain
  // card it joins that chain just before it.
  await page.click('#cvPalette .fx-chip[data-type="saturator"]');
  const canvas = await page.locator('#cvSvg').boundingBox();
  await page.mouse.click(canvas.x + 40 + 400, canvas.y + 40 + 420);
  const floating = await eventually(async () => {
    const pool = (await hub.status()).floating_fx || [];
    assert.equal(pool.length, 1);
    return pool[0];
  });
  assert.equal(floating.type, 'saturator');
  await eventually(async () => assert.ok(await page.$eval(fxNode(floating.node_id), g => g.classList.contains('floating'))));
  const out = await center(page, `${fxNode(floating.node_id)} .fx-port.out`);
  const gainIn = await center(page, `${fxNode('g1')} .fx-port.in`);
  await page.mouse.move(out.x, out.y);
  await page.mouse.down();
  await page.mouse.move(out.x + 20, out.y - 20, { steps: 3 });
  await page.mouse.move(gainIn.x, gainIn.y, { steps: 8 });
  await page.mouse.up();
  const attached = await chainPush(nodes, ROOM, c => c.nodes.some(n => n.node_id === floating.node_id));
  assert.ok(attached.body.chain.edges.some(e => e.from === '__sender__' && e.to === floating.node_id));
  assert.ok(attached.body.chain.edges.some(e => e.from === floating.node_id && e.to === 'g1'));
  await eventually(async () => assert.deepEqual((await hub.status()).floating_fx || [], []));
  s.checkFaults();
});

browserTest('Chain presets: a group node is pushed flattened; a group saved as a preset goes onto another receiver', async (s) => {
  const { nodes, page } = await studio(s, hubConfig([[ROOM, DESK, null], [BOOTH, DESK, null]],
    { [DESK]: { x: 0, y: 150 }, [ROOM]: { x: 900, y: 20 }, [BOOTH]: { x: 900, y: 380 } }));

  // A built-in chain of two effects dragged onto the room's wire: one group card, two effects pushed.
  const chip = await center(page, '#cvPalette .fx-chip[data-preset="Music — Gentle EQ + glue compression"]');
  const point = await routeWirePoint(page, ROOM);
  await page.mouse.move(chip.x, chip.y);
  await page.mouse.down();
  await page.mouse.move(chip.x + 10, chip.y + 10, { steps: 2 });
  await page.mouse.move(point.x, point.y, { steps: 8 });
  await shows(() => page.$eval('.fx-ghost', g => g.textContent), '☰ Music — Gentle EQ + glue compression');
  await shows(() => page.$eval('.fx-drop-hit', p => p.dataset.receiver), ROOM, 'the wire under the chip is not lit');
  // The next status draws the wires anew while the chip is held: the wire under it stays lit.
  await page.$eval('.fx-drop-hit', p => { p.dataset.drawn = 'before'; });
  await page.waitForFunction(() => !document.querySelector('[data-drawn="before"]'), null, { timeout: 30000 });
  assert.equal(await page.$eval('.fx-drop-hit', p => p.dataset.receiver), ROOM, 'a new status put out the wire under the chip');
  await page.mouse.up();
  const room = await chainPush(nodes, ROOM, c => c.nodes.length === 2);
  assert.deepEqual(room.body.chain.nodes.map(n => n.type), ['parametric_eq', 'compressor']);
  const [eq, comp] = room.body.chain.nodes.map(n => n.node_id);
  assert.deepEqual(room.body.chain.edges.map(e => e.from + '>' + e.to).sort(), ['__sender__>' + eq, eq + '>' + comp, comp + '>__receiver__'].sort());
  const group = await eventually(async () => {
    const cards = await page.$$eval('#cvFxCards .fx-node', l => l.map(g => ({ id: g.dataset.node, title: g.querySelector('.fx-title').textContent, count: g.querySelector('.fx-count') && g.querySelector('.fx-count').textContent })));
    assert.equal(cards.length, 1);
    return cards[0];
  });
  assert.deepEqual([group.title, group.count], ['☰ Music — Gentle EQ + glue compression', '2 effects']);

  // The group editor adds a gain after them; the receiver gets three effects.
  await page.click(`${fxNode(group.id)} .fx-edit`);
  await page.selectOption('#fxGroupEditor .fx-group-type', 'gain');
  await page.click('#fxGroupEditor .fx-group-add button');
  await chainPush(nodes, ROOM, c => c.nodes.length === 3 && c.nodes[2].type === 'gain');
  await shows(() => page.$$eval('#fxGroupRows .fx-group-row', l => l.length), 3);
  await eventually(async () => assert.equal(await page.textContent(`${fxNode(group.id)} .fx-count`), '3 effects'));

  s.expectDialog(/^Save group as preset:/, { promptText: 'Desk vocal' });
  await page.click('#fxGroupEditor button:text("Save as preset…")');
  await eventually(async () => assert.equal(await page.textContent('#toast'), 'Saved "Desk vocal"'));
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ks_fx_presets'))['Desk vocal']);
  assert.deepEqual(stored.nodes.map(n => [n.node_id, n.type, 'pos_x' in n]),
    [['__n0', 'parametric_eq', false], ['__n1', 'compressor', false], ['__n2', 'gain', false]]);
  await page.click('#fxGroupEditor button:text("Close")');

  // The booth's "+ FX" badge opens the presets aimed at its wire; the saved preset goes there.
  await page.click(`#cvRouteWires .fx-badge[data-receiver="${BOOTH}"]`);
  await page.click('#fxPresetManager .fx-preset-row[data-preset="Desk vocal"] button:text("Add to wire")');
  const booth = await chainPush(nodes, BOOTH, c => c.nodes.length === 3);
  assert.deepEqual(booth.body.chain.nodes.map(n => n.type), ['parametric_eq', 'compressor', 'gain']);
  assert.ok(!booth.body.chain.nodes.some(n => n.type === 'chain_group'));
  assert.equal(booth.body.chain.edges.length, 4);
  await eventually(async () => assert.equal(await page.textContent('#toast'), 'Inserted "Desk vocal"'));
  assert.ok(await page.$('#cvPalette .fx-chip[data-preset="Desk vocal"]'), 'no chip for the saved preset');
  s.checkFaults();
});

// The page gives up a status poll after 4 s (POLL_TIMEOUT_MS): a poll held longer than that (a
// loaded machine takes longer over the steps between) raced nothing, and the case is made again
// with another effect.
browserTest('Effect cards: an effect just added stays on the canvas when a status answered before the hub stored it arrives', async (s) => {
  const { hub, page } = await studio(s, hubConfig([[ROOM, DESK, null]], { [DESK]: { x: 0, y: 150 }, [ROOM]: { x: 900, y: 20 }, [BOOTH]: { x: 900, y: 380 } }));
  const POLL_GIVEN_UP_MS = 4000;
  const stored = async () => {
    const receiver = (await hub.status()).receivers.find(r => r.uuid === ROOM);
    return Object.values((receiver && receiver.effect_chains) || {}).reduce((n, c) => n + ((c && c.nodes) || []).length, 0);
  };
  for (let added = 1; added <= 3; added++) {
    await page.click('#cvPalette .fx-chip[data-type="gain"]');
    const point = await routeWirePoint(page, ROOM);
    // The next status answer is taken from the hub at once and handed to the page only after the
    // effect is added and stored: a poll that raced the edit, as a loaded machine has them.
    let held = null;
    await page.route('**/api/status', async route => {
      if (held) return route.continue();
      held = { route, request: route.request(), at: Date.now() };
      held.response = await route.fetch();
    });
    const gaveUp = request => { if (held && request === held.request) held.failed = true; };
    page.on('requestfailed', gaveUp);
    await eventually(() => assert.ok(held && held.response, 'no status request held'));
    await page.mouse.click(point.x, point.y);
    await eventually(async () => assert.equal(await page.$$eval('#cvFxCards .fx-node', l => l.length), added));
    await eventually(async () => assert.equal(await stored(), added));
    const stale = await held.response.json();
    stale.hub.stale_for_test = true;
    const heldFor = Date.now() - held.at;
    await held.route.fulfill({ response: held.response, json: stale }).catch(() => { held.failed = true; });
    try {
      await eventually(async () => assert.ok(held.failed || await page.evaluate(() => lastSnapshot.hub.stale_for_test === true)));
    } catch (e) {
      if (heldFor <= POLL_GIVEN_UP_MS) throw e;
      held.failed = true;  // given up without a word
    }
    if (!held.failed) {
      assert.equal(await page.$$eval('#cvFxCards .fx-node', l => l.length), added, 'the effect just added left the canvas');
      break;
    }
    page.off('requestfailed', gaveUp);
    await page.unroute('**/api/status');
    await failIfQuiet(page, held.at, `the page gave up the status poll held for ${heldFor} ms`);
  }
  s.checkFaults();
});
