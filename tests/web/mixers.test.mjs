// The Receiver Mixer, the Hardware Mixer with MIDI learn, and the hub menu in Chromium against a
// real hub: every control is checked where it lands (the receiver's control pushes, the hub's
// configuration, bindings and generation), not only on screen.
import fs from 'node:fs';
import path from 'node:path';
import { browserTest, assert, eventually, binDir, doublePressOn, shows } from './harness.mjs';

const DESK = '3a1c5e00-0000-4000-8000-0000000000d1';
const STAGE = '3a1c5e00-0000-4000-8000-0000000000d2';
const BOOTH = '3a1c5e00-0000-4000-8000-0000000000d3';
const GONE = '3a1c5e00-0000-4000-8000-0000000000ee';

const Q14 = 16384;
const OP = { mute: 2, gain: 3, inputGain: 4, inputMute: 5, inputPan: 6 };

// The fader law of the mixer in dB mode (bottom 5 % silent, 0.05 = -60 dB, top = the gain cap).
function dbLawGain(pos) {
  if (pos >= 1) return 32767 / Q14;
  if (pos < 0.05) return 0;
  return Math.pow(10, (-60 + (pos - 0.05) / 0.95 * 66) / 20);
}
const q14 = gain => Math.floor(Math.min(gain, 32767 / Q14) * Q14 + 0.5);
const panWire = pan => Math.min(65535, Math.floor((pan + 1) * 32768 + 0.5));

async function studio(s, config) {
  const hub = await s.startHub(config ? { config } : undefined);
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk', hostname: 'deskbox', levels: [0.5, 0.4] });
  await nodes.add({
    role: 'receiver', uuid: STAGE, name: 'stagebox / Stage Out', hostname: 'stagebox', levels: [0.6, 0.5], sample_rate: 48000,
    sources: [{ uuid: DESK, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }],
  });
  return { hub, nodes };
}

async function box(page, selector) {
  return eventually(async () => {
    const b = await page.locator(selector).boundingBox();
    assert.ok(b, `${selector} is not on screen`);
    return b;
  });
}

// The control push of `op` to STAGE that the action after this call causes (make it before the
// action). The hub sends a receiver the levels it keeps again at every register, so a push that
// repeats the value last pushed for that op and source is the hub's, not the action's.
function controlAfter(nodes, op, match = () => true) {
  const mark = nodes.events.length;
  const isControl = e => e.event === 'push' && e.uuid === STAGE && e.type === 'control' && e.body.op === op;
  const kept = new Map();
  for (const e of nodes.events.slice(0, mark)) if (isControl(e)) kept.set(e.body.source, e.body.value);
  return nodes.waitForEvent(e => isControl(e) && nodes.events.indexOf(e) >= mark &&
    kept.get(e.body.source) !== e.body.value && match(e.body));
}

// Sets a level of STAGE on the hub through `route`, and waits for the push of `op` it makes.
async function setOnHub(hub, nodes, route, body, op) {
  const mark = nodes.events.length;
  const answer = await fetch(hub.origin + route, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(answer.status, 200, route);
  await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === STAGE &&
    e.type === 'control' && e.body.op === op);
}

// Drags a fader or track's value to `fraction` of its length (from the bottom for vertical ones):
// pressed on the track just beside its handle (a press there changes nothing) and moved by the
// distance from the handle's centre to that point. Returns the track's length in pixels.
// `whilePressed()` runs between the press and the move.
async function dragTo(page, selector, handleSelector, fraction, axis, whilePressed) {
  const t = await box(page, selector);
  const h = await box(page, `${selector} ${handleSelector}`);
  const [along, size, start, centre] = axis === 'y'
    ? ['y', t.height, t.y, h.y + h.height / 2] : ['x', t.width, t.x, h.x + h.width / 2];
  const target = axis === 'y' ? start + size * (1 - fraction) : start + size * fraction;
  const side = centre > start + size / 2 ? -1 : 1;
  const grip = axis === 'y' ? Math.max(h.height, 8) : Math.max(h.width, 8);
  const from = { x: t.x + t.width / 2, y: t.y + t.height / 2 };
  from[along] = centre + side * grip;
  const to = { ...from };
  to[along] = from[along] + (target - centre);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  if (whilePressed) await whilePressed();
  await page.mouse.move(to.x, to.y);
  await page.mouse.up();
  return size;
}

// Resolves once the page has redrawn `selector` (a status poll writes its texts again) after the
// call it returns is made.
async function redrawOf(page, selector) {
  await page.$eval(selector, target => {
    window.__redraws = 0;
    if (window.__redrawWatch) window.__redrawWatch.disconnect();
    window.__redrawWatch = new MutationObserver(() => { window.__redraws++; });
    window.__redrawWatch.observe(target, { childList: true, subtree: true, characterData: true });
  });
  return async () => {
    await page.evaluate(() => { window.__redraws = 0; });
    await eventually(async () => assert.ok(await page.evaluate(() => window.__redraws > 0), `${selector} was not redrawn`));
  };
}

// Clicks a fader or track at `fraction` of its length, without a drag.
async function clickAt(page, selector, fraction, axis) {
  const b = await box(page, selector);
  const x = axis === 'x' ? b.x + b.width * fraction : b.x + b.width / 2;
  const y = axis === 'y' ? b.y + b.height * (1 - fraction) : b.y + b.height / 2;
  await page.mouse.click(x, y);
}

// Two presses on the middle of `selector`, made well within the double-press time by their events'
// own times (however late a loaded machine lets the page handle them). Resolves to what `taken`
// (the push a double press sends) does.
async function doublePress(page, selector, taken) {
  await doublePressOn(page, selector);
  return taken;
}

// A press on `selector` held until `redrawn` (from redrawOf) resolves, then released: the control
// under the press must be the same element all along, so the press lands.
async function holdAcrossRedraw(page, selector, redrawn) {
  await page.$eval(selector, e => { e.dataset.pressed = 'here'; });
  const b = await box(page, selector);
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await redrawn();
  assert.equal(await page.$eval(selector, e => e.dataset.pressed), 'here', `${selector} was rebuilt under the press`);
  await page.mouse.up();
}

// Waits until the page has drawn a status in which `check(receiver)` holds. A poll answered before
// the node's report reached the hub may land after the page shows a control's own new value; once
// the status drawn has the report, no older one comes after it, and a handle stays where it is.
async function drawnReceiver(page, uuid, check) {
  await eventually(async () => {
    const r = await page.evaluate(u => ((lastSnapshot && lastSnapshot.receivers) || []).find(x => x.uuid === u) || null, uuid);
    assert.ok(r && check(r), `the page's status of ${uuid} does not show the report yet`);
  });
}

const strip = uuid => `#mxStrips .mx-strip[data-uuid="${uuid}"]`;
const text = (page, selector) => page.$eval(selector, e => e.textContent);

browserTest('Receiver Mixer: fader, pan and mutes reach the receiver as control pushes', async (s) => {
  const { hub, nodes } = await studio(s);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="mixer"]');
  await page.waitForSelector(`${strip(STAGE)} .mx-src[data-src="${DESK}"]`);
  // The strip is drawn again as the inventory and the labels arrive.
  await eventually(async () => {
    assert.equal(await text(page, `${strip(STAGE)} .mx-name`), 'stagebox / Stage Out');
    assert.equal(await text(page, `${strip(STAGE)} .mx-rate`), '48000 Hz');
    assert.equal(await text(page, `${strip(STAGE)} .mx-src-name`), 'Desk');
    assert.equal(await text(page, `${strip(STAGE)} .mx-gain`), '+0.0 dB');
  });

  // Output fader in dB mode: a double press on the handle (resting at the unity the receiver
  // reports), the middle, the silent bottom, the cap at the top.
  const fader = `${strip(STAGE)} .mx-fader`;
  await doublePress(page, `${fader} .mx-handle`, controlAfter(nodes, OP.gain, b => b.value === Q14));
  let pushed;
  pushed = controlAfter(nodes, OP.gain);
  const height = await dragTo(page, fader, '.mx-handle', 0.5, 'y');
  const middle = await pushed;
  const slack = 1.5 / height;
  assert.ok(middle.body.value >= q14(dbLawGain(0.5 - slack)) && middle.body.value <= q14(dbLawGain(0.5 + slack)),
    `the middle of the fader sent ${middle.body.value}, not about ${q14(dbLawGain(0.5))}`);
  assert.equal(middle.body.target, STAGE);
  // The fake receiver reports what it was told, as a real one does, so polls keep what was sent;
  // the next drag starts once the page draws that report.
  const applied = async (push, shown) => {
    await nodes.set(STAGE, { gain: push.body.value / Q14 });
    await drawnReceiver(page, STAGE, r => Math.abs(r.gain - push.body.value / Q14) < 1e-6);
    if (shown) await eventually(async () => assert.equal(await text(page, `${strip(STAGE)} .mx-gain`), shown));
  };
  await applied(middle);
  pushed = controlAfter(nodes, OP.gain);
  await dragTo(page, fader, '.mx-handle', 0.02, 'y');
  const bottom = await pushed;
  assert.equal(bottom.body.value, 0);
  await applied(bottom, '-inf');
  pushed = controlAfter(nodes, OP.gain);
  // The receiver registers again (it does every 2 s), and the hub sends it the 0 it keeps: the
  // push awaited is still the drag's.
  await nodes.registerAll();
  await dragTo(page, fader, '.mx-handle', 1, 'y');
  const top = await pushed;
  assert.equal(top.body.value, 32767);
  await applied(top, '+6.0 dB');

  // Linear mode: the middle is half the cap.
  await page.click('#view-mixer .mx-modes button[data-mode="linear"]');
  await shows(() => page.evaluate(() => localStorage.getItem('ks_mixer_mode')), 'linear');
  // A drag moves from where the fader stands: the cap the receiver reports, once a poll has it.
  await eventually(async () => assert.equal(await text(page, `${strip(STAGE)} .mx-gain`), '200%'));
  pushed = controlAfter(nodes, OP.gain);
  const linearHeight = await dragTo(page, fader, '.mx-handle', 0.5, 'y');
  const linear = await pushed;
  const cap = 32767 / Q14, lslack = 1.5 / linearHeight;
  assert.ok(linear.body.value >= q14((0.5 - lslack) * cap) && linear.body.value <= q14((0.5 + lslack) * cap),
    `the middle in linear mode sent ${linear.body.value}`);

  // Source pan: three quarters to the right is R50; near the centre snaps to exactly centre.
  const row = `${strip(STAGE)} .mx-src[data-src="${DESK}"]`;
  pushed = controlAfter(nodes, OP.inputPan);
  const panWidth = await dragTo(page, `${row} .mx-pan`, '.mx-pan-handle', 0.75, 'x');
  const pan = await pushed;
  const pslack = 2 * 1.5 / panWidth;
  assert.ok(pan.body.value >= panWire(0.5 - pslack) && pan.body.value <= panWire(0.5 + pslack), `pan sent ${pan.body.value}`);
  assert.equal(pan.body.source, DESK);
  const reportPan = async wire => {
    const p = (wire - 32768) / 32768;
    await nodes.set(STAGE, { sources: [{ uuid: DESK, gain: 1, pan: p, pl: 0.5, pr: 0.4 }] });
    await drawnReceiver(page, STAGE, r => Math.abs(r.sources[0].pan - p) < 1e-3);
  };
  await reportPan(pan.body.value);
  await eventually(async () => assert.match(await text(page, `${row} .mx-pan-text`), /^R(4[89]|5[012])$/));
  pushed = controlAfter(nodes, OP.inputPan);
  await dragTo(page, `${row} .mx-pan`, '.mx-pan-handle', 0.51, 'x');
  const centre = await pushed;
  assert.equal(centre.body.value, 32768);
  await reportPan(centre.body.value);
  await eventually(async () => assert.equal(await text(page, `${row} .mx-pan-text`), 'C'));

  // Source volume: a double press on its handle is unity.
  const unity = await doublePress(page, `${row} .mx-hhandle`, controlAfter(nodes, OP.inputGain, b => b.value === Q14));
  assert.equal(unity.body.source, DESK);

  // Mutes: the source's and the strip's.
  pushed = controlAfter(nodes, OP.inputMute);
  await page.click(`${row} .mx-src-mute`);
  const srcMute = await pushed;
  assert.deepEqual([srcMute.body.value, srcMute.body.source], [1, DESK]);
  pushed = controlAfter(nodes, OP.mute);
  await page.click(`${strip(STAGE)} .mx-mute`);
  assert.equal((await pushed).body.value, 1);
  // The strip shows the receiver's mute once it reports it.
  await nodes.set(STAGE, { muted: true });
  await eventually(async () => assert.equal(await text(page, `${strip(STAGE)} .mx-mute`), 'Unmute'));
  await page.click('#view-mixer .mx-modes button[data-mode="dB"]');
  await s.screenshot(page, 'receiver-mixer');
  // FX opens the chain presets manager.
  await page.click(`${row} .mx-src-fx`);
  await page.waitForSelector('#fxPresetManager');
});

// A press on a track away from the handle, then a drag of `delta` of the track's length from there.
async function dragFrom(page, selector, fraction, delta, axis) {
  const b = await box(page, selector);
  const at = f => (axis === 'x' ? { x: b.x + b.width * f, y: b.y + b.height / 2 } : { x: b.x + b.width / 2, y: b.y + b.height * (1 - f) });
  const [from, to] = [at(fraction), at(fraction + delta)];
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y);
  await page.mouse.up();
  return axis === 'y' ? b.height : b.width;
}

browserTest('Mixers: a click on a fader or slider track changes nothing; a drag moves the value from where it stood', async (s) => {
  const { hub, nodes } = await studio(s);
  const page = await s.openDashboard(hub);
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  const row = `${strip(STAGE)} .mx-src[data-src="${DESK}"]`;
  const unityPos = 0.05 + 60 / 66 * 0.95;  // 0 dB on the dB law
  // Every control rests where the hub holds it, which the receiver reports (gain 1, centre): a click
  // far from the handle, then a drag pressed away from the handle. The first push after both is the
  // drag's, from the rest.
  const controls = [
    { name: 'output fader', view: 'mixer', track: `${strip(STAGE)} .mx-fader`, axis: 'y', op: OP.gain,
      click: 0.25, press: 0.3, delta: -0.3, wire: pos => q14(dbLawGain(pos)), rest: unityPos },
    { name: 'source volume', view: 'mixer', track: `${row} .mx-hfader`, axis: 'x', op: OP.inputGain,
      click: 0.1, press: 0.2, delta: -0.2, wire: pos => q14(dbLawGain(pos)), rest: unityPos },
    { name: 'source pan', view: 'mixer', track: `${row} .mx-pan`, axis: 'x', op: OP.inputPan,
      click: 0.05, press: 0.2, delta: 0.15, wire: pos => panWire(pos * 2 - 1), rest: 0.5 },
    { name: 'hardware mixer fader', view: 'hwmixer', track: `${hwStrip(STAGE)} .hwm-fader`, axis: 'y', op: OP.gain,
      click: 0.95, press: 0.8, delta: 0.2, wire: pos => q14(pos * 2), rest: 0.5 },
  ];
  for (const c of controls) {
    await page.click(`.tab[data-view="${c.view}"]`);
    await box(page, c.track);
    const gainText = c.view === 'mixer' ? `${strip(STAGE)} .mx-gain` : `${hwStrip(STAGE)} .mx-gain`;
    await eventually(async () => assert.equal(await text(page, gainText), '+0.0 dB'));
    const pushed = controlAfter(nodes, c.op);
    await clickAt(page, c.track, c.click, c.axis);
    const length = await dragFrom(page, c.track, c.press, c.delta, c.axis);
    const got = (await pushed).body.value;
    const slack = 1.5 / length;
    const [a, b] = [c.wire(c.rest + c.delta - slack), c.wire(c.rest + c.delta + slack)];
    assert.ok(got >= Math.min(a, b) && got <= Math.max(a, b),
      `${c.name}: sent ${got} first, not about ${c.wire(c.rest + c.delta)} (the click on the track moved it)`);
    // Back to rest before the next control: the hub told to hold unity and the centre, and the
    // receiver reporting them, as a real one does once told.
    await setOnHub(hub, nodes, '/api/gain', { receiver_uuid: STAGE, gain: 1 }, OP.gain);
    await setOnHub(hub, nodes, '/api/input_gain', { receiver_uuid: STAGE, source_uuid: DESK, gain: 1 }, OP.inputGain);
    await setOnHub(hub, nodes, '/api/input_pan', { receiver_uuid: STAGE, source_uuid: DESK, pan: 0 }, OP.inputPan);
    await nodes.set(STAGE, { gain: 1, sources: [{ uuid: DESK, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }] });
  }
  s.checkFaults();
});

// Both mixers write a receiver's gain with one formatter: the same gain reads the same in each.
browserTest('Mixers: the same output gain reads the same in the Receiver Mixer and the Hardware Mixer', async (s) => {
  const { hub, nodes } = await studio(s);
  const page = await s.openDashboard(hub);
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  for (const [gain, shown] of [[0, '-inf'], [0.5, '-6.0 dB'], [1, '+0.0 dB'], [2, '+6.0 dB']]) {
    await nodes.set(STAGE, { gain });
    for (const [view, selector] of [['mixer', `${strip(STAGE)} .mx-gain`], ['hwmixer', `${hwStrip(STAGE)} .mx-gain`]]) {
      await page.click(`.tab[data-view="${view}"]`);
      await eventually(async () => assert.equal(await text(page, selector), shown, `${view} at gain ${gain}`));
    }
  }
  s.checkFaults();
});

browserTest('Mixers: a drag goes on while a status poll redraws the strip under it', async (s) => {
  const { hub, nodes } = await studio(s);
  const page = await s.openDashboard(hub);
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  const row = `${strip(STAGE)} .mx-src[data-src="${DESK}"]`;
  // Each drag is pressed beside the handle, held until the strip has been redrawn, then carried
  // past one end of the track (off the track: only the drag's own capture sees that move).
  const controls = [
    { name: 'output fader', view: 'mixer', strip: strip(STAGE), track: `${strip(STAGE)} .mx-fader`, handle: '.mx-handle',
      axis: 'y', op: OP.gain, to: 1.25, value: 32767 },
    { name: 'source volume', view: 'mixer', strip: strip(STAGE), track: `${row} .mx-hfader`, handle: '.mx-hhandle',
      axis: 'x', op: OP.inputGain, to: 1.25, value: 32767 },
    { name: 'source pan', view: 'mixer', strip: strip(STAGE), track: `${row} .mx-pan`, handle: '.mx-pan-handle',
      axis: 'x', op: OP.inputPan, to: 1.25, value: 65535 },
    { name: 'hardware mixer fader', view: 'hwmixer', strip: hwStrip(STAGE), track: `${hwStrip(STAGE)} .hwm-fader`, handle: '.mx-handle',
      axis: 'y', op: OP.gain, to: -0.25, value: 0 },
  ];
  for (const c of controls) {
    await page.click(`.tab[data-view="${c.view}"]`);
    await box(page, c.track);
    const redrawn = await redrawOf(page, c.strip);
    const pushed = controlAfter(nodes, c.op);
    await dragTo(page, c.track, c.handle, c.to, c.axis, redrawn);
    assert.equal((await pushed).body.value, c.value, `${c.name}: the drag's move was lost`);
  }
  s.checkFaults();
});

browserTest('Hardware Mixer: hidden by default, shown by the hub menu\'s switch, remembered by the browser', async (s) => {
  const { hub } = await studio(s);
  const page = await s.openDashboard(hub);
  const tab = '.tab[data-view="hwmixer"]';
  const item = '#hubMenu #menuHwMixer';
  await page.waitForSelector(tab, { state: 'attached' });
  await shows(() => page.isHidden(tab), true, 'the Hardware Mixer tab shows by default');
  await page.click('#menuBtn');
  await shows(() => text(page, item), 'Show Hardware Mixer tab');
  await shows(() => page.getAttribute(item, 'aria-checked'), 'false');
  await page.click(item);
  await page.click(tab);
  await page.waitForSelector(`${hwStrip(STAGE)} .hwm-fader`);
  await shows(() => page.isVisible('#view-hwmixer'), true);

  // A reload keeps it; switched off while open, the tab goes and the Receiver Mixer shows instead.
  await page.reload();
  await page.click(tab);
  await page.waitForSelector(`${hwStrip(STAGE)} .hwm-fader`);
  await page.click('#menuBtn');
  await shows(() => page.getAttribute(item, 'aria-checked'), 'true');
  await page.click(item);
  await shows(() => page.isHidden(tab), true);
  await shows(() => page.isVisible('#view-mixer'), true);
  await page.reload();
  await page.waitForSelector(tab, { state: 'attached' });
  await shows(() => page.isHidden(tab), true);
  s.checkFaults();
});

browserTest('Receiver Mixer: strips follow the receivers and keep the order the user dragged', async (s) => {
  const { hub, nodes } = await studio(s);
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', levels: [0.2, 0.2] });
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="mixer"]');
  const order = () => page.$$eval('#mxStrips .mx-strip', l => l.map(x => x.dataset.uuid));
  await eventually(async () => assert.deepEqual((await order()).sort(), [BOOTH, STAGE].sort()));
  const [first, second] = await order();
  await page.dragAndDrop(`${strip(second)} .mx-name`, `${strip(first)} .mx-name`, { targetPosition: { x: 2, y: 5 } });
  await eventually(async () => assert.deepEqual(await order(), [second, first]));
  const hubUuid = (await hub.status()).hub.uuid;
  await shows(() => page.evaluate(k => JSON.parse(localStorage.getItem(k)), `ks_mixer_order:${hubUuid}`), [second, first]);
});

browserTest('Hub menu: export, backup, import, promotion, reap and clean-up act on the hub', async (s) => {
  const config = { version: 1, routes: [{ receiver_uuid: STAGE, primary_sender_uuid: GONE, fallback_sender_uuids: [] }] };
  const { hub } = await studio(s, config);
  const page = await s.openDashboard(hub);
  await eventually(async () => assert.match(await text(page, '#counts'), /, 1 receiver\(s\)$/));
  // The hub writes the receiver's name into its route when the receiver registers; snapshots of
  // the configuration are compared only once it is there.
  const receiverNamed = () => eventually(async () => {
    const routes = (await (await fetch(hub.origin + '/api/config')).json()).routes;
    assert.notEqual(routes.find(r => r.receiver_uuid === STAGE).receiver_name || '', '');
  });
  await receiverNamed();
  const menuItem = async label => {
    await page.click('#menuBtn');
    await page.click(`#hubMenu button:text-is("${label}")`);
  };

  // Export: the envelope around exactly what the hub holds.
  const [download] = await Promise.all([page.waitForEvent('download'), menuItem('Export config…')]);
  assert.match(download.suggestedFilename(), /^kestrune_hub\..+\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json$/);
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  const status = await hub.status();
  assert.equal(exported._kestrune_export, 1);
  assert.equal(exported.hub_uuid, status.hub.uuid);
  assert.equal(exported.host, status.hub.hostname || '');
  assert.match(exported.exported_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(exported.config, await (await fetch(hub.origin + '/api/config')).json());
  assert.ok(download.suggestedFilename().startsWith(`kestrune_hub.${status.hub.hostname || 'hub'}.`));

  // Clean-up: the dead sender of the route is listed as connected, not pre-ticked.
  await menuItem('Clean up stale references…');
  const row = `.cu-row[data-uuid="${GONE}"]`;
  await page.waitForSelector(row);
  await shows(() => page.$eval(row, r => r.dataset.state), 'routed');
  await shows(() => page.$eval(`${row} input`, c => c.checked), false);
  await shows(() => text(page, '.cu-count'), '1 of 1 shown');
  await page.click('.cu-modal .primary');
  await eventually(async () => assert.equal(await text(page, '.cu-message'), 'Nothing ticked.'));
  await page.click('.cu-tools button:text-is("Select connected")');
  await page.click('.cu-modal .primary');
  await eventually(async () => assert.match(await text(page, '#toast'), /^Removed 1 UUID\(s\); \d+ reference\(s\) stripped\.$/));
  const cleaned = await (await fetch(hub.origin + '/api/config')).json();
  assert.ok(!JSON.stringify(cleaned.routes).includes(GONE), 'the route still names the removed sender');
  assert.deepEqual((await (await fetch(hub.origin + '/api/cleanup/preview')).json()).dead, []);

  // Import: a file without routes is refused before anything is sent; an envelope goes in whole.
  const puts = [];
  page.on('request', r => { if (r.method() === 'PUT') puts.push(r.url()); });
  const bad = path.join(s.dir, 'bad.json');
  fs.writeFileSync(bad, JSON.stringify({ config: { labels: {} } }));
  s.expectDialog(/^That file doesn’t look like a hub config \(no routes array\)\.$/);
  const [badChooser] = await Promise.all([page.waitForEvent('filechooser'), menuItem('Import config…')]);
  await badChooser.setFiles(bad);
  await eventually(() => assert.equal(s.expectedDialogs.length, 0));
  assert.deepEqual(puts, []);
  const good = path.join(s.dir, 'good.json');
  fs.writeFileSync(good, JSON.stringify({
    _kestrune_export: 1, exported_at: '2026-01-02T03:04:05.678Z', host: 'elsewhere', hub_uuid: '',
    config: { version: 1, routes: [{ receiver_uuid: STAGE, primary_sender_uuid: DESK, fallback_sender_uuids: [] }], labels: { [DESK]: 'Front Desk' } },
  }));
  s.expectDialog(/^Replace the current hub config with this file\?\nFrom host: elsewhere\nExported: 2026-01-02T03:04:05.678Z\n\nRoutes: 1  Labels: 1\n\nThis is immediate — no undo\.$/);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), menuItem('Import config…')]);
  await chooser.setFiles(good);
  await eventually(async () => assert.equal(await text(page, '#toast'), 'Imported. Routes are live.'));
  const imported = await (await fetch(hub.origin + '/api/config')).json();
  assert.equal(imported.routes.find(r => r.receiver_uuid === STAGE).primary_sender_uuid, DESK);
  assert.equal(imported.labels[DESK], 'Front Desk');
  // The imported route names its receiver again at the receiver's next register: the snapshots
  // compared below must not straddle that.
  await receiverNamed();

  // Promotion goes to this hub and raises its generation.
  const before = Number((await hub.status()).hub.ha.config_gen) || 0;
  s.expectDialog(/^This hub is already the leader\. Bump the generation anyway\?$|^Take leadership from /);
  await menuItem('Make this hub the primary');
  await eventually(async () => assert.ok((Number((await hub.status()).hub.ha.config_gen) || 0) > before));

  // Full backup: the hub's own bundle, saved as the browser's download.
  s.expectDialog(/^The full backup holds the routing configuration and the per-device identity files\.\n\nRestore it only on this same machine: /);
  const [bundleDownload] = await Promise.all([page.waitForEvent('download'), menuItem('Export full backup…')]);
  const bundle = JSON.parse(fs.readFileSync(await bundleDownload.path(), 'utf8'));
  assert.deepEqual(bundle.config, await (await fetch(hub.origin + '/api/config')).json());
  assert.equal(typeof bundle.warning, 'string');
  assert.match(bundleDownload.suggestedFilename(), /^kestrune_hub\.bundle\..+\.json$/);

  // Reap: one request with an empty object, answered by the hub with what it removed.
  const reapRequest = page.waitForRequest(r => r.url().endsWith('/api/reap') && r.method() === 'POST');
  const reapAnswer = page.waitForResponse(r => r.url().endsWith('/api/reap'));
  await menuItem('Reap stale endpoints');
  assert.equal((await reapRequest).postData(), '{}');
  const reaped = await reapAnswer;
  assert.equal(reaped.status(), 200);
  assert.deepEqual(await reaped.json(), { ok: true, removed: 0 });

  // The menu closes on a click outside it and on Escape.
  await page.click('#menuBtn');
  await shows(() => page.$eval('#hubMenu', m => !m.hidden), true);
  await page.keyboard.press('Escape');
  await shows(() => page.$eval('#hubMenu', m => m.hidden), true);
});

// A hub on the virtual MIDI backend; `feed(line)` plugs devices and plays messages on them.
async function midiHub(s) {
  const hub = await s.newHub();
  fs.copyFileSync(path.join(binDir, 'ks_midi_hub'), path.join(hub.dir, 'ks_hub'));
  await hub.start();
  const fd = fs.openSync(path.join(hub.dir, 'midi_feed'), 'w');
  s.children.push({ name: 'midi feed', output: '', stop: async () => fs.closeSync(fd) });
  return { hub, feed: line => fs.writeSync(fd, line + '\n') };
}

const hwStrip = uuid => `#hwmStrips .mx-strip[data-uuid="${uuid}"]`;

browserTest('Hardware Mixer: MIDI learn binds controls, and the controller then moves the strip', async (s) => {
  const { hub, feed } = await midiHub(s);
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk', levels: [0.5, 0.4] });
  await nodes.add({ role: 'receiver', uuid: STAGE, name: 'stagebox / Stage Out', levels: [0.6, 0.5],
    sources: [{ uuid: DESK, gain: 1, pan: 0.5 }] });
  feed('plug Desk');
  const page = await s.openDashboard(hub);
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  await page.click('.tab[data-view="hwmixer"]');

  // Devices: the port is listed; ticking it activates it on the hub.
  await page.click('.hwm-subtabs button[data-sub="devices"]');
  const port = '.hwm-port:has(span:text-is("Desk"))';
  await page.waitForSelector(`${port} .hwm-tag:text-is("available")`);
  await page.waitForSelector(`${hwStrip(STAGE)} .mx-gain`, { state: 'attached' });
  await holdAcrossRedraw(page, `${port} input`, await redrawOf(page, hwStrip(STAGE)));
  await eventually(async () => {
    const ports = (await (await fetch(hub.origin + '/api/midi/ports')).json()).ports;
    assert.deepEqual(ports.find(p => p.name === 'Desk'), { name: 'Desk', present: true, activated: true });
  });
  await page.waitForSelector(`${port} .hwm-tag:text-is("active")`);
  feed('send Desk 176 20 5');
  await eventually(async () => assert.match(await text(page, '#hwmEvents'), /\[Desk\] ch 1 {2}cc {2}CC#20 {2}val=5 {2}\d+ms ago/));

  // Learn: the gain pill binds the next control change.
  await page.click('.hwm-subtabs button[data-sub="mix"]');
  await page.check('#hwmSetup');
  await page.waitForSelector(`${hwStrip(STAGE)} .hwm-pill[data-kind="gain"]`);
  await shows(() => text(page, `${hwStrip(STAGE)} .hwm-host`), 'stagebox');
  await shows(() => text(page, `${hwStrip(STAGE)} .hwm-device`), 'Stage Out');
  await shows(() => text(page, `${hwStrip(STAGE)} .hwm-knob-text`), 'R50');
  await page.click(`${hwStrip(STAGE)} .hwm-pill[data-kind="gain"]`);
  await page.waitForSelector('#learnDialog:not([hidden])');
  await shows(() => text(page, '#learnDialog .learn-target'), 'Gain for stagebox / Stage Out');
  feed('send Desk 176 7 64');
  await eventually(async () => {
    const bindings = await (await fetch(hub.origin + '/api/midi/bindings')).json();
    assert.deepEqual(bindings, [{ port: 'Desk', channel: 1, type: 'cc', number: 7, target: `/receiver/${STAGE}/gain`, mode: 'absolute' }]);
  });
  await eventually(async () => assert.equal(await text(page, `${hwStrip(STAGE)} .hwm-pill[data-kind="gain"]`), 'GAIN: [Desk] ch1 CC7 ✕'));
  await page.waitForSelector('#learnDialog[hidden]', { state: 'attached' });

  // The MUTE pill's pad prefers a note press over a fader that keeps streaming, and binds the
  // target the hub mutes on.
  const pill = label => `${hwStrip(STAGE)} .hwm-pill:text-matches("^${label}: ")`;
  await shows(() => page.getAttribute(pill('MUTE'), 'title'), 'MIDI bind: press to MUTE');
  await page.click(pill('MUTE'));
  await page.waitForSelector('#learnDialog:not([hidden])');
  await shows(() => text(page, '#learnDialog .learn-target'), 'MUTE pad for stagebox / Stage Out');
  feed('send Desk 176 7 70\nsend Desk 144 36 127\nsend Desk 176 7 71');
  await eventually(async () => {
    const bindings = await (await fetch(hub.origin + '/api/midi/bindings')).json();
    assert.deepEqual(bindings.find(b => b.number === 36),
      { port: 'Desk', channel: 1, type: 'note_on', number: 36, target: `/receiver/${STAGE}/mute_off`, mode: 'press' });
  });
  await page.waitForSelector('#learnDialog[hidden]', { state: 'attached' });

  // The page mirrors a move seen in a MIDI poll no later than 300 ms after it, so the strip follows
  // the controller before the receiver reports it (this receiver reports nothing by itself). A
  // starved page can miss that window; the controller then plays the move again, as a fader that
  // is still being pushed does, until the strip on screen shows `shown`.
  const mirrored = async (selector, line, shown) => {
    await page.evaluate(sel => {
      window.__texts = [];
      const target = document.querySelector(sel);
      new MutationObserver(() => window.__texts.push(target.textContent)).observe(target, { childList: true, characterData: true, subtree: true });
    }, selector);
    await eventually(async () => {
      if ((await page.evaluate(() => window.__texts)).includes(shown)) return;
      feed(line);
      assert.fail(`${selector} never showed ${shown}`);
    }, { interval: 500 });
  };
  // The pad mutes the receiver, and the strip shows it muted at once. (The learn's own press may
  // already have muted it: a hub that handles that event after the page has bound it applies it.)
  await mirrored(`${hwStrip(STAGE)} .hwm-mutes`, 'send Desk 144 36 127', 'Unmute');
  await nodes.waitForPush(STAGE, 'control', b => b.op === OP.mute && b.value === 1);

  // The bound fader: the hub picks the control up once it passes the gain the receiver reports
  // (unity), then follows it and drives the receiver; the strip on screen follows at once.
  feed('send Desk 176 7 60\nsend Desk 176 7 127');
  let push = await nodes.waitForPush(STAGE, 'control', b => b.op === OP.gain && b.value > 30000);
  assert.equal(push.body.target, STAGE);
  await mirrored(`${hwStrip(STAGE)} .mx-gain`, 'send Desk 176 7 127', '+6.0 dB');
  await s.screenshot(page, 'hardware-mixer');

  // Unbinding by the pill's mark removes the binding on the hub.
  await page.click(`${hwStrip(STAGE)} .hwm-pill[data-kind="gain"] .hwm-unbind`);
  await eventually(async () => {
    const bindings = await (await fetch(hub.origin + '/api/midi/bindings')).json();
    assert.ok(!bindings.some(b => b.target === `/receiver/${STAGE}/gain`));
  });
  await eventually(async () => assert.equal(await text(page, `${hwStrip(STAGE)} .hwm-pill[data-kind="gain"]`), 'GAIN: unbound — click to Learn'));

  // Bindings made elsewhere, mirrored as the hub applies them: a one-button mute (a controller
  // button sending CC 127 / 0) unmutes on the release in every mode but "toggle"; a gain range
  // past the cap shows the cap the hub sends. The receiver reports itself muted at unity
  // meanwhile, so only the mirror can show otherwise.
  for (const binding of [{ number: 20, target: `/receiver/${STAGE}/mute`, mode: 'absolute' },
    { number: 21, target: `/receiver/${STAGE}/gain`, mode: 'absolute', range: [0, 4] }]) {
    const made = await fetch(hub.origin + '/api/midi/bindings', { method: 'POST',
      body: JSON.stringify({ port: 'Desk', channel: 1, type: 'cc', ...binding }) });
    assert.equal(made.status, 200, await made.text());
  }
  await nodes.set(STAGE, { muted: true });
  await drawnReceiver(page, STAGE, r => r.muted === true);
  await page.click('.tab[data-view="mixer"]');
  await page.click('.tab[data-view="hwmixer"]');
  await eventually(async () => assert.equal(await text(page, `${hwStrip(STAGE)} .hwm-pill[data-kind="gain"]`), 'GAIN: [Desk] ch1 CC21 ✕'));
  push = controlAfter(nodes, OP.mute);
  await mirrored(`${hwStrip(STAGE)} .hwm-mutes`, 'send Desk 176 20 0', 'Mute');
  assert.equal((await push).body.value, 0);
  await mirrored(`${hwStrip(STAGE)} .mx-gain`, 'send Desk 176 21 127', '+6.0 dB');
});

browserTest('Hardware Mixer: hidden strips, two-pad mutes and a receiver without sources', async (s) => {
  const { hub, nodes } = await studio(s);
  await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', levels: [0.2, 0.2] });
  const page = await s.openDashboard(hub);
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  await page.click('.tab[data-view="hwmixer"]');
  await page.waitForSelector(`${hwStrip(BOOTH)} .hwm-knob.disabled`);
  await shows(() => text(page, `${hwStrip(BOOTH)} .hwm-knob-text`), '—');
  await shows(() => text(page, `${hwStrip(BOOTH)} .hwm-device`), 'Booth');
  await shows(() => text(page, '#hwmPorts'), 'No MIDI devices detected on this hub.');

  // Hidden: dimmed in set-up mode, absent outside it, listed with a Show button.
  await page.check('#hwmSetup');
  await page.click(`${hwStrip(BOOTH)} .hwm-hide`);
  await page.waitForSelector(`${hwStrip(BOOTH)}.hidden-strip`);
  await page.uncheck('#hwmSetup');
  await page.waitForSelector(hwStrip(BOOTH), { state: 'detached' });
  const hubUuid = (await hub.status()).hub.uuid;
  await shows(() => page.evaluate(k => JSON.parse(localStorage.getItem(k)), `ks_hwmixer_hidden:${hubUuid}`), [BOOTH]);
  await page.click('.hwm-subtabs button[data-sub="devices"]');
  await shows(() => text(page, '#hwmHiddenList'), /^Booth3a1c5e00…Show$/);
  await holdAcrossRedraw(page, '#hwmHiddenList button', await redrawOf(page, hwStrip(STAGE)));
  await page.click('.hwm-subtabs button[data-sub="mix"]');
  await page.waitForSelector(hwStrip(BOOTH));

  // Two pads: OFF mutes, ON unmutes; the fader posts the linear gain of where it is pressed.
  await page.click('.hwm-subtabs button[data-sub="devices"]');
  await page.check('#hwmTwin');
  await page.click('.hwm-subtabs button[data-sub="mix"]');
  let pushed = controlAfter(nodes, OP.mute, b => b.value === 1);
  await page.click(`${hwStrip(STAGE)} .hwm-pad.off-pad`);
  await pushed;
  pushed = controlAfter(nodes, OP.mute, b => b.value === 0);
  await page.click(`${hwStrip(STAGE)} .hwm-pad.on-pad`);
  await pushed;
  pushed = controlAfter(nodes, OP.gain);
  const height = await dragTo(page, `${hwStrip(STAGE)} .hwm-fader`, '.mx-handle', 0.25, 'y');
  const gain = await pushed;
  const slack = 1.5 / height;
  assert.ok(gain.body.value >= q14((0.25 - slack) * 2) && gain.body.value <= q14((0.25 + slack) * 2), `the fader sent ${gain.body.value}`);
});

browserTest('Hardware Mixer: the fader scale\'s labels sit at their marks without crowding', async (s) => {
  const { hub } = await studio(s);
  const page = await s.openDashboard(hub);
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  await page.click('.tab[data-view="hwmixer"]');
  await page.waitForSelector(`${hwStrip(STAGE)} .hwm-scale > span`);
  // Each label against the fader's height at its gain (the fader runs linearly from 0 to 2).
  const { fader, labels } = await page.$eval(hwStrip(STAGE), strip => {
    const box = e => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
    return { fader: box(strip.querySelector('.hwm-fader')),
      labels: [...strip.querySelectorAll('.hwm-scale > span')].map(e => ({ text: e.textContent, ...box(e) })) };
  });
  const markY = text => {
    const gain = text === '−∞' ? 0 : Math.pow(10, Number(text) / 20);
    return fader.bottom - (fader.bottom - fader.top) * gain / 2;
  };
  const texts = labels.map(l => l.text);
  for (const needed of ['+6', '0', '−∞']) assert.ok(texts.includes(needed), `no ${needed} label: ${texts}`);
  for (const l of labels) {
    assert.ok(Math.abs((l.top + l.bottom) / 2 - markY(l.text)) <= 2, `the ${l.text} label is away from its mark`);
  }
  const sorted = labels.slice().sort((a, b) => a.top - b.top);
  for (let i = 1; i < sorted.length; i++) {
    assert.ok(sorted[i].top >= sorted[i - 1].bottom - 0.5, `${sorted[i - 1].text} and ${sorted[i].text} overlap`);
  }
  await s.screenshot(page, 'hardware-mixer-scale');
  s.checkFaults();
});
