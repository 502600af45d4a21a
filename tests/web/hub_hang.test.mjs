// The dashboard against a hub that hangs (SIGSTOP: the system takes every connection and nothing
// answers it), as a frozen machine or a half-open network does. Every press is shown waiting or
// failed within 2 s and ends where the operator left it: a mute pressed twice, a route save that
// could not be made and was discarded. A standby's page whose leader hangs sends what waits to its
// own hub once that leads; of two pages that move one fader during a hang the later move wins;
// and the banner that says the hub is not answering covers no control. How soon a page shows a
// state is held to what a quiet machine does only when the machine was quiet (promptly()).
import { browserTest, assert, dragBetween, eventually, failIfQuiet, judgeLateness, promptly, shows } from './harness.mjs';

const DESK = '4a9e0000-0000-4000-8000-0000000000a1';
const ROOM = '4a9e0000-0000-4000-8000-0000000000b1';
const BOOTH = '4a9e0000-0000-4000-8000-0000000000b2';
const OP_MUTE = 2;
const OP_GAIN = 3;
const Q14 = 16384;
// The time limit of the page's requests.
const REQUEST_TIMEOUT_MS = 10000;
// A press is shown waiting within this on a quiet machine: a write is counted as waiting after a
// second, at the next of the page's 250 ms ticks.
const SHOWN_WAITING_MS = 2000;
// The hub is shown not answering within this on a quiet machine: a poll a second, and the banner
// once one has waited 1.5 s.
const SHOWN_LOST_MS = 8000;
// What the browser reports of the requests that fail while a hub is stopped.
const HANG_ERRORS = [/ERR_|Failed to load resource|WebSocket/];

const text = (page, selector) => page.$eval(selector, e => e.textContent);
const gnode = uuid => `#graphArea .gnode:not(.chan)[data-uuid="${uuid}"]`;
const strip = uuid => `#mxStrips .mx-strip[data-uuid="${uuid}"]`;
const hwStrip = uuid => `#hwmStrips .mx-strip[data-uuid="${uuid}"]`;
const recRow = key => `#recList .rec-row[data-key="${key}"]`;

async function studio(s, hub, { fillers = 0 } = {}) {
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskbox', levels: [0.6, 0.4] });
  for (const uuid of [ROOM, BOOTH]) {
    await nodes.add({ role: 'receiver', uuid, name: uuid === ROOM ? 'Control Room' : 'Booth', hostname: 'mixbox',
      levels: [0.4, 0.4], gain: 1.32, sources: [{ uuid: DESK, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }] });
  }
  for (let i = 0; i < fillers; i++) {
    await nodes.add({ role: 'sender', uuid: `4a9e0000-0000-4000-8000-0000000001${String(i).padStart(2, '0')}`,
      name: `Stand ${i + 1}`, hostname: `standbox${i + 1}`, levels: [0.2, 0.2] });
  }
  return nodes;
}

// Whether the page shows `selector` (a button) as pressed and waiting for the hub.
const pressWaiting = (page, selector) => page.$eval(selector, b => b.classList.contains('press-waiting'));

// Every event the nodes get from here on; `settled()` resolves once the hub has taken a request
// sent after the ones before it (a mute of the booth made outside the page), so that what the
// hub still had waiting from the hang has been dealt with.
function markEvents(nodes, hub) {
  const mark = nodes.events.length;
  return {
    since: () => nodes.events.slice(mark),
    async settled() {
      await eventually(async () => {
        const res = await fetch(hub.origin + '/api/mute', { method: 'POST', body: JSON.stringify({ receiver_uuid: BOOTH, muted: true }) });
        assert.equal(res.status, 200);
      });
      await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === BOOTH &&
        e.type === 'control' && e.body.op === OP_MUTE && e.body.value === 1);
    },
  };
}

async function openHardwareMixer(page) {
  await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  await page.click('.tab[data-view="hwmixer"]');
}

async function openCanvas(page) {
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => assert.ok(await page.$eval('#cvNote', n => n.hidden)), { timeout: 60000 });
}

// The mute buttons of the receiver in each view that has one.
const MUTE_BUTTONS = [
  { view: 'Simple Connections', open: page => page.click('.tab[data-view="graph"]'), button: `${gnode(ROOM)} .gmute` },
  { view: 'Node Router', open: openCanvas, button: `#cvCards .cv-card[data-uuid="${ROOM}"] .cv-mute` },
  { view: 'Receiver Mixer', open: page => page.click('.tab[data-view="mixer"]'), button: `${strip(ROOM)} .mx-mute` },
  { view: 'Hardware Mixer', open: openHardwareMixer, button: `${hwStrip(ROOM)} .hwm-mute` },
];

browserTest('a mute pressed while the hub hangs shows waiting at once, pressed twice it ends unchanged, once it fails', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await s.openDashboard(hub);
  for (const { open, button } of MUTE_BUTTONS) {
    await open(page);
    await eventually(async () => assert.ok(await page.isVisible(button)));
  }
  const allow = s.allowConsoleErrors(...HANG_ERRORS);
  const events = markEvents(nodes, hub);
  const thaw = hub.freeze();

  for (const { view, open, button } of MUTE_BUTTONS) {
    await open(page);
    let since = Date.now();
    await page.click(button);
    // Shown as waiting for the hub, on the button and in the bar at the top, within 2 s.
    await promptly(page, SHOWN_WAITING_MS, `${view}: a press shown waiting`, async () => {
      assert.ok(await pressWaiting(page, button), `${view}: the press shows nothing`);
      assert.equal(await page.getAttribute(button, 'title'), 'Pressed: waiting for the hub');
      assert.equal(await text(page, '#waitingWrites'), '⏳ 1 change waiting for the hub');
    }, { since });
    await s.screenshot(page, `hub-hang-mute-${view.replace(/ /g, '-').toLowerCase()}`);
    // Pressed again, as an operator does when nothing seems to happen: the presses cancel out.
    since = Date.now();
    await page.click(button);
    await promptly(page, SHOWN_WAITING_MS, `${view}: a second press shown undoing the first`, async () => {
      assert.ok(!(await pressWaiting(page, button)), `${view}: the second press did not undo the first`);
      assert.ok(await page.isHidden('#waitingWrites'));
    }, { since });
  }

  // Pressed once and left: waiting until the time limit of the page's requests, then failed.
  const { open: openMixer, button: mixerMute } = MUTE_BUTTONS.find(b => b.view === 'Receiver Mixer');
  await openMixer(page);
  // Taken before the press: the page's time limit starts after it.
  const pressedAt = Date.now();
  await page.click(mixerMute);
  await promptly(page, SHOWN_WAITING_MS, 'a press shown waiting', async () => assert.ok(await pressWaiting(page, mixerMute)),
    { since: pressedAt });
  await promptly(page, REQUEST_TIMEOUT_MS + 5000, 'a press that the hub did not answer shown failed', async () => {
    assert.equal(await text(page, '#toast'), `Mute failed: the hub did not answer within ${REQUEST_TIMEOUT_MS / 1000} s`);
    assert.ok(!(await pressWaiting(page, mixerMute)));
    assert.ok(await page.isHidden('#waitingWrites'));
  }, { since: pressedAt, timeout: REQUEST_TIMEOUT_MS + 30000 });
  assert.ok(Date.now() - pressedAt >= REQUEST_TIMEOUT_MS - 500, 'failed before its time limit');
  await shows(() => text(page, mixerMute), 'Mute');

  // The hub goes on: nothing pressed during the hang reaches the receiver later.
  thaw();
  await eventually(async () => assert.ok(await page.isHidden('#hubLost')));
  await events.settled();
  assert.deepEqual(events.since().filter(e => e.event === 'push' && e.uuid === ROOM && e.type === 'control'), []);
  assert.equal((await hub.status()).receivers.find(r => r.uuid === ROOM).muted, false);
  await shows(() => text(page, mixerMute), 'Mute');
  allow();
});

// The Hardware Mixer's ON and OFF pads set a value, as a fader does: pressed while the hub hangs,
// the pad waits for the hub (⏳) until the hub answers and takes it.
browserTest('Hardware Mixer: a mute pad pressed while the hub hangs shows waiting until the hub takes it', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await s.openDashboard(hub, { beforeLoad: p => p.addInitScript(() => localStorage.setItem('hwm-twin-mute', '1')) });
  await openHardwareMixer(page);
  const [on, off] = ['.on-pad', '.off-pad'].map(pad => `${hwStrip(ROOM)} ${pad}`);
  await eventually(async () => assert.ok(await page.$eval(on, b => b.classList.contains('lit'))));
  const allow = s.allowConsoleErrors(...HANG_ERRORS);
  const mark = nodes.events.length;
  const thaw = hub.freeze();

  const pressedAt = Date.now();
  await page.click(off);
  await promptly(page, SHOWN_WAITING_MS, 'a pad pressed shown waiting', async () => {
    assert.ok(await pressWaiting(page, off), 'the press shows nothing');
    assert.equal(await page.getAttribute(off, 'title'), 'Pressed: waiting for the hub');
    assert.ok(!(await pressWaiting(page, on)));
    assert.equal(await text(page, '#waitingWrites'), '⏳ 1 change waiting for the hub');
  }, { since: pressedAt });
  await s.screenshot(page, 'hub-hang-mute-pad');

  // The hub goes on and takes it; the receiver reports it muted, and the OFF pad lights.
  thaw();
  const mute = await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === ROOM &&
    e.type === 'control' && e.body.op === OP_MUTE);
  assert.equal(mute.body.value, 1);
  await nodes.set(ROOM, { muted: true });
  await eventually(async () => {
    assert.ok(!(await pressWaiting(page, off)));
    assert.ok(await page.isHidden('#waitingWrites'));
    assert.ok(await page.$eval(off, b => b.classList.contains('lit')));
    assert.ok(!(await page.$eval(on, b => b.classList.contains('lit'))));
  });
  allow();
});

browserTest('Save Changes while the hub hangs shows saving at once, fails within its time limit, and Discard leaves nothing drawn or stored', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await s.openDashboard(hub);
  await eventually(async () => assert.equal(await page.$$eval('#graphArea .gnode', l => l.length), 3));
  await dragBetween(page, `${gnode(DESK)} > .gport`, gnode(ROOM));
  const bar = '#view-graph .save-bar';
  await eventually(async () => {
    assert.equal(await page.$eval(bar, b => b.hidden), false);
    assert.equal(await page.$$eval('#graphWires path.gwire.pending', l => l.length), 1);
  });
  const allow = s.allowConsoleErrors(...HANG_ERRORS);
  const events = markEvents(nodes, hub);
  const thaw = hub.freeze();

  // Taken before the press: the page's time limit starts after it.
  const savedAt = Date.now();
  await page.click(`${bar} button[data-act="save"]`);
  await promptly(page, SHOWN_WAITING_MS, 'a save shown waiting', async () => {
    // All of it at once, so that a miss says what the page showed.
    assert.deepEqual({
      bar: await text(page, `${bar} span`),
      disabled: await page.$$eval(`${bar} button`, l => l.map(b => b.disabled)),
      waiting: await text(page, '#waitingWrites'),
    }, { bar: '⏳ Saving route changes…', disabled: [true, true], waiting: '⏳ 1 change waiting for the hub' });
  }, { since: savedAt });
  await s.screenshot(page, 'hub-hang-saving');
  // The save fails at the time limit, saying so; the staged route stays, to be saved or dropped.
  await promptly(page, REQUEST_TIMEOUT_MS + 5000, 'a save that the hub did not answer shown failed', async () => {
    assert.equal(await text(page, '#toast'), `Save failed: the hub did not answer within ${REQUEST_TIMEOUT_MS / 1000} s`);
    assert.equal(await text(page, `${bar} span`), 'Unsaved route changes');
    assert.deepEqual(await page.$$eval(`${bar} button`, l => l.map(b => b.disabled)), [false, false]);
  }, { since: savedAt, timeout: REQUEST_TIMEOUT_MS + 30000 });
  assert.ok(Date.now() - savedAt >= REQUEST_TIMEOUT_MS - 500, 'failed before its time limit');
  assert.equal(await page.$$eval('#graphWires path.gwire.pending', l => l.length), 1);

  // Discarded while the hub still hangs: the bar and the staged wire go at once.
  const discardedAt = Date.now();
  await page.click(`${bar} button[data-act="discard"]`);
  await promptly(page, SHOWN_WAITING_MS, 'a discard shown', async () => {
    assert.ok(await page.$eval(bar, b => b.hidden));
    assert.equal(await page.$$eval('#graphWires path.gwire.pending', l => l.length), 0);
    assert.ok(!(await page.$eval(gnode(ROOM), n => n.classList.contains('staged'))));
  }, { since: discardedAt });

  // The hub goes on: the route is not stored, nor sent to the receiver.
  thaw();
  await eventually(async () => assert.ok(await page.isHidden('#hubLost')));
  await events.settled();
  const config = await (await fetch(hub.origin + '/api/config')).json();
  const route = config.routes.find(r => r.receiver_uuid === ROOM);
  assert.ok(!route || route.primary_sender_uuid !== DESK, JSON.stringify(config.routes));
  assert.deepEqual(events.since().filter(e => e.event === 'push' && e.uuid === ROOM && e.type === 'assignment' &&
    e.body.entries.length > 0), []);
  assert.ok(await page.$eval(bar, b => b.hidden));
  allow();
});

// Drags the output fader of the receiver's strip by `fraction` of its height (down), in `steps`
// moves; the gain the page then shows.
async function dragFader(page, uuid, fraction, steps) {
  const fader = await page.locator(`${strip(uuid)} .mx-fader`).boundingBox();
  const handle = await page.locator(`${strip(uuid)} .mx-handle`).boundingBox();
  const x = fader.x + fader.width / 2, y = handle.y + handle.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y + fader.height * fraction, { steps });
  await page.mouse.up();
  return text(page, `${strip(uuid)} .mx-gain`);
}

// Whether a gain push carries the value shown as `shown` ("-6.3 dB").
const carries = (push, shown) => Math.abs(20 * Math.log10(push.body.value / Q14) - parseFloat(shown)) < 0.06;

browserTest('a standby page sends a fader moved while its leader hangs to its own hub once that leads', async (s) => {
  const { leader, standby } = await s.startLeaderAndStandby();
  const atLeader = await s.startNodes(leader);
  const atStandby = await s.startNodes(standby);
  for (const nodes of [atLeader, atStandby]) {
    await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', levels: [0.4, 0.4], gain: 1.32 });
  }
  const page = await s.openDashboard(standby);
  await page.click('.tab[data-view="mixer"]');
  await eventually(async () => {
    assert.match(await text(page, '#haBadge'), /^STANDBY/);
    assert.equal(await text(page, `${strip(ROOM)} .mx-gain`), '+2.4 dB');
  });

  const allow = s.allowConsoleErrors(...HANG_ERRORS);
  const thaw = leader.freeze();
  const dragged = await dragFader(page, ROOM, 0.3, 4);
  const movedAt = Date.now();  // the page has taken every move: its writes are made
  assert.notEqual(dragged, '+2.4 dB');
  // Shown waiting until the page's own hub leads, 5 s of the leader's silence after the freeze. A
  // page this machine held back past that has nothing left waiting to show: how long it took is
  // then measured, and held against it only where the machine was quiet (promptly()).
  const shownWaiting = await promptly(page, SHOWN_WAITING_MS, 'a fader moved shown waiting', async () => {
    if (await page.$eval(`${strip(ROOM)} .mx-gain`, e => e.classList.contains('pending')) &&
      await text(page, '#waitingWrites') === '⏳ 1 change waiting for the hub') return true;
    assert.equal((await standby.status()).hub.ha.role, 'leader', 'the move is not shown waiting');
    return false;
  }, { since: movedAt });
  if (shownWaiting) await s.screenshot(page, 'hub-hang-standby-waits');

  // The page's own hub takes the lead; what waited goes to it while the old leader stays stopped,
  // within 2 s on a quiet machine (the page hears of it at its next poll).
  const leads = await eventually(async () => {
    assert.equal((await standby.status()).hub.ha.role, 'leader');
    return Date.now();
  }, { timeout: 60000, interval: 50 });
  const push = await atStandby.waitForPush(ROOM, 'control', b => b.op === OP_GAIN && carries({ body: b }, dragged));
  await judgeLateness(page, leads, Date.now() - leads, 2000, 'what waited sent to the hub that took the lead');
  assert.ok(push);
  await eventually(async () => {
    assert.ok(!(await page.$eval(`${strip(ROOM)} .mx-gain`, e => e.classList.contains('pending'))));
    assert.ok(await page.isHidden('#waitingWrites'));
  });
  assert.equal(atLeader.pushes(ROOM, 'control').filter(p => p.body.op === OP_GAIN).length, 0);
  thaw();
  allow();
});

browserTest('of two pages that move one fader while the hub hangs, the later move wins', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const pages = [];
  for (let i = 0; i < 2; i++) {
    const page = await s.openDashboard(hub);
    await page.click('.tab[data-view="mixer"]');
    await eventually(async () => assert.equal(await text(page, `${strip(ROOM)} .mx-gain`), '+2.4 dB'));
    pages.push(page);
  }
  const [first, second] = pages;
  const allow = s.allowConsoleErrors(...HANG_ERRORS, /status of 409/);
  const events = markEvents(nodes, hub);
  const thaw = hub.freeze();
  // Once each page says the hub is not answering: the moves are made on pages that know of the hang.
  for (const page of pages) await eventually(async () => assert.ok(await page.isVisible('#hubLost')));
  // The first page drags in several moves (the first value is sent, the last waits behind it),
  // the second one 2 s later in one move, to another value.
  const firstPressed = Date.now();
  const earlier = await dragFader(first, ROOM, 0.3, 4);
  const firstMoved = Date.now();
  await eventually(() => assert.ok(Date.now() - firstMoved >= 2000), { timeout: 5000, interval: 50 });
  const secondMoved = Date.now();
  const later = await dragFader(second, ROOM, 0.15, 1);
  assert.notEqual(earlier, later);
  for (const [page, since] of [[first, firstPressed], [second, secondMoved]]) {
    await promptly(page, SHOWN_WAITING_MS, 'a fader moved shown waiting',
      async () => assert.equal(await text(page, '#waitingWrites'), '⏳ 1 change waiting for the hub'), { since });
  }

  thaw();
  for (const page of pages) {
    await eventually(async () => {
      assert.ok(await page.isHidden('#hubLost'));
      assert.ok(await page.isHidden('#waitingWrites'));
      assert.ok(!(await page.$eval(`${strip(ROOM)} .mx-gain`, e => e.classList.contains('pending'))));
    });
  }
  await events.settled();
  const gains = events.since().filter(e => e.event === 'push' && e.uuid === ROOM && e.type === 'control' && e.body.op === OP_GAIN);
  assert.ok(gains.length > 0);
  assert.ok(carries(gains.at(-1), later), `the receiver was left at ${20 * Math.log10(gains.at(-1).body.value / Q14)} dB, ` +
    `not at the later move's ${later} (the earlier was ${earlier})`);
  const config = await (await fetch(hub.origin + '/api/config')).json();
  assert.ok(carries({ body: { value: config.node_levels[ROOM].gain * Q14 } }, later), JSON.stringify(config.node_levels));
  // Reported back by the receiver: both pages show the later move.
  await nodes.set(ROOM, { gain: gains.at(-1).body.value / Q14 });
  for (const page of pages) await eventually(async () => assert.equal(await text(page, `${strip(ROOM)} .mx-gain`), later));
  allow();
});

browserTest('at 1280x720, scrolled, the banner of a hub that hangs covers no control: the Record tab\'s Stop takes a click', async (s) => {
  const hub = await s.startHub();
  await studio(s, hub, { fillers: 16 });
  const page = await s.openDashboard(hub);
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.ok(await page.$$eval('#recList .rec-row', l => l.length) >= 19));
  await page.check(`${recRow(DESK)} .rec-arm`);
  await page.click('#recBtn');
  await eventually(async () => assert.equal(await text(page, `${recRow(DESK)} .rec-live`), '● REC'));
  await shows(() => text(page, '#recBtn'), '■ STOP');

  const allow = s.allowConsoleErrors(...HANG_ERRORS);
  const frozenAt = Date.now();
  const thaw = hub.freeze();
  await promptly(page, SHOWN_LOST_MS, 'a hub that hangs shown not answering', async () => assert.ok(await page.isVisible('#hubLost')),
    { since: frozenAt });
  // Scrolled as far as the transport's button goes to the top of what the page shows.
  const where = await page.$eval('#recBtn', button => {
    button.scrollIntoView({ block: 'start' });
    const box = button.getBoundingClientRect();
    const banner = document.getElementById('hubLost').getBoundingClientRect();
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    const hit = document.elementFromPoint(x, y);
    return { x, y, onTop: button.contains(hit), hit: hit ? hit.id || hit.className : '', below: box.top >= banner.bottom,
      scrolled: window.scrollY + ((document.getElementById('page') || {}).scrollTop || 0) };
  });
  assert.ok(where.scrolled > 0, 'the page was not scrolled');
  await s.screenshot(page, 'hub-hang-record-banner');
  assert.ok(where.onTop, `the button lies under "${where.hit}"`);
  assert.ok(where.below, 'the banner lies over the button');
  const pressedAt = Date.now();
  await page.mouse.click(where.x, where.y);
  await promptly(page, SHOWN_WAITING_MS, 'a Stop shown stopping', async () => assert.equal(await text(page, '#recBtn'), '■ STOPPING…'),
    { since: pressedAt });
  thaw();
  await eventually(async () => assert.equal(await text(page, '#recBtn'), '● RECORD'));
  assert.deepEqual((await (await fetch(hub.origin + '/api/record')).json()).takes, []);
  allow();
});

// A hub on a busy machine answers late but answers: stopped 0.9 s of every 1.9 s, each poll waits
// at most 0.9 s for its answer while the answers come up to 1.9 s apart. The page never says the
// hub is not answering (it said so whenever 1.5 s passed since the last answer); stopped for good,
// it does.
browserTest('a hub that answers late but answers is never shown as not answering', async (s) => {
  const hub = await s.startHub();
  await studio(s, hub);
  const page = await s.openDashboard(hub);
  await eventually(async () => assert.equal(await text(page, '#counts'), '1 sender(s), 2 receiver(s)'));
  // Each time the banner shows, and how long each poll waited for its answer.
  await page.evaluate(() => {
    window.__lostShown = 0;
    const banner = document.getElementById('hubLost');
    new MutationObserver(() => { if (!banner.hidden) window.__lostShown++; })
      .observe(banner, { attributes: true, attributeFilter: ['hidden'] });
    performance.setResourceTimingBufferSize(100000);
    window.__pollsFrom = performance.now();
  });
  const allow = s.allowConsoleErrors(...HANG_ERRORS);
  const pause = ms => new Promise(resolve => setTimeout(resolve, ms));
  const cyclesFrom = Date.now();
  for (let cycle = 0; cycle < 8; cycle++) {
    const thaw = hub.freeze();
    await pause(900);  // the hub's pace, not a wait for the page
    thaw();
    await pause(1000);
  }
  const { shown, longestPoll } = await page.evaluate(() => ({
    shown: window.__lostShown,
    longestPoll: Math.round(Math.max(0, ...performance.getEntriesByType('resource')
      .filter(e => e.startTime >= window.__pollsFrom && new URL(e.name).pathname === '/api/status').map(e => e.duration))),
  }));
  // A poll that waited longer than 1.5 s is a hub not answering: a machine too busy to give the
  // hub what it needs to answer within the second it runs (or this program what it needs to let
  // it run on time).
  if (shown > 0) {
    const measured = `the page said ${shown} times that a hub that answers was not answering; its polls waited up to ${longestPoll} ms`;
    if (longestPoll > 1500) console.log(`note: ${measured}: the machine was too busy for this to tell`);
    else await failIfQuiet(page, cyclesFrom, measured);
    await eventually(async () => assert.ok(await page.isHidden('#hubLost')));
  }
  assert.ok(await page.isHidden('#hubLost'));

  const frozenAt = Date.now();
  const thaw = hub.freeze();
  await promptly(page, SHOWN_LOST_MS, 'a hub that hangs shown not answering', async () => assert.ok(await page.isVisible('#hubLost')),
    { since: frozenAt });
  thaw();
  await eventually(async () => assert.ok(await page.isHidden('#hubLost')));
  allow();
});
