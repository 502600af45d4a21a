// What the page shows when the hub does not take an edit: against a real hub that hangs, one that
// is stopped and one that cannot write its configuration. An effect card goes back to the hub's
// value as soon as the page knows its change was not made, whether or not the hub answers again;
// a route removal not yet saved, or sent and not yet answered, is drawn as a wire marked to go,
// as it still plays; and every refusal says the hub's reason.
import { addDeskAndReceivers, browserTest, assert, eventually, promptly, routeWirePoint, shows } from './harness.mjs';

const DESK = '3ef05a10-0000-4000-8000-0000000000a1';
const ROOM = '3ef05a10-0000-4000-8000-0000000000b1';
const BOOTH = '3ef05a10-0000-4000-8000-0000000000b2';
// The time limit of the page's requests.
const REQUEST_TIMEOUT_MS = 10000;
// What the browser reports of requests to a hub that is stopped, hangs or refuses.
const DOWN_ERRORS = [/ERR_|Failed to load resource|WebSocket/];
const UNSAVED = 'failed to write config to disk';
// A few of the page's ticks: how soon a quiet machine shows what a refusal brings (promptly()).
const AT_ONCE_MS = 2000;
// How soon a quiet machine shows a hub that hangs or stopped as not answering.
const SHOWN_LOST_MS = 8000;
// How long a loaded machine may take past what a quiet one takes.
const LOADED_MS = 60000;

const text = (page, selector) => page.$eval(selector, e => e.textContent);
const count = (page, selector) => page.$$eval(selector, l => l.length);
const fxNode = id => `#cvFxCards .fx-node[data-node="${id}"]`;
const FX_GAIN = `${fxNode('g1')} .fx-slider[data-key="gain_db"]`;
const gnode = uuid => `#graphArea .gnode:not(.chan)[data-uuid="${uuid}"]`;
const graphWire = (receiver, cls = '') => `#graphWires path.gwire${cls}[data-receiver="${receiver}"][data-sender="${DESK}"]`;
const SAVE_BAR = '#view-graph .save-bar';

// The room plays the desk through a gain effect at -6 dB; the booth plays the desk straight.
const CONFIG = {
  version: 1,
  routes: [
    { receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [], effect_chains: { [DESK]: {
      nodes: [{ node_id: 'g1', type: 'gain', gain_db: -6, pos_x: 420, pos_y: 60 }],
      edges: [{ from: '__sender__', to: 'g1' }, { from: 'g1', to: '__receiver__' }] } } },
    { receiver_uuid: BOOTH, primary_sender_uuid: DESK, fallback_sender_uuids: [] },
  ],
  layout: { [DESK]: { x: 0, y: 150 }, [ROOM]: { x: 900, y: 20 }, [BOOTH]: { x: 900, y: 380 } },
  record_profiles: [{ name: 'Venue A', base_path: '/data/venue', session_default: 'Gig' }],
};

async function studio(s) {
  const hub = await s.startHub({ config: CONFIG });
  const nodes = await s.startNodes(hub);
  await addDeskAndReceivers(nodes, DESK, [[ROOM, 'Control Room'], [BOOTH, 'Booth']]);
  const page = await s.openDashboard(hub);
  return { hub, nodes, page };
}

async function openCanvas(page) {
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => {
    assert.equal(await count(page, '#cvCards .cv-card'), 3);
    assert.ok(await page.$eval('#cvNote', n => n.hidden));
  }, { timeout: 60000 });
}

// The gain of the room's effect as the hub holds it.
async function heldGain(hub) {
  const config = await (await fetch(hub.origin + '/api/config')).json();
  const route = config.routes.find(r => r.receiver_uuid === ROOM);
  return route.effect_chains[DESK].nodes.find(n => n.node_id === 'g1').gain_db;
}

async function fxGainShown(page) {
  return [await page.$eval(FX_GAIN, i => i.value), await text(page, `${FX_GAIN} + .fx-val`)];
}

// Waits for the notification `refusal` (a text or a pattern), which a quiet machine shows within
// `quietMs` of `since` (promptly()).
function saysRefused(page, refusal, quietMs, since = Date.now()) {
  return promptly(page, quietMs, `the refusal "${refusal}" shown`, async () => {
    const shown = await text(page, '#toast');
    if (refusal instanceof RegExp) assert.match(shown, refusal);
    else assert.equal(shown, refusal);
  }, { since, timeout: quietMs + LOADED_MS });
}

// Waits for `check` to hold, as a quiet machine has it within AT_ONCE_MS of `since`.
function atOnce(page, what, check, since = Date.now()) {
  return promptly(page, AT_ONCE_MS, what, check, { since, timeout: LOADED_MS });
}

// ---- An effect card whose change the hub did not answer -------------------------------------------

// `waits`: the page waits for the hub's answer until its time limit.
const OUTAGES = [
  { name: 'hung', refusal: `Effect change not applied: the hub did not answer within ${REQUEST_TIMEOUT_MS / 1000} s`,
    waits: true, wait: REQUEST_TIMEOUT_MS + 20000,
    down: hub => { const thaw = hub.freeze(); return async () => thaw(); } },
  { name: 'stopped', refusal: 'Effect change not applied: the hub did not answer (Failed to fetch)', wait: 10000,
    down: async hub => { await hub.stop(); return () => hub.start(); } },
];

browserTest('an effect change the hub did not answer: the card shows the hub\'s value at the refusal, hung or stopped', async (s) => {
  const { hub, nodes, page } = await studio(s);
  await openCanvas(page);
  await eventually(async () => assert.deepEqual(await fxGainShown(page), ['-6', '-6.0 dB']));
  const mark = nodes.events.length;
  const allow = s.allowConsoleErrors(...DOWN_ERRORS);
  for (const outage of OUTAGES) {
    const downAt = Date.now();
    const up = await outage.down(hub);
    await promptly(page, SHOWN_LOST_MS, `${outage.name}: the hub shown not answering`,
      async () => assert.ok(await page.isVisible('#hubLost')), { since: downAt, timeout: LOADED_MS });
    // 80 % along the slider: +14.4 dB, shown while the page waits for the hub.
    const b = await page.locator(FX_GAIN).boundingBox();
    const madeAt = Date.now();
    await page.mouse.click(b.x + b.width * 0.8, b.y + b.height / 2);
    if (outage.waits) assert.deepEqual(await fxGainShown(page), ['14.4', '14 dB'], outage.name);
    await saysRefused(page, outage.refusal, outage.wait, madeAt);
    // The hub has still not answered: the card shows the last value it served.
    await atOnce(page, `${outage.name}: the card back at the hub's value`,
      async () => assert.deepEqual(await fxGainShown(page), ['-6', '-6.0 dB'], outage.name));
    assert.ok(await page.isVisible('#hubLost'), `${outage.name}: the hub answered meanwhile`);
    await s.screenshot(page, `refusals-effect-${outage.name}`);
    await up();
    await eventually(async () => assert.ok(await page.isHidden('#hubLost')), { timeout: 30000 });
    assert.equal(await heldGain(hub), -6, `${outage.name}: the hub took the change`);
    assert.deepEqual(await fxGainShown(page), ['-6', '-6.0 dB'], outage.name);
  }
  // Nor did the receiver get it: every chain it was sent holds the effect at -6 dB.
  const sent = nodes.events.slice(mark).filter(e => e.event === 'push' && e.uuid === ROOM && e.type === 'effects');
  assert.deepEqual(sent.map(e => (e.body.chain.nodes || []).find(n => n.node_id === 'g1')).filter(n => !n || n.gain_db !== -6), []);
  allow();
});

// ---- A route removal that is not made ------------------------------------------------------------

browserTest('a route removal the hub refused to save is drawn staged, its wire still there, in both views that draw routes', async (s) => {
  const { hub, page } = await studio(s);
  await eventually(async () => assert.equal(await count(page, graphWire(ROOM, ':not(.pending):not(.removing)')), 1));
  await page.click(`${gnode(ROOM)} .gclear`);
  // Staged: the wire that plays stays, marked to go.
  await atOnce(page, 'a route removal shown staged', async () => {
    assert.ok(await page.isVisible(SAVE_BAR));
    assert.equal(await count(page, graphWire(ROOM, '.removing')), 1);
    assert.equal(await count(page, graphWire(ROOM, ':not(.removing)')), 0);
  });

  const allow = s.allowConsoleErrors(/status of 500/);
  const permit = await hub.forbidSaving();
  await page.click(`${SAVE_BAR} button[data-act="save"]`);
  await saysRefused(page, `Save failed: ${UNSAVED}`, 30000);
  await atOnce(page, 'a refused save shown staged still', async () => {
    assert.equal(await text(page, `${SAVE_BAR} span`), 'Unsaved route changes');
    assert.equal(await count(page, graphWire(ROOM, '.removing')), 1);
    assert.ok(await page.$eval(gnode(ROOM), n => n.classList.contains('staged')));
  });
  // The booth's route, not staged, is drawn as it plays.
  await shows(() => count(page, graphWire(BOOTH, ':not(.pending):not(.removing)')), 1);
  await s.screenshot(page, 'refusals-route-staged-graph');

  // The Node Router draws the room's route as staged too: through its effect chain, marked to go.
  await openCanvas(page);
  await atOnce(page, 'the staged removal shown on the Node Router', async () => {
    assert.ok(await count(page, `#cvFxWires path.fx-wire.removing`) >= 2, 'the chain\'s wires are not marked');
    assert.equal(await count(page, `#cvRouteWires path.cv-wire.removing`), 0);
  });
  await s.screenshot(page, 'refusals-route-staged-canvas');

  // Discarded: drawn as it plays again.
  await page.click('.tab[data-view="graph"]');
  await page.click(`${SAVE_BAR} button[data-act="discard"]`);
  await atOnce(page, 'a discarded removal shown gone', async () => {
    assert.equal(await count(page, graphWire(ROOM, '.removing')), 0);
    assert.equal(await count(page, graphWire(ROOM, ':not(.pending)')), 1);
  });
  permit();
  allow();
});

browserTest('a wire deleted on the Node Router while the hub hangs is drawn going until the refusal, then as it plays', async (s) => {
  const { hub, page } = await studio(s);
  await openCanvas(page);
  const wire = `#cvRouteWires path.cv-wire[d]`;
  await eventually(async () => assert.equal(await count(page, `${wire}:not(.pending):not(.removing)`), 1));
  const point = await routeWirePoint(page, BOOTH);
  await page.mouse.click(point.x, point.y);
  await eventually(async () => assert.equal(await count(page, `${wire}.selected`), 1));
  const allow = s.allowConsoleErrors(...DOWN_ERRORS);
  const thaw = hub.freeze();
  const deletedAt = Date.now();
  await page.keyboard.press('Delete');
  await atOnce(page, 'a wire deleted shown going', async () => assert.equal(await count(page, `${wire}.removing`), 1), deletedAt);
  await s.screenshot(page, 'refusals-route-going-canvas');
  await saysRefused(page, `Route change failed: the hub did not answer within ${REQUEST_TIMEOUT_MS / 1000} s`,
    3 * REQUEST_TIMEOUT_MS + 10000, deletedAt);
  await atOnce(page, 'a refused deletion shown as it plays', async () => {
    assert.equal(await count(page, `${wire}.removing`), 0);
    assert.equal(await count(page, `${wire}:not(.pending)`), 1);
  });
  assert.ok(await page.isVisible('#hubLost'), 'the hub answered meanwhile');
  thaw();
  await eventually(async () => assert.ok(await page.isHidden('#hubLost')), { timeout: 30000 });
  const config = await (await fetch(hub.origin + '/api/config')).json();
  assert.equal(config.routes.find(r => r.receiver_uuid === BOOTH).primary_sender_uuid, DESK);
  allow();
});

// ---- Refusals say why ---------------------------------------------------------------------------------

// Each edit a hub that cannot save refuses: what the page says, and what it shows after.
const REFUSALS = [
  { name: 'record profile delete', view: 'record', says: `Profile not deleted: ${UNSAVED}`,
    async act(page, s) {
      await eventually(async () => assert.equal(await count(page, '#recProfile option[value="Venue A"]'), 1));
      await page.selectOption('#recProfile', 'Venue A');
      s.expectDialog(/^Delete profile "Venue A"\?$/);
      await page.click('#recDeleteProfile');
    },
    async after(page) { assert.equal(await count(page, '#recProfile option[value="Venue A"]'), 1); } },
  { name: 'record profile save', view: 'record', says: `Profile not saved: ${UNSAVED}`,
    async act(page, s) {
      await page.fill('#recFolder', '/data/other');
      s.expectDialog(/^Profile name:$/, { promptText: 'Venue B' });
      await page.click('#recSaveProfile');
    },
    async after(page) { assert.equal(await count(page, '#recProfile option[value="Venue B"]'), 0); } },
  { name: 'floating effect add', view: 'canvas', says: `Add failed: ${UNSAVED}`,
    async act(page) {
      await page.click('#cvPalette .fx-chip[data-type="saturator"]');
      const canvas = await page.locator('#cvSvg').boundingBox();
      await page.mouse.click(canvas.x + 300, canvas.y + 70);
    },
    async after(page) { assert.equal(await count(page, '#cvFxCards .fx-node.floating'), 0); } },
  { name: 'effect added to a wire', view: 'canvas', says: `Add failed: ${UNSAVED}`,
    async act(page) {
      await page.click('#cvPalette .fx-chip[data-type="delay"]');
      const point = await routeWirePoint(page, BOOTH);
      await page.mouse.click(point.x, point.y);
    },
    async after(page) { assert.equal(await count(page, '#cvFxCards .fx-node'), 1); } },
  { name: 'effect delete', view: 'canvas', says: `Delete failed: ${UNSAVED}`,
    act: page => page.click(`${fxNode('g1')} .fx-del`),
    async after(page) { assert.equal(await count(page, fxNode('g1')), 1); } },
];

browserTest('a hub that cannot save: a profile delete and save, an effect add and delete each say why they were refused', async (s) => {
  const { hub, page } = await studio(s);
  await openCanvas(page);
  await eventually(async () => assert.equal(await count(page, fxNode('g1')), 1));
  const allow = s.allowConsoleErrors(/status of 500/);
  const permit = await hub.forbidSaving();
  for (const refusal of REFUSALS) {
    await page.click(`.tab[data-view="${refusal.view}"]`);
    await refusal.act(page, s);
    await saysRefused(page, refusal.says, 30000).catch(e => { e.message = `${refusal.name}: ${e.message}`; throw e; });
    await atOnce(page, `${refusal.name}: shown as the hub holds it`, () => refusal.after(page))
      .catch(e => { e.message = `${refusal.name}: ${e.message}`; throw e; });
    await s.screenshot(page, `refusals-${refusal.name.replace(/ /g, '-')}`);
    // The next notification is this case's own.
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  }
  permit();
  allow();
});
