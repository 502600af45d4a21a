// The Record tab and record nodes in Chromium against a real hub: one start reaches every armed
// node with one shared start time, profiles are kept by the hub, record nodes are placed, wired,
// saved and reloaded, and a real sender started from the tab leaves a WAV file that sox reads.
import { browserTest, assert, eventually, binDir, freeUdpPort, shows } from './harness.mjs';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const DESK = '5e4de700-0000-4000-8000-0000000000c1';
const STAGE = '5e4de700-0000-4000-8000-0000000000c2';
const ROOM = '2ece1e00-0000-4000-8000-0000000000d1';
const PA = '2ece1e00-0000-4000-8000-0000000000d2';
const GiB = 1024 ** 3;
const DATED = /^session - \d{8} \d{4}$/;

async function studio(s, hub) {
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskpc', channels: 2, levels: [0.6, 0.4],
    free_disk_bytes: 50 * GiB });
  await nodes.add({
    role: 'sender', uuid: STAGE, name: 'Stage Box', hostname: 'stagebox', channels: 3, levels: [0.3, 0.3],
    free_disk_bytes: 2 * GiB,
    channels_detail: [{ index: 0, label: 'Kick', level: 0.5 }, { index: 1, label: 'Snr', level: 0.2 }, { index: 2, label: '', level: 0.1 }],
  });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', channels: 2, levels: [0.4, 0.4] });
  await nodes.add({ role: 'receiver', uuid: PA, name: 'PA', hostname: 'pabox', channels: 6, levels: [0.2, 0.2] });
  return nodes;
}

const row = key => `#recList .rec-row[data-key="${key}"]`;

async function openRecordTab(s, hub) {
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.equal(await page.$$eval('#recList .rec-row', l => l.length), 7));
  return page;
}

// The record pushes each node got after event number `mark`, once `count` of them have arrived.
async function recordPushes(nodes, mark, uuids, count) {
  return eventually(() => {
    const got = nodes.events.slice(mark).filter(e => e.event === 'push' && e.type === 'record' && uuids.includes(e.uuid));
    assert.equal(got.length, count, `record pushes: ${JSON.stringify(got)}`);
    return got;
  });
}

async function json(url, init) {
  const res = await fetch(url, init);
  assert.equal(res.status, 200, `${url} answered ${res.status}`);
  return res.json();
}

browserTest('Record tab: one start reaches every armed node with one start time, stop likewise', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await openRecordTab(s, hub);

  await shows(() => page.textContent(`${row(STAGE)} .rec-sub`), 'whole device · 3 separate stems');
  await shows(() => page.textContent(`${row(STAGE + '#0')} .rec-name`), 'Stage Box — Kick');
  await shows(() => page.textContent(`${row(STAGE + '#2')} .rec-name`), 'Stage Box — ch3');
  await shows(() => page.textContent(`${row(ROOM)} .rec-name`), 'Control Room — mix');
  await shows(() => page.textContent(`${row(PA)} .rec-sub`), 'post-DSP mix · 6 separate output stems');
  await shows(() => page.inputValue('#recSession'), DATED);

  // Nothing armed: nothing is sent.
  s.expectDialog(/^Arm at least one track first\.$/);
  await page.click('#recBtn');
  await eventually(() => assert.equal(s.expectedDialogs.length, 0));

  await page.check(`${row(DESK)} .rec-arm`);
  await page.check(`${row(STAGE)} .rec-arm`);
  await page.check(`${row(ROOM)} .rec-arm`);
  await page.check(`${row(PA)} .rec-arm`);
  await shows(() => page.textContent('#recArmedCount'), '4 armed');
  // Stage Box: three mono stems at 48 kHz, 4 bytes a sample, on 2 GiB is the shortest time left.
  const minutes = Math.floor(2 * GiB / (3 * 48000 * 4) / 60);
  await eventually(async () => assert.equal(await page.textContent('#recRemain'),
    `~${Math.floor(minutes / 60)}h ${minutes % 60}m left (Stage Box)`));

  let mark = nodes.events.length;
  await page.click('#recBtn');
  const started = await recordPushes(nodes, mark, [DESK, STAGE, ROOM, PA], 11);
  const stamp = started[0].body.start_unix_ns;
  assert.ok(stamp > 0);
  for (const p of started) {
    assert.equal(p.body.op, 1);
    assert.equal(p.body.start_unix_ns, stamp, 'every track of one start shares its start time');
    assert.match(p.body.command.session, DATED);
    // No folder chosen: a relative path, which each node places in its first recording folder.
    assert.ok(p.body.command.path.startsWith('./' + p.body.command.session + '/'), p.body.command.path);
  }
  // The record command carries a channel as channel + 1 (0 = none).
  const stage = started.filter(p => p.uuid === STAGE).map(p => [p.body.channel, p.body.command.tap]);
  assert.deepEqual(stage.sort(), [[1, 'Kick'], [2, 'Snr'], [3, 'ch3']]);
  const pa = started.filter(p => p.uuid === PA).map(p => [p.body.channel, p.body.out_channel, p.body.command.tap]);
  assert.deepEqual(pa.sort(), [1, 2, 3, 4, 5, 6].map(k => [0, k, 'out' + k]));
  assert.deepEqual(started.filter(p => p.uuid === DESK || p.uuid === ROOM).map(p => p.body.command.tap), ['mix', 'mix']);
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '■ STOP'));
  // Recording once its node lists the track.
  await eventually(async () => assert.equal(await page.textContent(`${row(DESK)} .rec-live`), '● REC'));
  await shows(() => page.textContent(`${row(STAGE + '#1')} .rec-live`), '');
  await page.fill('#recSearch', 'kick');
  await shows(() => page.textContent('#recSearchCount'), '1 of 7 matched');
  await shows(() => page.isHidden(row(DESK)), true);
  await page.click('#recSearchClear');
  await s.screenshot(page, 'dashboard-record');

  mark = nodes.events.length;
  await page.click('#recBtn');
  const stopped = await recordPushes(nodes, mark, [DESK, STAGE, ROOM, PA], 11);
  for (const p of stopped) {
    assert.equal(p.body.op, 2);
    assert.equal(p.body.start_unix_ns, 0);
  }
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '● RECORD'));

  // Without separate stems a multi-input device is one interleaved file.
  await page.uncheck('#recStems');
  await shows(() => page.isVisible('#recStemsWarn'), true);
  await shows(() => page.textContent(`${row(STAGE)} .rec-sub`), 'whole device · 3 ch');
  await page.click('#recDisarmAll');
  await page.check(`${row(STAGE)} .rec-arm`);
  await page.fill('#recSession', 'Typed Take');
  mark = nodes.events.length;
  await page.click('#recBtn');
  const [whole] = await recordPushes(nodes, mark, [STAGE], 1);
  assert.equal(whole.body.channel, 0);
  assert.equal(whole.body.command.session, 'Typed Take', 'a typed session name is sent unchanged');
  await page.click('#recBtn');
  await recordPushes(nodes, mark, [STAGE], 2);
  s.checkFaults();
});

// The studio on a hub, its Record tab open, and a take of the Desk Mic and the Control Room mix
// started there: with the record pushes that started it.
async function deskAndRoomTake(s) {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await openRecordTab(s, hub);
  await page.check(`${row(DESK)} .rec-arm`);
  await page.check(`${row(ROOM)} .rec-arm`);
  const mark = nodes.events.length;
  await page.click('#recBtn');
  const started = await recordPushes(nodes, mark, [DESK, ROOM], 2);
  return { hub, nodes, page, started };
}

browserTest('Record tab: STOP ends every track the take started; a take running after a reload shows and stops', async (s) => {
  const { hub, nodes, page } = await deskAndRoomTake(s);
  const take = '#recRunning .rec-take';
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '■ STOP'));

  // Disarmed during the take, the mix still ends with it.
  await page.uncheck(`${row(ROOM)} .rec-arm`);
  let mark = nodes.events.length;
  await page.click('#recBtn');
  const stopped = await recordPushes(nodes, mark, [DESK, ROOM], 2);
  assert.deepEqual(stopped.map(p => [p.uuid, p.body.op]).sort(), [[DESK, 2], [ROOM, 2]].sort());
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '● RECORD'));
  assert.deepEqual(await json(hub.origin + '/api/record'), { takes: [] });
  await eventually(async () => assert.ok(await page.isHidden('#recRunning')));

  // A take whose page went away: after a reload the tab lists it and stops all of it.
  await page.check(`${row(ROOM)} .rec-arm`);
  await page.fill('#recSession', 'Late Show');
  mark = nodes.events.length;
  await page.click('#recBtn');
  await recordPushes(nodes, mark, [DESK, ROOM], 2);
  await page.reload();
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 1));
  await shows(() => page.textContent(`${take} .rec-take-name`), 'Late Show');
  await shows(() => page.textContent(`${take} .rec-take-tracks`), 'Desk Mic · mix, Control Room · mix');
  await shows(() => page.textContent('#recBtn'), '● RECORD');
  await s.screenshot(page, 'record-running-take');
  mark = nodes.events.length;
  await page.click(`${take} .rec-take-stop`);
  const ended = await recordPushes(nodes, mark, [DESK, ROOM], 2);
  assert.deepEqual(ended.map(p => [p.uuid, p.body.op]).sort(), [[DESK, 2], [ROOM, 2]].sort());
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 0));
  assert.deepEqual(await json(hub.origin + '/api/record'), { takes: [] });
  s.checkFaults();
});

browserTest('Record tab: a track that fails mid-take is listed failed, with its node\'s reason, by the hub and the page until stopped', async (s) => {
  const { hub, nodes, page, started } = await deskAndRoomTake(s);
  const take = '#recRunning .rec-take';
  const deskPath = started.find(p => p.uuid === DESK).body.command.path;
  await eventually(async () => assert.equal(await page.textContent(`${row(DESK)} .rec-live`), '● REC'));

  // The desk's disk fills: its node says why and holds the track until a stop closes it.
  const reason = 'stopped: No space left on device';
  await nodes.set(DESK, { record_failures: [{ path: deskPath, tap: 'mix', reason, mid_take: true }] });
  await eventually(async () => {
    const [listed] = (await json(hub.origin + '/api/record')).takes;
    assert.deepEqual(listed.tracks.map(t => [t.target_uuid, t.state, t.reason]), [[DESK, 'failed', reason], [ROOM, 'recording', undefined]]);
  });
  await eventually(async () => assert.equal(await page.textContent(`${row(DESK)} .rec-live`), '⚠ REFUSED'));
  await shows(() => page.textContent(`${row(DESK)} .rec-why`), 'Not recording: ' + reason);
  await shows(() => page.textContent(`${row(ROOM)} .rec-live`), '● REC');
  await shows(() => page.textContent('#recBtn'), '■ STOP');

  // Another page (here after a reload) lists the take with the failed track and why.
  await page.reload();
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.equal(await page.textContent(`${take} .rec-take-tracks`),
    `Desk Mic · mix (failed: ${reason}), Control Room · mix`));
  await page.mouse.move(1, 1);
  await s.screenshot(page, 'record-take-failed-mid-take');
  await page.click(`${take} .rec-take-stop`);
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 0));
  assert.deepEqual(await json(hub.origin + '/api/record'), { takes: [] });
  s.checkFaults();
});

browserTest('Record tab: a running take\'s Stop stays under the pointer through polls, and a held press lands', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await openRecordTab(s, hub);
  const take = '#recRunning .rec-take';
  let polls = 0;
  page.on('response', r => { if (r.request().method() === 'GET' && new URL(r.url()).pathname === '/api/record') polls++; });

  // A take started elsewhere (another browser, a record node) is listed with its Stop.
  let mark = nodes.events.length;
  await json(hub.origin + '/api/record', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ action: 'start', session: 'Other Desk', base_path: '.', tracks: [{ target_uuid: DESK }, { target_uuid: ROOM }] }) });
  await recordPushes(nodes, mark, [DESK, ROOM], 2);
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 1));
  await page.$eval(`${take} .rec-take-stop`, b => { b.dataset.pressed = 'here'; });

  // Pressed and held while the list is read again three times: the same button, and the press stops the take.
  const b = await page.locator(`${take} .rec-take-stop`).boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  const seen = polls;
  await eventually(() => assert.ok(polls >= seen + 3, `${polls - seen} polls`));
  assert.equal(await page.$eval(`${take} .rec-take-stop`, b => b.dataset.pressed), 'here', 'the Stop button was rebuilt under the press');
  mark = nodes.events.length;
  await page.mouse.up();
  const ended = await recordPushes(nodes, mark, [DESK, ROOM], 2);
  assert.deepEqual(ended.map(p => p.body.op), [2, 2]);
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 0));
  assert.deepEqual(await json(hub.origin + '/api/record'), { takes: [] });
  s.checkFaults();
});

// Resolves once the page holds a status in which the node of the record push `push` lists the
// track as refused. The page draws a status as it arrives (one a second), so what it shows of the
// refusal is checked right after this, however long a loaded machine took to bring that status.
function drawnRefusal(page, push) {
  return eventually(async () => assert.ok(await page.evaluate(({ uuid, path }) => lastSnapshot !== null &&
    [...(lastSnapshot.senders || []), ...(lastSnapshot.receivers || [])]
      .some(e => e.uuid === uuid && (e.record_failures || []).some(f => f.path === path)),
  { uuid: push.uuid, path: push.body.command.path }), 'the page holds no status with the refusal'));
}

browserTest('Record tab: a track its node refuses shows why and is not recording; RECORD asks first when the folder is refused', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await openRecordTab(s, hub);
  await page.check(`${row(DESK)} .rec-arm`);
  await page.check(`${row(ROOM)} .rec-arm`);
  await page.fill('#recFolder', '/elsewhere/takes');
  for (const uuid of [DESK, ROOM]) {
    await eventually(async () => assert.match(await page.textContent(`${row(uuid)} .rec-where`), /^⚠ \/elsewhere\/takes is outside the recording folders/));
  }
  const asks = /^These armed tracks' nodes will refuse the save folder:\n\nDesk Mic: \/elsewhere\/takes is outside the recording folders[^]*Record anyway\?$/;

  // Declined: nothing is sent.
  const mark = nodes.events.length;
  s.expectDialog(asks, { accept: false });
  await page.click('#recBtn');
  await eventually(() => assert.equal(s.expectedDialogs.length, 0));
  await shows(() => page.textContent('#recBtn'), '● RECORD');

  // Accepted: both are sent, and each node refuses its track (as a real node lists it in its status).
  s.expectDialog(asks, { accept: true });
  await page.click('#recBtn');
  const started = await recordPushes(nodes, mark, [DESK, ROOM], 2);
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '■ STOP'));
  const refuse = p => nodes.set(p.uuid, { record_failures: [{ path: p.body.command.path, tap: p.body.command.tap,
    reason: 'refused: ' + p.body.command.path + ' is outside the recording folders' }] });
  const [desk, room] = [DESK, ROOM].map(uuid => started.find(p => p.uuid === uuid));
  await refuse(desk);
  await drawnRefusal(page, desk);
  await shows(() => page.textContent(`${row(DESK)} .rec-live`), '⚠ REFUSED');
  await shows(() => page.textContent(`${row(DESK)} .rec-why`), `Not recording: refused: ${desk.body.command.path} is outside the recording folders`);
  await eventually(async () => assert.equal(await page.textContent(`${row(ROOM)} .rec-live`), '● REC'));
  await shows(() => page.textContent('#recBtn'), '■ STOP', 'one track still records');
  await s.screenshot(page, 'record-one-track-refused');

  // No track records: the transport is not recording, and the hub no longer lists the take.
  const stopMark = nodes.events.length;
  await refuse(room);
  await drawnRefusal(page, room);
  await shows(() => page.textContent('#recBtn'), '● RECORD');
  await shows(() => page.textContent('#recElapsed'), 'Nothing recorded: every track was refused');
  await shows(() => page.textContent(`${row(ROOM)} .rec-live`), '⚠ REFUSED');
  await shows(() => page.$$eval('#recList .rec-row.recording', l => l.length), 0);
  const stopped = await recordPushes(nodes, stopMark, [DESK, ROOM], 2);
  assert.deepEqual(stopped.map(p => p.body.op), [2, 2]);
  await eventually(async () => assert.deepEqual(await json(hub.origin + '/api/record'), { takes: [] }));
  await eventually(async () => assert.ok(await page.isHidden('#recRunning')));
  await s.screenshot(page, 'record-every-track-refused');
  s.checkFaults();
});

browserTest('Record nodes: a node whose every track is refused leaves the recording state and says why', async (s) => {
  const taps = [DESK, ROOM].map(uuid => ({ uuid, channel: -1, out_channel: -1 }));
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  await json(hub.origin + '/api/record_nodes', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ node_id: 'rec-refused', pos_x: 700, pos_y: 100, label: 'Elsewhere', session: 'Gig', base_path: '/elsewhere', taps }) });
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  const recNode = '#cvRecNodes .cv-rec-node';
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-line`), '2 taps · /elsewhere'));

  let mark = nodes.events.length;
  await page.click(`${recNode} .cv-rec-transport`);
  const started = await recordPushes(nodes, mark, [DESK, ROOM], 2);
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-transport`), '■ STOP'));
  // One node refuses: the node still records.
  const refuse = p => nodes.set(p.uuid, { record_failures: [{ path: p.body.command.path, tap: p.body.command.tap,
    reason: 'refused: outside the recording folders' }] });
  await refuse(started.find(p => p.uuid === DESK));
  // The other refuses too: nothing records.
  mark = nodes.events.length;
  await refuse(started.find(p => p.uuid === ROOM));
  await drawnRefusal(page, started.find(p => p.uuid === ROOM));
  await shows(() => page.textContent(`${recNode} .cv-rec-transport`), '● REC');
  await shows(() => page.textContent(`${recNode} .cv-rec-refused`), '⚠ Nothing recorded: refused: outside the recording folders');
  await shows(() => page.$eval(recNode, g => g.classList.contains('recording')), false);
  const stopped = await recordPushes(nodes, mark, [DESK, ROOM], 2);
  assert.deepEqual(stopped.map(p => p.body.op), [2, 2]);
  await eventually(async () => assert.deepEqual(await json(hub.origin + '/api/record'), { takes: [] }));
  await s.screenshot(page, 'record-node-refused');
  s.checkFaults();
});

// Holds the answers to the page's status polls from now on: each is asked of the hub at once and
// given to the page only once the returned function is called. Resolves once one is held.
async function holdStatuses(page) {
  let release, held = 0;
  const gate = new Promise(resolve => { release = resolve; });
  await page.route('**/api/status', async route => {
    const response = await route.fetch();
    held++;
    await gate;
    await route.fulfill({ response });
  });
  await eventually(() => assert.ok(held > 0, 'no status was asked'));
  return release;
}

// Where a page starts a take of the desk and the room, and what it shows once both are refused.
const REFUSED_TAKES = [
  {
    where: 'the Record tab',
    async start(s, hub) {
      const page = await openRecordTab(s, hub);
      for (const uuid of [DESK, ROOM]) await page.check(`${row(uuid)} .rec-arm`);
      await page.click('#recBtn');
      await eventually(async () => assert.equal(await page.textContent('#recBtn'), '■ STOP'));
      return page;
    },
    async shown(page) {
      assert.equal(await page.textContent('#recBtn'), '● RECORD');
      assert.equal(await page.textContent('#recElapsed'), 'Nothing recorded: every track was refused');
    },
  },
  {
    where: 'a record node',
    async start(s, hub) {
      await json(hub.origin + '/api/record_nodes', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ node_id: 'rec-late', pos_x: 700, pos_y: 100, label: 'Late', session: 'Gig', base_path: '.',
          taps: [DESK, ROOM].map(uuid => ({ uuid, channel: -1, out_channel: -1 })) }) });
      const page = await s.openDashboard(hub);
      await page.click('.tab[data-view="canvas"]');
      await page.click('#cvRecNodes .cv-rec-node .cv-rec-transport');
      await eventually(async () => assert.equal(await page.textContent('#cvRecNodes .cv-rec-transport'), '■ STOP'));
      return page;
    },
    async shown(page) {
      assert.equal(await page.textContent('#cvRecNodes .cv-rec-transport'), '● REC');
      assert.equal(await page.$eval('#cvRecNodes .cv-rec-refused', e => e.textContent), '⚠ Nothing recorded: refused: not here');
    },
  },
];

// The hub leaves a take out of its list once the nodes have refused every track of it, and a loaded
// machine can bring the page that list before the status that says why: the page still says why,
// and stops what the nodes may hold of it.
for (const c of REFUSED_TAKES) {
  browserTest(`${c.where}: a take whose tracks were all refused says so when the hub's list of takes comes before the status`, async (s) => {
    const hub = await s.startHub();
    const nodes = await studio(s, hub);
    let mark = nodes.events.length;
    const page = await c.start(s, hub);
    const started = await recordPushes(nodes, mark, [DESK, ROOM], 2);
    const release = await holdStatuses(page);
    mark = nodes.events.length;
    for (const p of started) {
      await nodes.set(p.uuid, { record_failures: [{ path: p.body.command.path, tap: p.body.command.tap, reason: 'refused: not here' }] });
    }
    await eventually(async () => assert.deepEqual(await json(hub.origin + '/api/record'), { takes: [] }));
    release();
    for (const p of started) await drawnRefusal(page, p);
    await eventually(() => c.shown(page));
    const stopped = await recordPushes(nodes, mark, [DESK, ROOM], 2);
    assert.deepEqual(stopped.map(p => p.body.op), [2, 2]);
    s.checkFaults();
  });
}

browserTest('Record nodes: a take of a mix the Record tab records is refused with the take that holds it; the tab\'s take runs on', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  await json(hub.origin + '/api/record_nodes', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ node_id: 'rec-copy', pos_x: 700, pos_y: 100, label: 'Room copy', session: 'Copy', base_path: '/rec',
      taps: [{ uuid: ROOM, channel: -1, out_channel: -1 }] }) });
  const page = await openRecordTab(s, hub);
  await page.check(`${row(ROOM)} .rec-arm`);
  await page.fill('#recSession', 'Main');
  let mark = nodes.events.length;
  await page.click('#recBtn');
  const [main] = await recordPushes(nodes, mark, [ROOM], 1);
  await eventually(async () => assert.equal(await page.textContent(`${row(ROOM)} .rec-live`), '● REC'));

  await page.click('.tab[data-view="canvas"]');
  const recNode = '#cvRecNodes .cv-rec-node';
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-line`), '1 tap · /rec'));
  mark = nodes.events.length;
  await page.click(`${recNode} .cv-rec-transport`);
  const why = `busy: Control Room records the take "Main" there (${main.body.command.path})`;
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-refused`), `⚠ Nothing recorded: ${why}`));
  await shows(() => page.textContent('#toast'), `Room copy not recording: ${why}`);
  await shows(() => page.textContent(`${recNode} .cv-rec-transport`), '● REC');
  await shows(() => page.$eval(recNode, g => g.classList.contains('recording')), false);
  await s.screenshot(page, 'record-node-busy-mix');
  assert.deepEqual(nodes.events.slice(mark).filter(e => e.event === 'push' && e.type === 'record'), [], 'nothing reaches the node');

  // The tab's take records on, and its stop ends it.
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.equal(await page.textContent(`${row(ROOM)} .rec-live`), '● REC'));
  await shows(() => page.textContent('#recBtn'), '■ STOP');
  const listed = await json(hub.origin + '/api/record');
  assert.deepEqual(listed.takes.map(t => [t.session, t.tracks.map(x => x.state)]), [['Main', ['recording']]]);
  mark = nodes.events.length;
  await page.click('#recBtn');
  const [stopped] = await recordPushes(nodes, mark, [ROOM], 1);
  assert.deepEqual([stopped.body.op, stopped.body.command.path], [2, main.body.command.path], 'the stop names its file');
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '● RECORD'));
  s.checkFaults();
});

browserTest('Record tab: a profile is saved, chosen again after a reload, and deleted', async (s) => {
  const hub = await s.startHub();
  await studio(s, hub);
  const page = await openRecordTab(s, hub);

  await page.fill('#recFolder', '/data/venue');
  await page.fill('#recSession', 'Gig Night - 20260101 2030');
  s.expectDialog(/^Profile name:$/, { promptText: 'Venue A' });
  await page.click('#recSaveProfile');
  await eventually(async () => assert.deepEqual(await json(hub.origin + '/api/record_profiles'),
    [{ base_path: '/data/venue', name: 'Venue A', session_default: 'Gig Night' }]));
  await eventually(async () => assert.equal(await page.inputValue('#recProfile'), 'Venue A'));

  // A profile without a folder is refused in the page.
  await page.fill('#recFolder', '');
  s.expectDialog(/^Set a save folder before saving a profile\.$/);
  await page.click('#recSaveProfile');
  await eventually(() => assert.equal(s.expectedDialogs.length, 0));

  await page.reload();
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.deepEqual(await page.$$eval('#recProfile option', l => l.map(o => o.textContent)),
    ['— none —', 'Venue A']));
  await shows(() => page.inputValue('#recFolder'), '');
  await page.selectOption('#recProfile', 'Venue A');
  await shows(() => page.inputValue('#recFolder'), '/data/venue');
  await shows(() => page.inputValue('#recSession'), /^Gig Night - \d{8} \d{4}$/);

  s.expectDialog(/^Delete profile "Venue A"\?$/);
  await page.click('#recDeleteProfile');
  await eventually(async () => assert.deepEqual(await json(hub.origin + '/api/record_profiles'), []));
  await eventually(async () => assert.deepEqual(await page.$$eval('#recProfile option', l => l.map(o => o.textContent)), ['— none —']));
  s.checkFaults();
});

// Recording folders of their own for fake nodes (their folder browser is a node's); the real paths,
// as the nodes name them. Folders after a node's first must exist.
function recordRoots(s, ...names) {
  return names.map((name, i) => {
    const dir = path.join(s.dir, name);
    if (i > 0) fs.mkdirSync(dir, { recursive: true });
    return dir;
  });
}

function realRoots(roots) { return roots.map(r => fs.realpathSync(r)); }

const where = (page, uuid) => page.textContent(`${row(uuid)} .rec-where`);

// A sender with one recording folder and a receiver with two, and those folders' real paths.
async function twoRooms(s, hub) {
  const nodes = await s.startNodes(hub);
  const deskRoots = recordRoots(s, 'desk-takes');
  const mixRoots = recordRoots(s, 'mix-a', 'mix-b');
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskpc', record_roots: deskRoots });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', record_roots: mixRoots });
  const [desk] = realRoots(deskRoots);
  const [mixA, mixB] = realRoots(mixRoots);
  return { nodes, desk, mixA, mixB };
}

browserTest('Record tab: each node shows the folder its files go to, read when the tab opens or a node comes, not every poll', async (s) => {
  const hub = await s.startHub();
  const { nodes, desk, mixA, mixB } = await twoRooms(s, hub);
  const asked = [];
  let polls = 0;
  const page = await s.openDashboard(hub, { beforeLoad: p => p.on('request', r => {
    if (r.url().endsWith('/api/fs')) asked.push(JSON.parse(r.postData()));
    if (r.url().endsWith('/api/status')) polls++;
  }) });
  await page.click('.tab[data-view="record"]');

  // Nothing typed: each node's first recording folder.
  await eventually(async () => {
    assert.equal(await where(page, DESK), '→ ' + desk);
    assert.equal(await where(page, ROOM), `→ ${mixA} (also allowed: ${mixB})`);
  });
  await shows(() => page.inputValue('#recFolder'), '');
  // A relative folder lies inside the first; an absolute one is taken as typed.
  await page.fill('#recFolder', 'venue/night');
  assert.equal(await where(page, DESK), `→ ${desk}/venue/night`);
  await page.fill('#recFolder', mixB + '/show');
  assert.equal(await where(page, ROOM), `→ ${mixB}/show (also allowed: ${mixA})`);
  // Folders the node will refuse say so before anything is sent.
  assert.equal(await where(page, DESK), `⚠ ${mixB}/show is outside the recording folders: ${desk}`);
  await page.fill('#recFolder', 'venue/../../up');
  assert.equal(await where(page, DESK), "⚠ venue/../../up: a folder with '..' is refused");

  // One question per node, asking for its recording folders, and none on the polls after.
  assert.deepEqual(asked.map(a => [a.target_uuid, a.op, a.path]).sort(), [[DESK, 'list', ''], [ROOM, 'list', '']].sort());
  const seen = polls;
  await eventually(() => assert.ok(polls >= seen + 3));
  assert.equal(asked.length, 2);
  // Opening the tab again reads them again; a node that comes is read alone.
  await page.click('.tab[data-view="list"]');
  await page.click('.tab[data-view="record"]');
  await eventually(() => assert.equal(asked.length, 4));
  // A node that has not named its folder browser yet (a receiver just started names it in a later
  // register) is waited for, not asked, and not called an old build; once the hub's status shows
  // its folder browser, it is asked once.
  await page.fill('#recFolder', '');
  const paRoots = recordRoots(s, 'pa-takes');
  await nodes.add({ role: 'receiver', uuid: PA, name: 'PA', hostname: 'pabox', record_roots: paRoots, names_browser: false });
  const waiting = '… the node has not named its recording folders yet';
  await eventually(async () => assert.equal(await where(page, PA), waiting));
  const later = polls;
  await eventually(() => assert.ok(polls >= later + 3));
  assert.equal(await where(page, PA), waiting);
  assert.equal(asked.length, 4);
  await s.screenshot(page, 'record-folders-not-named-yet');
  await nodes.set(PA, { names_browser: true });
  const [pa] = realRoots(paRoots);
  await eventually(async () => assert.equal(await where(page, PA), '→ ' + pa));
  const named = polls;
  await eventually(() => assert.ok(polls >= named + 3));
  assert.deepEqual(asked.slice(4).map(a => a.target_uuid), [PA]);
  s.checkFaults();
});

browserTest('Folder picker: starts at the node\'s recording folders, goes back up to them, shows what the node refuses', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  const roots = recordRoots(s, 'first', 'second');
  fs.mkdirSync(path.join(roots[1], 'moved'));
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskpc', record_roots: roots });
  const [first, second] = realRoots(roots);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.ok(await page.isVisible(`${row(DESK)} .rec-arm`)));

  await page.click('#recBrowse');
  const picker = page.locator('#recPicker');
  const entries = () => picker.locator('.rec-picker-entry').allTextContents();
  await eventually(async () => assert.deepEqual(await entries(), ['📁 ' + first, '📁 ' + second]));
  await shows(() => picker.locator('.rec-picker-path').textContent(), 'Recording folders of deskpc');
  await shows(() => picker.locator('button', { hasText: 'Use this folder' }).isDisabled(), true, 'the list of folders is no folder');
  await shows(() => picker.locator('button', { hasText: '↑ Up' }).isDisabled(), true);

  await picker.getByText('📁 ' + second, { exact: true }).click();
  await eventually(async () => assert.equal(await picker.locator('.rec-picker-path').textContent(), second));
  assert.deepEqual(await entries(), ['📁 moved']);
  // Up from a recording folder leads back to the list of them.
  await picker.locator('button', { hasText: '↑ Up' }).click();
  await eventually(async () => assert.deepEqual(await entries(), ['📁 ' + first, '📁 ' + second]));
  await picker.getByText('📁 ' + second, { exact: true }).click();
  await eventually(async () => assert.deepEqual(await entries(), ['📁 moved']));

  // Turned into a link that leads out after it was listed: the node refuses, the page says why.
  fs.rmdirSync(path.join(roots[1], 'moved'));
  fs.symlinkSync('/etc', path.join(roots[1], 'moved'));
  await picker.getByText('📁 moved', { exact: true }).click();
  await eventually(async () => assert.equal(await picker.locator('.rec-picker-error').textContent(),
    `a link leads outside the recording folders at ${second}/moved`));
  await shows(() => picker.locator('.rec-picker-path').textContent(), second);
  await s.screenshot(page, 'record-folder-picker-refusal');

  s.expectDialog(/^New folder name:$/, { promptText: 'fresh' });
  await picker.locator('button', { hasText: 'New folder' }).click();
  await picker.getByText('📁 fresh', { exact: true }).click();
  await eventually(async () => assert.equal(await picker.locator('.rec-picker-path').textContent(), second + '/fresh'));
  await shows(() => picker.locator('.rec-picker-error').textContent(), '');
  await picker.locator('button', { hasText: 'Use this folder' }).click();
  await shows(() => page.inputValue('#recFolder'), second + '/fresh');
  assert.equal(await where(page, DESK), `→ ${second}/fresh (also allowed: ${first})`);
  assert.ok(fs.statSync(path.join(roots[1], 'fresh')).isDirectory());
  s.checkFaults();
});

// A machine whose folder browser cannot be reached (a firewall drops what the hub sends it) is
// named as the one asked, with the hub's reason, and nothing of the machine shown before is left
// to be taken for its folders: not its heading, its free space, its folders, nor its folder to use.
browserTest('Folder picker: a machine that cannot be reached is named as the one asked, nothing of the one before', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  const deskRoots = recordRoots(s, 'desk-takes');
  fs.mkdirSync(path.join(deskRoots[0], 'night'), { recursive: true });
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskpc', record_roots: deskRoots });
  // Its folder browser named at a port where nothing listens.
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', fs_port: 1 });
  const [desk] = realRoots(deskRoots);
  // Whatever the page asks of mixbox (its folders for the Record tab too), the hub answers 502,
  // which the browser logs.
  const forbid = s.allowConsoleErrors(/status of 502/);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.ok(await page.isVisible(`${row(ROOM)} .rec-arm`)));

  await page.click('#recBrowse');
  const picker = page.locator('#recPicker');
  const heading = () => picker.locator('.rec-picker-path').textContent();
  const entries = () => picker.locator('.rec-picker-entry').allTextContents();
  const button = name => picker.locator('button', { hasText: name });
  await eventually(async () => assert.deepEqual(await entries(), ['📁 ' + desk]));
  await picker.getByText('📁 ' + desk, { exact: true }).click();
  await eventually(async () => assert.equal(await heading(), desk));
  await shows(() => button('Use this folder').isDisabled(), false);
  const free = picker.locator('.rec-picker-path + .rec-sub');
  await shows(() => free.textContent(), / free$/);

  await picker.locator('.rec-picker-machine').selectOption({ label: 'mixbox' });
  await eventually(async () => assert.equal(await picker.locator('.rec-picker-error').textContent(), 'node unreachable'));
  assert.equal(await heading(), 'Recording folders of mixbox');
  await shows(() => free.textContent(), '', 'no free space of another machine');
  assert.deepEqual(await entries(), []);
  for (const name of ['Use this folder', '↑ Up', 'New folder'])
    assert.ok(await button(name).isDisabled(), `${name} stays off while no folder of mixbox is shown`);
  await s.screenshot(page, 'record-folder-picker-unreachable');

  // Back to the machine that answers: its folders, and no reason left from the other.
  await picker.locator('.rec-picker-machine').selectOption({ label: 'deskpc' });
  await eventually(async () => assert.deepEqual(await entries(), ['📁 ' + desk]));
  assert.equal(await heading(), 'Recording folders of deskpc');
  await shows(() => picker.locator('.rec-picker-error').textContent(), '');
  forbid();
  s.checkFaults();
});

browserTest('Record tab: a track that stopped on a node shows with the node\'s reason', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width: 1440, height: 900 }) });
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.equal(await page.$$eval('#recList .rec-row', l => l.length), 7));
  await shows(() => page.isHidden('#recFailures'), true);

  const full = { path: '/srv/takes/Gig/Stage_Box_Kick_1.wav', tap: 'Kick', reason: 'No space left on device' };
  const marked = { path: '/srv/takes/Gig/<b>x</b>.wav', tap: '<img src=x>', reason: 'write failed <i>now</i>' };
  await nodes.set(STAGE, { record_failures: [full, marked] });
  const failure = '#recFailures .rec-failure';
  await eventually(async () => assert.equal(await page.$$eval(failure, l => l.length), 2));
  const shown = await page.$$eval(failure, l => l.map(f => [...f.children].map(c => c.textContent)));
  assert.deepEqual(shown, [
    ['Stage Box · Kick', 'No space left on device', full.path],
    ['Stage Box · <img src=x>', 'write failed <i>now</i>', marked.path],
  ]);
  assert.equal(await page.$$eval('#recFailures img, #recFailures b, #recFailures i', l => l.length), 0, 'texts stay text');
  assert.deepEqual((await hub.status()).senders.find(e => e.uuid === STAGE).record_failures, [full, marked]);
  await eventually(async () => assert.ok(await page.locator(`${row(DESK)} .rec-where`).textContent() !== '→ …'));
  await page.mouse.move(1, 1);
  await s.screenshot(page, 'record-tab-1440x900');

  // A new take on the node drops what failed before.
  await nodes.set(STAGE, { record_failures: [] });
  await eventually(async () => assert.ok(await page.isHidden('#recFailures')));
  s.checkFaults();
});

// Where `selector` is drawn, once it is (a view that redraws may have it detached for a moment).
function boxOf(page, selector) {
  return eventually(async () => {
    const box = await page.locator(selector).boundingBox();
    assert.ok(box, `nothing at ${selector}`);
    return box;
  });
}

// Presses at the centre of `from`, moves in steps, releases at (x, y) or the centre of `to`.
async function dragTo(page, from, to) {
  const a = await boxOf(page, from);
  const b = typeof to === 'string' ? await boxOf(page, to) : { x: to.x, y: to.y, width: 0, height: 0 };
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 12, a.y + a.height / 2 + 4, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

async function storedRecordNodes(hub) {
  return json(hub.origin + '/api/record_nodes');
}

browserTest('Record nodes: placed, wired, saved, reloaded, recorded and deleted', async (s) => {
  const hub = await s.startHub();
  const nodes = await studio(s, hub);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  const recNode = '#cvRecNodes .cv-rec-node';
  await eventually(async () => assert.equal(await page.$$eval('#cvCards .cv-card', l => l.length), 4));

  // Dragged from the palette onto an empty part of the canvas.
  const area = await boxOf(page, '#cvSvg');
  await dragTo(page, '.cv-rec-add', { x: area.x + 800, y: area.y + 140 });
  const [placed] = await eventually(async () => {
    const list = await storedRecordNodes(hub);
    assert.equal(list.length, 1);
    return list;
  });
  assert.match(placed.node_id, /^rec-[0-9a-z]+-[0-9a-z]{4}$/);
  assert.deepEqual([placed.label, placed.session, placed.base_path, placed.taps], ['Record', '', '', []]);
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-line`), '0 taps · (no folder)'));

  // A wire from a sender's port binds the tap once, however often it is dropped.
  for (let i = 0; i < 2; i++) {
    await dragTo(page, `#cvCards .cv-card[data-uuid="${STAGE}"] .cv-port-grab`, `${recNode} .cv-rec-label`);
    await eventually(async () => assert.deepEqual((await storedRecordNodes(hub))[0].taps, [{ channel: -1, out_channel: -1, uuid: STAGE }]));
  }
  await eventually(async () => assert.equal(await page.$$eval('#cvRecWires .cv-rec-wire', l => l.length), 1));

  // No folder anywhere: the dialog opens instead of recording.
  s.expectDialog(/^Set a save folder — per tap, or a node default/);
  await page.click(`${recNode} .cv-rec-transport`);
  const dialog = page.locator('.rec-dialog');
  await dialog.waitFor();
  await shows(() => dialog.locator('.rec-tap-machine').textContent(), '▸ stagebox');
  await dialog.locator('label:has-text("Name") input').fill('Stage rec');
  await dialog.locator('label:has-text("Save folder") input').fill('/rec/stage');
  await dialog.locator('.rec-add-tap').selectOption({ label: 'Control Room — mix' });
  await shows(() => dialog.locator('.rec-tap').count(), 2);
  await dialog.locator('button:has-text("Save")').click();
  await eventually(async () => {
    const [stored] = await storedRecordNodes(hub);
    assert.deepEqual([stored.label, stored.base_path, stored.taps.map(t => t.uuid)], ['Stage rec', '/rec/stage', [STAGE, ROOM]]);
  });

  // Kept by the hub: the card comes back after a reload.
  await page.reload();
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-label`), 'Stage rec'));
  await shows(() => page.textContent(`${recNode} .cv-rec-line`), '2 taps · /rec/stage');
  await shows(() => page.getAttribute(recNode, 'transform'), `translate(${placed.pos_x},${placed.pos_y})`);

  // One request for both taps: one start time.
  let mark = nodes.events.length;
  await page.click(`${recNode} .cv-rec-transport`);
  const started = await recordPushes(nodes, mark, [STAGE, ROOM], 2);
  assert.equal(started[0].body.start_unix_ns, started[1].body.start_unix_ns);
  for (const p of started) assert.ok(p.body.command.path.startsWith('/rec/stage/session - '), p.body.command.path);
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-transport`), '■ STOP'));
  await s.screenshot(page, 'dashboard-record-node');
  mark = nodes.events.length;
  await page.click(`${recNode} .cv-rec-transport`);
  for (const p of await recordPushes(nodes, mark, [STAGE, ROOM], 2)) assert.equal(p.body.op, 2);
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-transport`), '● REC'));

  // Moved on the canvas: the hub keeps the new place.
  const head = await boxOf(page, `${recNode} .cv-rec-line`);
  await page.mouse.move(head.x + 10, head.y + 4);
  await page.mouse.down();
  await page.mouse.move(head.x + 30, head.y + 24, { steps: 3 });
  await page.mouse.move(head.x + 70, head.y + 64, { steps: 3 });
  await page.mouse.up();
  await eventually(async () => {
    const [stored] = await storedRecordNodes(hub);
    assert.deepEqual([stored.pos_x, stored.pos_y], [placed.pos_x + 60, placed.pos_y + 60]);
    assert.equal(stored.taps.length, 2, 'a move keeps the taps');
  });

  s.expectDialog(/^Delete this record node\?$/);
  await page.click(`${recNode} .cv-rec-delete`);
  await eventually(async () => assert.deepEqual(await storedRecordNodes(hub), []));
  await eventually(async () => assert.equal(await page.$$eval(recNode, l => l.length), 0));

  // A plain click places one near 120 units in from the view's top-left corner (the camera is at
  // 40, 40), clear of the sender card that sits there.
  await page.click('.cv-rec-add');
  const [clicked] = await eventually(async () => {
    const list = await storedRecordNodes(hub);
    assert.equal(list.length, 1);
    return list;
  });
  assert.ok(Math.hypot(clicked.pos_x - 80, clicked.pos_y - 80) <= 300, `placed at ${clicked.pos_x}, ${clicked.pos_y}`);
  await eventually(async () => assert.equal(await page.getAttribute(recNode, 'transform'), `translate(${clicked.pos_x},${clicked.pos_y})`));
  assert.ok(await page.$eval(`${recNode} > foreignObject`, fo => {
    const a = fo.getBoundingClientRect();
    return [...document.querySelectorAll('#cvCards .cv-card > foreignObject')].every(c => {
      const b = c.getBoundingClientRect();
      return a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
    });
  }), 'the record node lies on an endpoint card');

  // Eighteen channels recorded at receivers: the dialog warns about the network.
  const wide = { node_id: 'rec-wide', pos_x: 700, pos_y: 400, label: 'Wide', session: '', base_path: '/rec',
    taps: [{ uuid: PA, channel: -1, out_channel: -1 }, ...[0, 1, 2, 3, 4, 5].map(k => ({ uuid: PA, channel: -1, out_channel: k }))] };
  await json(hub.origin + '/api/record_nodes', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(wide) });
  await page.locator(`${recNode}[data-node-id="rec-wide"] .cv-rec-settings`).click();
  await page.locator('.rec-dialog').waitFor();
  await shows(() => page.textContent('.rec-dialog .rec-bandwidth'), /^⚠ ~18 channels recorded at receivers cross the network\./);
  await shows(() => page.isVisible('.rec-dialog .rec-bandwidth'), true);
  await shows(() => page.textContent('.rec-dialog .rec-tap:nth-of-type(2) span'), '📥 PA — out 1');
  await page.locator('.rec-dialog button', { hasText: 'Cancel' }).click();
  await shows(() => page.locator('.rec-dialog').count(), 0);
  s.checkFaults();
});

browserTest('Record nodes: an effect output dropped on a node records after that effect', async (s) => {
  const chain = { nodes: [{ node_id: 'g1', type: 'gain', gain_db: 2, pos_x: 300, pos_y: 40 }],
    edges: [{ from: '__sender__', to: 'g1' }, { from: 'g1', to: '__receiver__' }] };
  const hub = await s.startHub({ config: {
    version: 1,
    routes: [{ receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [], effect_chains: { [`${STAGE}#1`]: chain } }],
    layout: { [DESK]: { x: 0, y: 40 }, [STAGE]: { x: 0, y: 200 }, [ROOM]: { x: 700, y: 40 }, [PA]: { x: 700, y: 300 } },
    record_nodes: [{ node_id: 'rec-fx', pos_x: 400, pos_y: 250, label: 'FX take', session: 'fx', base_path: '/rec', taps: [] }],
  } });
  const nodes = await studio(s, hub);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  const out = '#cvFxCards .fx-node[data-node="g1"] .fx-port.out';
  await dragTo(page, out, '#cvRecNodes .cv-rec-node .cv-rec-label');
  await eventually(async () => assert.deepEqual((await storedRecordNodes(hub))[0].taps,
    [{ channel: 1, fx_node_id: 'g1', kind: 'postfx', out_channel: -1, source_uuid: STAGE, uuid: ROOM }]));
  await eventually(async () => assert.equal(await page.$$eval('#cvRecWires .cv-rec-wire', l => l.length), 1));

  const mark = nodes.events.length;
  await page.click('#cvRecNodes .cv-rec-transport');
  const [push] = await recordPushes(nodes, mark, [ROOM], 1);
  assert.equal(push.body.fx_tap, 1);
  assert.equal(push.body.command.node_id, 'g1');
  assert.equal(push.body.command.tap, 'fx');
  assert.ok(push.body.command.path.startsWith('/rec/fx/Control_Room_fx_'), push.body.command.path);
  await page.locator('#cvRecNodes .cv-rec-settings').click();
  await shows(() => page.textContent('.rec-dialog .rec-tap span'), '📥 Control Room ← Stage Box ch2 (post-FX)');
  s.checkFaults();
});

browserTest('Record nodes: the dialog shows where each tap\'s files go and browses that node from its recording folders', async (s) => {
  const hub = await s.startHub({ config: {
    version: 1,
    routes: [],
    layout: { [DESK]: { x: 0, y: 40 }, [ROOM]: { x: 700, y: 40 } },
    record_nodes: [{ node_id: 'rec-two', pos_x: 350, pos_y: 300, label: 'Two rooms', session: '', base_path: '',
      taps: [{ uuid: DESK, channel: -1, out_channel: -1 }, { uuid: ROOM, channel: -1, out_channel: -1 }] }],
  } });
  const { nodes, desk, mixA, mixB } = await twoRooms(s, hub);
  const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width: 1440, height: 900 }) });
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => assert.equal(await page.$$eval('#cvCards .cv-card', l => l.length), 2));
  await page.click('#cvRecNodes .cv-rec-settings');
  const dialog = page.locator('#recNodeDialog');
  const lines = () => dialog.locator('.rec-tap .rec-where').allTextContents();

  // No folder yet: each tap names the folders its node records in.
  await eventually(async () => assert.deepEqual(await lines(),
    ['Recording folders: ' + desk, `Recording folders: ${mixA}, ${mixB}`]));
  await dialog.locator('label:has-text("Save folder") input').fill('show');
  assert.deepEqual(await lines(), [`→ ${desk}/show`, `→ ${mixA}/show (also allowed: ${mixB})`]);
  await dialog.locator('.rec-tap').nth(1).locator('input').fill(mixB);
  assert.deepEqual(await lines(), [`→ ${desk}/show`, `→ ${mixB} (also allowed: ${mixA})`]);
  await page.mouse.move(1, 1);
  await s.screenshot(page, 'record-node-dialog-1440x900');

  // A tap's picker browses only that tap's node, from its recording folders.
  await dialog.locator('.rec-tap').nth(0).locator('button', { hasText: 'Browse…' }).click();
  const picker = page.locator('#recPicker');
  await eventually(async () => assert.deepEqual(await picker.locator('.rec-picker-entry').allTextContents(), ['📁 ' + desk]));
  await shows(() => picker.locator('.rec-picker-machine').isDisabled(), true);
  await picker.getByText('📁 ' + desk, { exact: true }).click();
  await eventually(async () => assert.equal(await picker.locator('.rec-picker-path').textContent(), desk));
  await picker.locator('button', { hasText: 'Use this folder' }).click();
  await shows(() => dialog.locator('.rec-tap').nth(0).locator('input').inputValue(), desk);
  assert.deepEqual(await lines(), ['→ ' + desk, `→ ${mixB} (also allowed: ${mixA})`]);
  await dialog.locator('button', { hasText: 'Save' }).click();
  await eventually(async () => assert.deepEqual((await storedRecordNodes(hub))[0].taps.map(t => t.path), [desk, mixB]));
  s.checkFaults();
});

// ---- A real sender --------------------------------------------------------------------------------

// ks_sender from its own folder (its identity and its default recording folder, config/recordings,
// live beside it), on the virtual audio backend, also allowed to record in `recordRoot`.
function startSender(s, hub, port, recordRoot) {
  const sender = s.startProgram(hub, 'ks_sender', 'rec', ['--device', 'Test Tone 2ch', '--record-root', recordRoot, String(port)]);
  return { sender, defaultRoot: path.join(sender.dir, 'config', 'recordings') };
}

function soxi(option, file) {
  return execFileSync('soxi', [option, file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

// Browses the sender's recording folders through the hub: starts at the list of them, opens
// `root` (named by its full path), makes `made` there and chooses it.
async function pickFolder(s, page, roots, root, made) {
  await page.click('#recBrowse');
  const picker = page.locator('#recPicker');
  await eventually(async () => assert.deepEqual(await picker.locator('.rec-picker-entry').allTextContents(),
    roots.map(r => '📁 ' + r)));
  await picker.getByText('📁 ' + root, { exact: true }).click();
  await eventually(async () => assert.equal(await picker.locator('.rec-picker-path').textContent(), root));
  s.expectDialog(/^New folder name:$/, { promptText: made });
  await picker.locator('button', { hasText: 'New folder' }).click();
  await picker.getByText('📁 ' + made, { exact: true }).click();
  await eventually(async () => assert.equal(await picker.locator('.rec-picker-path').textContent(), path.join(root, made)));
  await picker.locator('button', { hasText: 'Use this folder' }).click();
  await eventually(async () => assert.equal(await page.locator('#recPicker').count(), 0));
}

// The WAV files of a take folder, each once it holds at least `bytes` of audio.
async function takeFiles(sender, take, bytes) {
  const wavs = () => (fs.existsSync(take) ? fs.readdirSync(take).filter(f => f.endsWith('.wav')).map(f => path.join(take, f)) : []);
  return eventually(() => {
    assert.ok(wavs().length > 0, `no file in ${take} yet:\n${sender.output}`);
    for (const f of wavs()) assert.ok(fs.statSync(f).size > bytes, `${f} is still short`);
    return wavs();
  }, { timeout: 60000 });
}

browserTest('Record tab with a real sender: the take is a WAV file and a sidecar that sox reads', async (s, t) => {
  if (!fs.existsSync('/usr/bin/soxi')) return t.skip('no soxi');
  if (!fs.existsSync(path.join(binDir, 'ks_sender'))) return t.skip('ks_sender is not built');
  const hub = await s.startHub();
  const folder = path.join(s.dir, 'rec');
  fs.mkdirSync(folder);
  const { sender, defaultRoot } = startSender(s, hub, await freeUdpPort(), folder);
  const uuid = await eventually(async () => {
    const found = (await hub.status()).senders.find(e => e.last_seen_ms_ago >= 0);
    assert.ok(found, `no sender reported yet:\n${sender.output}`);
    return found.uuid;
  }, { timeout: 60000 });

  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.ok(await page.isVisible(`${row(uuid)} .rec-arm`)));
  const roots = realRoots([defaultRoot, folder]);
  await eventually(async () => assert.equal(await where(page, uuid), `→ ${roots[0]} (also allowed: ${roots[1]})`));

  // No folder chosen: the take lands in the sender's own recording folder.
  await page.fill('#recSession', 'take0');
  await page.check(`${row(uuid)} .rec-arm`);
  await page.click('#recBtn');
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '■ STOP'));
  await takeFiles(sender, path.join(defaultRoot, 'take0'), 0);
  await page.click('#recBtn');
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '● RECORD'));

  await pickFolder(s, page, roots, roots[1], 'picked');
  await shows(() => page.inputValue('#recFolder'), path.join(roots[1], 'picked'));
  assert.ok(fs.statSync(path.join(folder, 'picked')).isDirectory(), 'the picker made the folder on the sender');
  assert.equal(await where(page, uuid), `→ ${path.join(roots[1], 'picked')} (also allowed: ${roots[0]})`);
  await page.fill('#recSession', 'take1');
  await page.click('#recBtn');
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '■ STOP'));

  // Half a second of audio in every file of the take, then stop.
  const files = await takeFiles(sender, path.join(folder, 'picked', 'take1'), 48000 * 4 / 2);
  await page.click('#recBtn');
  // The sidecar is written at the start; the node completes it, and the header, once it has
  // finished the file.
  await eventually(() => {
    for (const f of files) {
      const sidecar = fs.existsSync(f + '.json') ? JSON.parse(fs.readFileSync(f + '.json', 'utf8')) : {};
      assert.ok(Number(sidecar.total_frames) > 0, `${f} is not finished: ${JSON.stringify(sidecar)}`);
    }
  }, { timeout: 60000 });

  for (const f of files) {
    assert.equal(soxi('-r', f), '48000');
    assert.ok(Number(soxi('-c', f)) >= 1);
    assert.ok(Number(soxi('-s', f)) >= 12000, `${f}: ${soxi('-s', f)} samples`);
    const sidecar = JSON.parse(fs.readFileSync(f + '.json', 'utf8'));
    assert.ok(JSON.stringify(sidecar).includes('take1'), JSON.stringify(sidecar));
  }
  s.checkFaults();
});
