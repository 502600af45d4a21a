// The Record tab and record nodes in Chromium against a real hub: one start reaches every armed
// node with one shared start time, profiles are kept by the hub, record nodes are placed, wired,
// saved and reloaded, and a real sender started from the tab leaves a WAV file that sox reads.
import { browserTest, assert, eventually, binDir, Child, freeUdpPort } from './harness.mjs';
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

  assert.equal(await page.textContent(`${row(STAGE)} .rec-sub`), 'whole device · 3 separate stems');
  assert.equal(await page.textContent(`${row(STAGE + '#0')} .rec-name`), 'Stage Box — Kick');
  assert.equal(await page.textContent(`${row(STAGE + '#2')} .rec-name`), 'Stage Box — ch3');
  assert.equal(await page.textContent(`${row(ROOM)} .rec-name`), 'Control Room — mix');
  assert.equal(await page.textContent(`${row(PA)} .rec-sub`), 'post-DSP mix · 6 separate output stems');
  assert.match(await page.inputValue('#recSession'), DATED);

  // Nothing armed: nothing is sent.
  s.expectDialog(/^Arm at least one track first\.$/);
  await page.click('#recBtn');
  await eventually(() => assert.equal(s.expectedDialogs.length, 0));

  await page.check(`${row(DESK)} .rec-arm`);
  await page.check(`${row(STAGE)} .rec-arm`);
  await page.check(`${row(ROOM)} .rec-arm`);
  await page.check(`${row(PA)} .rec-arm`);
  assert.equal(await page.textContent('#recArmedCount'), '4 armed');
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
    assert.ok(p.body.command.path.startsWith('recordings/' + p.body.command.session + '/'), p.body.command.path);
  }
  // The record command carries a channel as channel + 1 (0 = none).
  const stage = started.filter(p => p.uuid === STAGE).map(p => [p.body.channel, p.body.command.tap]);
  assert.deepEqual(stage.sort(), [[1, 'Kick'], [2, 'Snr'], [3, 'ch3']]);
  const pa = started.filter(p => p.uuid === PA).map(p => [p.body.channel, p.body.out_channel, p.body.command.tap]);
  assert.deepEqual(pa.sort(), [1, 2, 3, 4, 5, 6].map(k => [0, k, 'out' + k]));
  assert.deepEqual(started.filter(p => p.uuid === DESK || p.uuid === ROOM).map(p => p.body.command.tap), ['mix', 'mix']);
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '■ STOP'));
  assert.equal(await page.textContent(`${row(DESK)} .rec-live`), '● REC');
  assert.equal(await page.textContent(`${row(STAGE + '#1')} .rec-live`), '');
  await page.fill('#recSearch', 'kick');
  assert.equal(await page.textContent('#recSearchCount'), '1 of 7 matched');
  assert.ok(await page.isHidden(row(DESK)));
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
  assert.ok(await page.isVisible('#recStemsWarn'));
  assert.equal(await page.textContent(`${row(STAGE)} .rec-sub`), 'whole device · 3 ch');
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
  assert.equal(await page.inputValue('#recFolder'), 'recordings');
  await page.selectOption('#recProfile', 'Venue A');
  assert.equal(await page.inputValue('#recFolder'), '/data/venue');
  assert.match(await page.inputValue('#recSession'), /^Gig Night - \d{8} \d{4}$/);

  s.expectDialog(/^Delete profile "Venue A"\?$/);
  await page.click('#recDeleteProfile');
  await eventually(async () => assert.deepEqual(await json(hub.origin + '/api/record_profiles'), []));
  await eventually(async () => assert.deepEqual(await page.$$eval('#recProfile option', l => l.map(o => o.textContent)), ['— none —']));
  s.checkFaults();
});

// Where `selector` is drawn, once it is (a view that redraws may have it detached for a moment).
function boxOf(page, selector) {
  return eventually(async () => {
    const box = await page.locator(selector).boundingBox();
    assert.ok(box, `nothing at ${selector}`);
    return box;
  }, { timeout: 10000 });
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
  assert.equal(await dialog.locator('.rec-tap-machine').textContent(), '▸ stagebox');
  await dialog.locator('label:has-text("Name") input').fill('Stage rec');
  await dialog.locator('label:has-text("Save folder") input').fill('/rec/stage');
  await dialog.locator('.rec-add-tap').selectOption({ label: 'Control Room — mix' });
  assert.equal(await dialog.locator('.rec-tap').count(), 2);
  await dialog.locator('button:has-text("Save")').click();
  await eventually(async () => {
    const [stored] = await storedRecordNodes(hub);
    assert.deepEqual([stored.label, stored.base_path, stored.taps.map(t => t.uuid)], ['Stage rec', '/rec/stage', [STAGE, ROOM]]);
  });

  // Kept by the hub: the card comes back after a reload.
  await page.reload();
  await page.click('.tab[data-view="canvas"]');
  await eventually(async () => assert.equal(await page.textContent(`${recNode} .cv-rec-label`), 'Stage rec'));
  assert.equal(await page.textContent(`${recNode} .cv-rec-line`), '2 taps · /rec/stage');
  assert.equal(await page.getAttribute(recNode, 'transform'), `translate(${placed.pos_x},${placed.pos_y})`);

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

  // A plain click places one 120 units in from the view's top-left corner (the camera is at 40, 40).
  await page.click('.cv-rec-add');
  await eventually(async () => assert.deepEqual((await storedRecordNodes(hub)).map(n => [n.pos_x, n.pos_y]), [[80, 80]]));

  // Eighteen channels recorded at receivers: the dialog warns about the network.
  const wide = { node_id: 'rec-wide', pos_x: 700, pos_y: 400, label: 'Wide', session: '', base_path: '/rec',
    taps: [{ uuid: PA, channel: -1, out_channel: -1 }, ...[0, 1, 2, 3, 4, 5].map(k => ({ uuid: PA, channel: -1, out_channel: k }))] };
  await json(hub.origin + '/api/record_nodes', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(wide) });
  await page.locator(`${recNode}[data-node-id="rec-wide"] .cv-rec-settings`).click();
  await page.locator('.rec-dialog').waitFor();
  assert.match(await page.textContent('.rec-dialog .rec-bandwidth'), /^⚠ ~18 channels recorded at receivers cross the network\./);
  assert.ok(await page.isVisible('.rec-dialog .rec-bandwidth'));
  assert.equal(await page.textContent('.rec-dialog .rec-tap:nth-of-type(2) span'), '📥 PA — out 1');
  await page.locator('.rec-dialog button', { hasText: 'Cancel' }).click();
  assert.equal(await page.locator('.rec-dialog').count(), 0);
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
  assert.equal(await page.textContent('.rec-dialog .rec-tap span'), '📥 Control Room ← Stage Box ch2 (post-FX)');
  s.checkFaults();
});

// ---- A real sender --------------------------------------------------------------------------------

// ks_sender from its own folder (its identity lives beside it), on the virtual audio backend.
function startSender(s, hub, port) {
  const dir = path.join(s.dir, 'sender');
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  fs.copyFileSync(path.join(binDir, 'ks_sender'), path.join(dir, 'ks_sender'));
  fs.chmodSync(path.join(dir, 'ks_sender'), 0o755);
  const sender = new Child('ks_sender',
    [path.join(dir, 'ks_sender'), '--hub', `127.0.0.1:${hub.udpPort}`, '--id', 'rec', '--device', 'Test Tone 2ch', String(port)],
    { cwd: dir, env: { ...process.env, HOME: dir, KS_AUDIO_BACKEND: 'virtual' } });
  sender.proc.stdout.on('data', d => { sender.output += d; });
  s.children.push(sender);
  return sender;
}

function soxi(option, file) {
  return execFileSync('soxi', [option, file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

// Browses the sender's drives through the hub from "/" down to `folder`, makes `made` there
// and chooses it.
async function pickFolder(s, page, folder, made) {
  await page.click('#recBrowse');
  const picker = page.locator('.rec-dialog');
  await picker.waitFor();
  for (const part of folder.split('/').filter(Boolean)) {
    await picker.getByText('📁 ' + part, { exact: true }).click();
    await eventually(async () => assert.ok((await picker.locator('.rec-picker-path').textContent()).startsWith(
      folder.slice(0, folder.indexOf(part) + part.length))));
  }
  s.expectDialog(/^New folder name:$/, { promptText: made });
  await picker.locator('button', { hasText: 'New folder' }).click();
  await picker.getByText('📁 ' + made, { exact: true }).click();
  await eventually(async () => assert.equal(await picker.locator('.rec-picker-path').textContent(), path.join(folder, made)));
  await picker.locator('button', { hasText: 'Use this folder' }).click();
  await eventually(async () => assert.equal(await page.locator('.rec-dialog').count(), 0));
}

browserTest('Record tab with a real sender: the take is a WAV file and a sidecar that sox reads', async (s, t) => {
  if (!fs.existsSync('/usr/bin/soxi')) return t.skip('no soxi');
  if (!fs.existsSync(path.join(binDir, 'ks_sender'))) return t.skip('ks_sender is not built');
  const hub = await s.startHub();
  const sender = startSender(s, hub, await freeUdpPort());
  const uuid = await eventually(async () => {
    const found = (await hub.status()).senders.find(e => e.last_seen_ms_ago >= 0);
    assert.ok(found, `no sender reported yet:\n${sender.output}`);
    return found.uuid;
  }, { timeout: 60000 });

  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.ok(await page.isVisible(`${row(uuid)} .rec-arm`)));
  const folder = path.join(s.dir, 'rec');
  fs.mkdirSync(folder);
  await pickFolder(s, page, folder, 'picked');
  assert.equal(await page.inputValue('#recFolder'), path.join(folder, 'picked'));
  assert.ok(fs.statSync(path.join(folder, 'picked')).isDirectory(), 'the picker made the folder on the sender');
  await page.fill('#recSession', 'take1');
  await page.check(`${row(uuid)} .rec-arm`);
  await page.click('#recBtn');
  await eventually(async () => assert.equal(await page.textContent('#recBtn'), '■ STOP'));

  // Half a second of audio in every file of the take, then stop.
  const take = path.join(folder, 'picked', 'take1');
  const wavs = () => (fs.existsSync(take) ? fs.readdirSync(take).filter(f => f.endsWith('.wav')).map(f => path.join(take, f)) : []);
  await eventually(() => {
    assert.ok(wavs().length > 0, `no file yet:\n${sender.output}`);
    for (const f of wavs()) assert.ok(fs.statSync(f).size > 48000 * 4 / 2, `${f} is still short`);
  }, { timeout: 60000 });
  await page.click('#recBtn');
  await eventually(() => { for (const f of wavs()) assert.ok(fs.existsSync(f + '.json'), `no sidecar for ${f}`); }, { timeout: 60000 });

  for (const f of wavs()) {
    assert.equal(soxi('-r', f), '48000');
    assert.ok(Number(soxi('-c', f)) >= 1);
    assert.ok(Number(soxi('-s', f)) >= 12000, `${f}: ${soxi('-s', f)} samples`);
    const sidecar = JSON.parse(fs.readFileSync(f + '.json', 'utf8'));
    assert.ok(JSON.stringify(sidecar).includes('take1'), JSON.stringify(sidecar));
  }
  s.checkFaults();
});
