// What one page shows of what happened elsewhere: a take stopped from a second page, a node that
// stops reporting during a take, a mute toggled from a standby's page, a node renamed on one
// view. Each page shows the hub's state, never its own idea of it.
import { browserTest, assert, doublePressOn, eventually, promptly, shows } from './harness.mjs';

const DESK = '9a6e5000-0000-4000-8000-0000000000c1';
const ROOM = '9a6e5000-0000-4000-8000-0000000000d1';
const OP_MUTE = 2;

const text = (page, selector) => page.$eval(selector, e => e.textContent);
const row = key => `#recList .rec-row[data-key="${key}"]`;

async function studio(s, hub) {
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskpc', levels: [0.6, 0.4] });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4],
    sources: [{ uuid: DESK, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }] });
  return nodes;
}

async function recordTab(s, hub) {
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.equal(await page.$$eval('#recList .rec-row', l => l.length), 2));
  return page;
}

// Starts a take of both nodes on `page`; resolves once both rows show what their nodes report.
async function recordBoth(page) {
  await page.check(`${row(DESK)} .rec-arm`);
  await page.check(`${row(ROOM)} .rec-arm`);
  await page.click('#recBtn');
  for (const key of [DESK, ROOM]) await eventually(async () => assert.equal(await text(page, `${row(key)} .rec-live`), '● REC'));
  await shows(() => text(page, '#recBtn'), '■ STOP');
}

async function takes(hub) {
  return (await (await fetch(hub.origin + '/api/record')).json()).takes;
}

browserTest('Record tab: a take stopped from another page ends on this one too', async (s) => {
  const hub = await s.startHub();
  await studio(s, hub);
  const first = await recordTab(s, hub);
  const second = await recordTab(s, hub);
  await recordBoth(first);

  // The second page lists the take among those running, and stops it.
  const take = '#recRunning .rec-take';
  await eventually(async () => assert.equal(await second.$$eval(take, l => l.length), 1));
  await second.click(`${take} .rec-take-stop`);
  await eventually(async () => assert.equal(await second.$$eval(take, l => l.length), 0));
  const stoppedAt = Date.now();
  // The first page follows within a few polls: idle, its clock no longer running, no track recording.
  await promptly(first, 6000, 'a stop made on another page shown', async () => assert.equal(await text(first, '#recBtn'), '● RECORD'),
    { since: stoppedAt });
  const clock = await text(first, '#recElapsed');
  // A running clock shows the next second by then: past a second, and the page's timers have run
  // since (it has drawn a poll asked after it).
  await first.waitForTimeout(1200);
  const asked = await first.evaluate(() => pollsAsked);
  await eventually(async () => assert.ok(await first.evaluate(n => shownPoll > n, asked), 'no poll was answered'));
  assert.equal(await text(first, '#recElapsed'), clock, 'the clock still runs');
  await shows(() => first.$$eval('#recList .rec-row.recording', l => l.length), 0);
  for (const key of [DESK, ROOM]) await shows(() => text(first, `${row(key)} .rec-live`), '');
  assert.deepEqual(await takes(hub), []);
  s.checkFaults();
});

browserTest('Record tab: a track whose node stops reporting is never shown recording, and is named after Stop', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await recordTab(s, hub);
  await recordBoth(page);

  await nodes.silent(DESK);
  await eventually(async () => assert.equal(await text(page, `${row(DESK)} .rec-live`), '⚠ NO REPORT'));
  await shows(() => text(page, `${row(DESK)} .rec-why`), 'Its node is not reporting: whether it records is not known');
  await shows(() => text(page, `${row(ROOM)} .rec-live`), '● REC');
  await s.screenshot(page, 'record-node-not-reporting');

  // Stop: the receiver stops; whether the sender did is not known, and the page says so.
  await page.click('#recBtn');
  await eventually(async () => assert.equal(await text(page, '#recBtn'), '● RECORD'));
  await shows(() => text(page, '#recElapsed'), 'Stop not confirmed: Desk Mic · mix (its node is not reporting)');
  const take = '#recRunning .rec-take';
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 1));
  await shows(() => text(page, `${take} .rec-take-tracks`), 'Desk Mic · mix (node not reporting)');
  assert.deepEqual((await takes(hub))[0].tracks.map(t => [t.target_uuid, t.state]), [[DESK, 'not_reporting']]);
  await s.screenshot(page, 'record-stop-not-confirmed');

  // The sender reports again, without the recording its stop ended: nothing is left.
  await nodes.resume(DESK);
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 0));
  assert.deepEqual(await takes(hub), []);
  s.checkFaults();
});

browserTest('a standby page toggles a mute from what the leader holds', async (s) => {
  const { leader, standby } = await s.startLeaderAndStandby();
  // The receiver as each hub hears it: the leader's copy follows the pushes, the standby's lags.
  const atLeader = await s.startNodes(leader);
  await atLeader.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', levels: [0.4, 0.4] });
  const atStandby = await s.startNodes(standby);
  await atStandby.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', levels: [0.4, 0.4] });

  const page = await s.openDashboard(standby);
  await page.click('.tab[data-view="mixer"]');
  await eventually(async () => assert.match(await text(page, '#haBadge'), /^STANDBY/));
  const mute = `#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-mute`;
  await eventually(async () => assert.equal(await text(page, mute), 'Mute'));

  // What the page asks for, and what the leader then pushes to the receiver (it also pushes the
  // kept mute again whenever the receiver registers, so only its latest push tells).
  const asked = [];
  page.on('request', r => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/mute') asked.push(JSON.parse(r.postData()).muted);
  });
  const pushed = () => atLeader.pushes(ROOM, 'control').filter(p => p.body.op === OP_MUTE).map(p => p.body.value).at(-1);
  await page.click(mute);
  await eventually(() => {
    assert.deepEqual(asked, [true]);
    assert.equal(pushed(), 1);
  });
  await atLeader.set(ROOM, { muted: true });  // the receiver reports itself muted to the leader
  await eventually(async () => assert.ok((await leader.status()).receivers.find(r => r.uuid === ROOM).muted));
  // The standby still hears it unmuted. Its page shows the mute the standby holds (the leader's,
  // copied to it), and says that the receiver, as the standby hears it, applies otherwise.
  assert.equal((await standby.status()).receivers.find(r => r.uuid === ROOM).muted, false);
  await shows(() => text(page, mute), 'Unmute');
  await shows(() => text(page, '#levelsDiffer'),
    '⚠ Control Room applies mute off where this hub holds on. Its controls show what this hub holds.');
  await page.click(mute);
  await eventually(() => {
    assert.deepEqual(asked, [true, false], 'the toggle sent what the standby holds');
    assert.equal(pushed(), 0);
  });
  assert.equal(atStandby.pushes(ROOM, 'control').length, 0);
  s.checkFaults();
});

browserTest('a node renamed on the Node Router shows under its new name in every view within a poll', async (s) => {
  const hub = await s.startHub();
  await studio(s, hub);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  const card = `#cvCards .cv-card[data-uuid="${ROOM}"]`;
  await eventually(async () => assert.equal(await text(page, `${card} .cv-label`), 'Control Room'));
  s.expectDialog(/^Rename node/, { promptText: 'FOH Left' });
  await doublePressOn(page, `${card} .cv-label`);
  await eventually(async () => assert.equal((await (await fetch(hub.origin + '/api/status')).json()).labels[ROOM], 'FOH Left'));
  const named = {
    canvas: `${card} .cv-label`,
    graph: `#graphReceivers .gnode[data-uuid="${ROOM}"] .gname`,
    list: `#view-list .card[data-uuid="${ROOM}"] .card-name`,
    mixer: `#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-name`,
    record: `${row(ROOM)} .rec-name`,
  };
  // Once the page holds a status with the new name, every view shows it, none later than another.
  await eventually(async () => assert.equal(await page.evaluate(u => lastSnapshot.labels[u], ROOM), 'FOH Left'));
  for (const [view, selector] of Object.entries(named)) {
    await page.click(`.tab[data-view="${view}"]`);
    const expected = view === 'record' ? 'FOH Left — mix' : 'FOH Left';
    await shows(() => text(page, selector), expected, `${view} shows the old name`);
  }
  s.checkFaults();
});
