// Controls after an edit the hub did not take: by the first poll after the page learns so, every
// control shows the value that holds, in every view. Two pages that turn one knob while the hub
// hangs both end at the gain the sender plays; a hub that cannot write its configuration refuses
// a knob, faders, pans, mutes, pads, an effect's parameter, a rename and a route save, and the
// page shows them as they were; the first edit it refuses is shown as it was too, however it plays out on the node.
import { browserTest, assert, doublePressOn, dragBetween, eventually, promptly, recordToasts } from './harness.mjs';

const DESK = '7ef05ed0-0000-4000-8000-0000000000a1';
const ROOM = '7ef05ed0-0000-4000-8000-0000000000b1';
const BOOTH = '7ef05ed0-0000-4000-8000-0000000000b2';
const NOBODY = '7ef05ed0-0000-4000-8000-0000000000ff';
const Q14 = 16384;
const OP = { mute: 2, gain: 3 };
const HANG_ERRORS = [/ERR_|Failed to load resource|WebSocket/];
const UNSAVED = 'failed to write config to disk';

const text = (page, selector) => page.$eval(selector, e => e.textContent);
const hasClass = (page, selector, name) => page.$eval(selector, (e, c) => e.classList.contains(c), name);
const cvCard = uuid => `#cvCards .cv-card[data-uuid="${uuid}"]`;
const strip = uuid => `#mxStrips .mx-strip[data-uuid="${uuid}"]`;
const hwStrip = uuid => `#hwmStrips .mx-strip[data-uuid="${uuid}"]`;
const gnode = uuid => `#graphArea .gnode:not(.chan)[data-uuid="${uuid}"]`;
const KNOB = `${cvCard(DESK)} .cv-knob`;
const SOURCE = `${strip(ROOM)} .mx-src[data-src="${DESK}"]`;

const FX_GAIN = '#cvFxCards .fx-node[data-node="g1"] .fx-slider[data-key="gain_db"]';

// The booth plays the desk through an effect at -6 dB.
const BOOTH_CHAIN = {
  version: 1,
  routes: [{ receiver_uuid: BOOTH, primary_sender_uuid: DESK, fallback_sender_uuids: [], effect_chains: { [DESK]: {
    nodes: [{ node_id: 'g1', type: 'gain', gain_db: -6, pos_x: 720, pos_y: 260 }],
    edges: [{ from: '__sender__', to: 'g1' }, { from: 'g1', to: '__receiver__' }] } } }],
};

async function studio(s, hub, { booth = false } = {}) {
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskbox', levels: [0.6, 0.4], gain: 1 });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4],
    gain: 1.32, sources: [{ uuid: DESK, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }] });
  if (booth) await nodes.add({ role: 'receiver', uuid: BOOTH, name: 'Booth', hostname: 'mixbox', levels: [0.3, 0.3] });
  return nodes;
}

const VIEWS = {
  canvas: async page => {
    await page.click('.tab[data-view="canvas"]');
    await page.waitForSelector(KNOB);
  },
  graph: async page => {
    await page.click('.tab[data-view="graph"]');
    await page.waitForSelector(`${gnode(ROOM)} .gmute`);
  },
  list: async page => {
    await page.click('.tab[data-view="list"]');
    await page.waitForSelector(`#receivers .card[data-uuid="${ROOM}"]`);
  },
  mixer: async page => {
    await page.click('.tab[data-view="mixer"]');
    await page.waitForSelector(`${SOURCE} .mx-pan`);
  },
  hwmixer: async page => {
    await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
    await page.click('.tab[data-view="hwmixer"]');
    await page.waitForSelector(`${hwStrip(ROOM)} .hwm-fader`);
  },
};

// Presses the middle of `selector` and moves the pointer by (dx, dy) pixels before releasing it.
async function dragBy(page, selector, dx, dy) {
  const b = await eventually(async () => {
    const box = await page.locator(selector).boundingBox();
    assert.ok(box, `${selector} is not on screen`);
    return box;
  });
  const x = b.x + b.width / 2, y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 2 });
  await page.mouse.move(x + dx, y + dy, { steps: 2 });
  await page.mouse.up();
}

// Every notification the page shows from now on, and every answer to a request of `path`.
async function watch(page, paths = []) {
  const shown = await recordToasts(page);
  const answers = [];
  page.on('response', res => {
    if (paths.includes(new URL(res.url()).pathname)) answers.push(res.status());
  });
  return { toasts: async () => (await shown()).map(t => t.text), answers };
}

// Resolves once the page has drawn the answer to a status poll asked after the call.
async function nextPoll(page) {
  const asked = await page.evaluate(() => pollsAsked);
  await eventually(async () => assert.ok(await page.evaluate(n => shownPoll > n, asked), 'no poll was answered'));
}

// ---- Item: two pages, one knob, a hub that hangs --------------------------------------------------

const knobGain = title => /^Master gain (\S+ dB)/.exec(title)[1];

browserTest('Node Router: of two pages that turn one knob while the hub hangs, both show what the sender plays', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const pages = [], watched = [];
  for (let i = 0; i < 2; i++) {
    const page = await s.openDashboard(hub);
    await VIEWS.canvas(page);
    await eventually(async () => assert.equal(knobGain(await page.getAttribute(KNOB, 'title')), '+0.0 dB'));
    watched.push(await watch(page, ['/api/gain']));
    pages.push(page);
  }
  const allow = s.allowConsoleErrors(...HANG_ERRORS, /status of 409/);
  const mark = nodes.events.length;
  const thaw = hub.freeze();
  // Once each page says the hub is not answering: the moves are made on pages that know of the hang.
  for (const page of pages) await eventually(async () => assert.ok(await page.isVisible('#hubLost')));
  // The first page turns the knob to +5.1 dB (150 pixels span a gain of 2), the second one 2 s
  // later to +2.1 dB. Each is shown waiting within 2 s on a quiet machine.
  const firstPressed = Date.now();
  await dragBy(pages[0], KNOB, 0, -60);
  const firstTurned = Date.now();
  await eventually(() => assert.ok(Date.now() - firstTurned >= 2000), { timeout: 5000, interval: 50 });
  const secondPressed = Date.now();
  await dragBy(pages[1], KNOB, 0, -20);
  for (const [page, shown, since] of [[pages[0], '+5.1 dB', firstPressed], [pages[1], '+2.1 dB', secondPressed]]) {
    await promptly(page, 2000, 'a knob turned shown waiting', async () => {
      assert.equal(knobGain(await page.getAttribute(KNOB, 'title')), shown);
      assert.ok(await hasClass(page, KNOB, 'pending'));
      assert.equal(await text(page, '#waitingWrites'), '⏳ 1 change waiting for the hub');
    }, { since });
  }
  await s.screenshot(pages[0], 'refused-knob-waiting');

  thaw();
  for (const page of pages) {
    await eventually(async () => {
      assert.ok(await page.isHidden('#waitingWrites'));
      assert.ok(!(await hasClass(page, KNOB, 'pending')));
    });
  }
  // The later turn is what the sender got last; it reports playing it, as a real sender does.
  // (The hub has sent every push before it answered; the nodes read them a moment later.)
  const gainPush = e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === DESK && e.type === 'control' &&
    e.body.op === OP.gain;
  await nodes.waitForEvent(e => gainPush(e) && `+${(20 * Math.log10(e.body.value / Q14)).toFixed(1)} dB` === '+2.1 dB');
  const gains = nodes.events.filter(gainPush);
  const played = gains.at(-1).body.value / Q14;
  assert.equal(`+${(20 * Math.log10(played)).toFixed(1)} dB`, '+2.1 dB');
  await nodes.set(DESK, { gain: played });
  // Both knobs show it: the first page's, whether the hub took its turn before the later one
  // (then undone by it) or refused it (then said so).
  for (const [i, page] of pages.entries()) {
    await eventually(async () => assert.equal(knobGain(await page.getAttribute(KNOB, 'title')), '+2.1 dB', `page ${i + 1}`));
    const { answers, toasts } = watched[i];
    if (answers.at(-1) !== 200) assert.ok((await toasts()).some(t => t.startsWith('Not applied: ')), `page ${i + 1}: refused silently`);
  }
  await s.screenshot(pages[0], 'refused-knob-settled');
  allow();
});

// ---- Items: a hub that cannot write its configuration -----------------------------------------------

// The gestures whose edits the hub refuses, in the order they are made; `shown(page)` checks the
// control against what holds (ROOM at +2.4 dB, unmuted, Desk centred and at unity), in each view
// that has it.
const EDITS = [
  { name: 'Receiver Mixer output fader', view: 'mixer', refusal: `Not applied: ${UNSAVED}`,
    act: page => dragBy(page, `${strip(ROOM)} .mx-handle`, 0, 40),
    async shown(page) {
      assert.equal(await text(page, `${strip(ROOM)} .mx-gain`), '+2.4 dB');
      assert.ok(!(await hasClass(page, `${strip(ROOM)} .mx-gain`, 'pending')));
    } },
  { name: 'Receiver Mixer mute', view: 'mixer', refusal: `Not applied: ${UNSAVED}`,
    act: page => page.click(`${strip(ROOM)} .mx-mute`),
    async shown(page) {
      assert.equal(await text(page, `${strip(ROOM)} .mx-mute`), 'Mute');
      assert.ok(!(await hasClass(page, `${strip(ROOM)} .mx-mute`, 'press-waiting')));
      assert.ok(!(await hasClass(page, strip(ROOM), 'muted')));
    } },
  { name: 'Node Router gain knob', view: 'canvas', refusal: `Not applied: ${UNSAVED}`,
    act: page => dragBy(page, KNOB, 0, -45),
    async shown(page) {
      assert.match(await page.getAttribute(KNOB, 'title'), /^Master gain \+0\.0 dB —/);
      assert.ok(!(await hasClass(page, KNOB, 'pending')));
    } },
  { name: 'Receiver Mixer pan', view: 'mixer', refusal: `Not applied: ${UNSAVED}`,
    act: page => dragBy(page, `${SOURCE} .mx-pan-handle`, 40, 0),
    async shown(page) { assert.equal(await text(page, `${SOURCE} .mx-pan-text`), 'C'); } },
  { name: 'Hardware Mixer fader', view: 'hwmixer', refusal: `Not applied: ${UNSAVED}`,
    act: page => dragBy(page, `${hwStrip(ROOM)} .mx-handle`, 0, 40),
    async shown(page) { assert.equal(await text(page, `${hwStrip(ROOM)} .mx-gain`), '+2.4 dB'); } },
  { name: 'Hardware Mixer pan knob', view: 'hwmixer', refusal: `Not applied: ${UNSAVED}`,
    act: page => dragBy(page, `${hwStrip(ROOM)} .hwm-knob`, 0, -40),
    async shown(page) { assert.equal(await text(page, `${hwStrip(ROOM)} .hwm-knob-text`), 'C'); } },
  { name: 'Hardware Mixer OFF pad', view: 'hwmixer', refusal: `Not applied: ${UNSAVED}`,
    act: page => page.click(`${hwStrip(ROOM)} .off-pad`),
    async shown(page) {
      for (const pad of ['.on-pad', '.off-pad']) assert.ok(!(await hasClass(page, `${hwStrip(ROOM)} ${pad}`, 'press-waiting')), pad);
      assert.ok(await hasClass(page, `${hwStrip(ROOM)} .on-pad`, 'lit'));
      assert.ok(!(await hasClass(page, `${hwStrip(ROOM)} .off-pad`, 'lit')));
    } },
  { name: 'effect parameter', view: 'canvas', refusal: `Effect change not applied: ${UNSAVED}`,
    async act(page) {
      const b = await page.locator(FX_GAIN).boundingBox();
      await page.mouse.click(b.x + b.width * 0.8, b.y + b.height / 2);
    },
    async shown(page) {
      assert.equal(await page.$eval(FX_GAIN, i => i.value), '-6');
      assert.equal(await text(page, `${FX_GAIN} + .fx-val`), '-6.0 dB');
    } },
  { name: 'rename', view: 'canvas', refusal: `Rename failed: ${UNSAVED}`,
    async act(page, s) {
      s.expectDialog(/^Rename node/, { promptText: 'FOH Left' });
      await doublePressOn(page, `${cvCard(ROOM)} .cv-label`);
    },
    async shown(page) {
      for (const [view, selector] of [['canvas', `${cvCard(ROOM)} .cv-label`], ['list', `#receivers .card[data-uuid="${ROOM}"] .card-name`],
        ['mixer', `${strip(ROOM)} .mx-name`], ['graph', `${gnode(ROOM)} .gname`], ['hwmixer', `${hwStrip(ROOM)} .hwm-device`]]) {
        await VIEWS[view](page);
        assert.equal(await text(page, selector), 'Control Room', `the name in ${view}`);
      }
    } },
  { name: 'route save', view: 'graph', refusal: `Save failed: ${UNSAVED}`,
    async act(page) {
      await dragBetween(page, `${gnode(DESK)} > .gport`, gnode(ROOM));
      await eventually(async () => assert.equal(await page.$$eval(`#graphWires path.gwire.pending[data-receiver="${ROOM}"]`, l => l.length), 1));
      await page.click('#view-graph .save-bar button[data-act="save"]');
    },
    async shown(page) {
      // Still staged, to be saved again or discarded: not drawn as made.
      assert.equal(await text(page, '#view-graph .save-bar span'), 'Unsaved route changes');
      assert.equal(await page.$$eval(`#graphWires path.gwire.pending[data-receiver="${ROOM}"]`, l => l.length), 1);
      assert.equal(await page.$$eval(`#graphWires path.gwire:not(.pending)[data-receiver="${ROOM}"]`, l => l.length), 0);
      assert.ok(await hasClass(page, gnode(ROOM), 'staged'));
      await page.click('#view-graph .save-bar button[data-act="discard"]');
    } },
];

async function refusalPage(s, hub) {
  // The Hardware Mixer with two-button mute pads.
  const page = await s.openDashboard(hub, { beforeLoad: p => p.addInitScript(() => localStorage.setItem('hwm-twin-mute', '1')) });
  for (const open of Object.values(VIEWS)) await open(page);
  await VIEWS.mixer(page);
  await eventually(async () => assert.equal(await text(page, `${strip(ROOM)} .mx-gain`), '+2.4 dB'));
  return page;
}

// Makes the edit, waits for the page to say it was refused, and checks that by the first poll
// answered after that, the control shows what holds. `played()` runs once the refusal is known.
async function refusedEdit(s, page, edit, watched, played = async () => {}) {
  await VIEWS[edit.view](page);
  const seen = (await watched.toasts()).length;
  await edit.act(page, s);
  await eventually(async () => assert.ok((await watched.toasts()).slice(seen).includes(edit.refusal),
    `${edit.name}: no "${edit.refusal}" (${JSON.stringify(await watched.toasts())})`));
  // A drag may send its value again as it ends (after a refusal of its first moves, already
  // shown): what shows by the next poll is judged once no edit of the page waits for the hub.
  await eventually(async () => assert.equal(await page.evaluate(() => openChanges.size), 0, `${edit.name}: an edit still waits for the hub`));
  await played();
  await nextPoll(page);
  await edit.shown(page).catch(e => { e.message = `${edit.name}: ${e.message}`; throw e; });
}

browserTest('a hub that cannot save: every control whose edit it refused shows what holds by the next poll', async (s) => {
  const hub = await s.startHub({ config: BOOTH_CHAIN });
  await studio(s, hub, { booth: true });
  const page = await refusalPage(s, hub);
  await VIEWS.canvas(page);
  await eventually(async () => assert.equal(await text(page, `${FX_GAIN} + .fx-val`), '-6.0 dB'));
  const watched = await watch(page);
  const allow = s.allowConsoleErrors(/status of 500/);
  const permit = await hub.forbidSaving();
  // An edit elsewhere finds that the hub cannot save: from then on it refuses every edit.
  const res = await fetch(hub.origin + '/api/label', { method: 'POST', body: JSON.stringify({ uuid: NOBODY, name: 'x' }) });
  assert.equal(res.status, 500);
  await eventually(async () => assert.ok(await page.isVisible('#saveFailed')));
  for (const edit of EDITS) {
    await refusedEdit(s, page, edit, watched);
    if (edit.view !== 'graph') await s.screenshot(page, `refused-${edit.name.replace(/ /g, '-').toLowerCase()}`);
  }
  permit();
  allow();
});

// The first edit after the configuration can no longer be written is the one that finds so. It is
// refused as every later one is, and shows as it was by the next poll: whatever of it the hub
// sent the receiver, the fake receiver plays, as a real one would, so the page shows what the
// receiver reports.
browserTest('a hub that cannot save: the first edit it refuses shows as it was, in every view', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await refusalPage(s, hub);
  const watched = await watch(page);
  const allow = s.allowConsoleErrors(/status of 500/);
  const firsts = ['Receiver Mixer output fader', 'Receiver Mixer mute', 'rename', 'route save'];
  for (const edit of EDITS.filter(e => firsts.includes(e.name))) {
    const permit = await hub.forbidSaving();
    const mark = nodes.events.length;
    await refusedEdit(s, page, edit, watched, async () => {
      for (const e of nodes.events.slice(mark)) {
        if (e.event !== 'push' || e.uuid !== ROOM || e.type !== 'control') continue;
        if (e.body.op === OP.gain) await nodes.set(ROOM, { gain: e.body.value / Q14 });
        if (e.body.op === OP.mute) await nodes.set(ROOM, { muted: e.body.value === 1 });
      }
    });
    await s.screenshot(page, `refused-first-${edit.name.replace(/ /g, '-').toLowerCase()}`);
    permit();
    await eventually(async () => assert.ok(await page.isHidden('#saveFailed')));
  }
  allow();
});
