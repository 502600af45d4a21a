// The dashboard while its hub does not answer (stopped with SIGSTOP, as a hung or swapped-out
// machine is): every open page says so and since when, nothing on it looks live, a fader dragged
// meanwhile is shown waiting and reaches the receiver once the hub answers, and a Stop pressed
// meanwhile keeps the take shown until real nodes have stopped it. A hub started while its nodes
// record lists their take from their reports.
import fs from 'node:fs';
import path from 'node:path';
import { browserTest, assert, eventually, binDir, Child, freeUdpPort, judgeLateness, promptly, shows } from './harness.mjs';

const DESK = '0a7a9e00-0000-4000-8000-0000000000d1';
const STAGE = '0a7a9e00-0000-4000-8000-0000000000d2';
const Q14 = 16384;
const OP_GAIN = 3;
const OP_PAN = 6;
// The hub stays stopped this long, as the outages seen lasted 6 to 10 s.
const OUTAGE_MS = 10000;

const text = (page, selector) => page.$eval(selector, e => e.textContent);
const strip = uuid => `#mxStrips .mx-strip[data-uuid="${uuid}"]`;
const hwStrip = uuid => `#hwmStrips .mx-strip[data-uuid="${uuid}"]`;
const recRow = key => `#recList .rec-row[data-key="${key}"]`;

// Notes, in the page, when the hub-lost banner first shows (the page's clock).
async function watchBanner(page) {
  await page.evaluate(() => {
    window.__lostSeen = 0;
    const banner = document.getElementById('hubLost');
    if (!banner) return;
    new MutationObserver(() => {
      if (!banner.hidden && !window.__lostSeen) window.__lostSeen = Date.now();
    }).observe(banner, { attributes: true });
  });
}

// What the page shows as live while the hub is lost, read from what is drawn.
function liveLooks(page) {
  return page.evaluate(() => {
    const shown = e => e && getComputedStyle(e).visibility !== 'hidden' && e.getBoundingClientRect().width > 0;
    const greenDots = [...document.querySelectorAll('main .view.active .dot')]
      .filter(d => getComputedStyle(d).backgroundColor === 'rgb(62, 207, 122)').length;
    const meters = [...document.querySelectorAll('main .view.active .lvl > span, main .view.active .mx-vbar > span')]
      .filter(f => shown(f) && (parseFloat(f.style.width) > 0 || parseFloat(f.style.height) > 0)).length;
    return { greenDots, meters, uptime: document.getElementById('uptime').textContent };
  });
}

// How the hub-lost banner and the page's title lie: whether they overlap, and whether the banner
// is inside the window.
function bannerAndTitle(page) {
  return page.evaluate(() => {
    const title = document.querySelector('header h1').getBoundingClientRect();
    const banner = document.getElementById('hubLost').getBoundingClientRect();
    const overlap = Math.min(title.bottom, banner.bottom) > Math.max(title.top, banner.top) &&
      Math.min(title.right, banner.right) > Math.max(title.left, banner.left);
    return { overlap, bannerInWindow: banner.top >= 0 && banner.bottom <= window.innerHeight && banner.height > 0 };
  });
}

browserTest('a hub that stops answering: every page says so within seconds, nothing looks live, a fader dragged meanwhile waits and lands', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk', hostname: 'deskbox', levels: [0.5, 0.4] });
  await nodes.add({ role: 'receiver', uuid: STAGE, name: 'Stage Out', hostname: 'stagebox', levels: [0.6, 0.5], gain: 1.32,
    sources: [{ uuid: DESK, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }] });
  const list = await s.openDashboard(hub);
  // The Hardware Mixer reads the hub's MIDI set-up before it draws its strips: drawn once now.
  await list.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
  await list.click('.tab[data-view="hwmixer"]');
  await list.waitForSelector(`${hwStrip(STAGE)} .hwm-knob:not(.disabled)`);
  await list.click('.tab[data-view="list"]');
  const mixer = await s.openDashboard(hub);
  await mixer.click('.tab[data-view="mixer"]');
  for (const page of [list, mixer]) {
    await eventually(async () => {
      const looks = await liveLooks(page);
      assert.ok(looks.greenDots > 0 || page === mixer, 'no green dot yet');
      assert.ok(looks.meters > 0, 'no meter moves yet');
      assert.match(looks.uptime, /^uptime \d/);
    });
    await watchBanner(page);
  }
  await eventually(async () => assert.equal(await text(mixer, `${strip(STAGE)} .mx-gain`), '+2.4 dB'));

  // The browser reports the requests that fail while the hub is stopped; that is expected here.
  const forbid = s.allowConsoleErrors(/ERR_|Failed to load resource|WebSocket/);
  const stoppedAt = Date.now();
  const thaw = hub.freeze(OUTAGE_MS * 12);
  const lastAnswers = new Map();
  for (const page of [list, mixer]) {
    await eventually(async () => assert.ok(await page.isVisible('#hubLost'), 'the page does not say the hub is not answering'));
    const { seen, lastAnswer } = await page.evaluate(() => ({ seen: window.__lostSeen, lastAnswer: hubContact.lastAnswer }));
    lastAnswers.set(page, lastAnswer);
    await judgeLateness(page, stoppedAt, seen - stoppedAt, 5000, 'a hub that stopped shown not answering');
    const since = await page.evaluate(t => new Date(t).toLocaleTimeString(), lastAnswer);
    await shows(() => text(page, '#hubLost'), new RegExp(`^⚠ The hub is not answering since ${since.replace(/[.:]/g, '\\$&')} \\(\\d+s\\)`));
    const looks = await liveLooks(page);
    assert.deepEqual(looks, { greenDots: 0, meters: 0, uptime: 'uptime unknown' }, 'something still looks live');
  }

  // The banner takes room of its own: the title shows beside it, on a narrow window too, where its
  // text takes several lines.
  assert.deepEqual(await bannerAndTitle(list), { overlap: false, bannerInWindow: true });
  await s.screenshot(list, 'hub-outage-full-list');
  await mixer.setViewportSize({ width: 480, height: 860 });
  assert.deepEqual(await bannerAndTitle(mixer), { overlap: false, bannerInWindow: true });
  await s.screenshot(mixer, 'hub-outage-narrow');
  // Scrolled down, the banner stays in sight.
  await mixer.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  assert.equal((await bannerAndTitle(mixer)).bannerInWindow, true);
  await mixer.evaluate(() => window.scrollTo(0, 0));
  await mixer.setViewportSize({ width: 1280, height: 860 });

  // The output fader dragged from +2.4 dB down: shown as waiting for the hub, not as done.
  const mark = nodes.events.length;
  const fader = await mixer.locator(`${strip(STAGE)} .mx-fader`).boundingBox();
  const handle = await mixer.locator(`${strip(STAGE)} .mx-handle`).boundingBox();
  const x = fader.x + fader.width / 2, y = handle.y + handle.height / 2;
  await mixer.mouse.move(x, y + 10);
  await mixer.mouse.down();
  await mixer.mouse.move(x, y + 10 + fader.height * 0.3, { steps: 4 });
  await mixer.mouse.up();
  const dragged = await text(mixer, `${strip(STAGE)} .mx-gain`);
  assert.notEqual(dragged, '+2.4 dB');
  await eventually(async () => {
    assert.ok(await mixer.$eval(`${strip(STAGE)} .mx-gain`, e => e.classList.contains('pending')), 'the fader is shown as applied');
    assert.equal(await mixer.$eval(`${strip(STAGE)} .mx-gain`, e => e.title), 'Not taken by the hub yet: sent when it answers');
    assert.equal(await text(mixer, '#waitingWrites'), '⏳ 1 change waiting for the hub');
  });
  // The Hardware Mixer's pan knob turned to the right meanwhile: waiting as well.
  await list.click('.tab[data-view="hwmixer"]');
  const knob = await list.locator(`${hwStrip(STAGE)} .hwm-knob`).boundingBox();
  await list.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
  await list.mouse.down();
  await list.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2 - 50, { steps: 4 });
  await list.mouse.up();
  const turned = await text(list, `${hwStrip(STAGE)} .hwm-knob-text`);
  assert.match(turned, /^R\d+$/);
  await eventually(async () => {
    assert.ok(await list.$eval(`${hwStrip(STAGE)} .hwm-knob`, e => e.classList.contains('pending')), 'the pan is shown as applied');
    assert.equal(await text(list, '#waitingWrites'), '⏳ 1 change waiting for the hub');
  });
  await s.screenshot(list, 'hub-outage-hardware-mixer');
  await s.screenshot(mixer, 'hub-outage-mixer');
  await eventually(() => assert.ok(Date.now() - stoppedAt >= OUTAGE_MS), { timeout: OUTAGE_MS + 5000, interval: 250 });
  assert.equal(nodes.events.slice(mark).filter(e => e.event === 'push' && e.type === 'control').length, 0);
  // Nothing was taken for an answer meanwhile: the banner still names the last one.
  for (const page of [list, mixer]) {
    assert.ok(await page.isVisible('#hubLost'));
    assert.equal(await page.evaluate(() => hubContact.lastAnswer), lastAnswers.get(page));
  }

  // The hub goes on: the pages see it at once, and the value dragged reaches the receiver.
  thaw();
  const shownDb = parseFloat(dragged);
  const pushed = await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === STAGE &&
    e.type === 'control' && e.body.op === OP_GAIN &&
    Math.abs(20 * Math.log10(e.body.value / Q14) - shownDb) < 0.06, 30000);
  // The value shown reaches the receiver (a value sent while the hub was stopped may come first).
  const shownPan = Number(turned.slice(1)) / 100;
  const panned = await nodes.waitForEvent(e => nodes.events.indexOf(e) >= mark && e.event === 'push' && e.uuid === STAGE &&
    e.type === 'control' && e.body.op === OP_PAN && e.body.source === DESK &&
    Math.abs((e.body.value - 32768) / 32768 - shownPan) < 0.006, 30000);
  for (const page of [list, mixer]) await eventually(async () => assert.ok(await page.isHidden('#hubLost')));
  forbid();
  // Reported back by the receiver, as a real one does: shown as it is, no longer waiting.
  await nodes.set(STAGE, { gain: pushed.body.value / Q14,
    sources: [{ uuid: DESK, gain: 1, pan: (panned.body.value - 32768) / 32768, pl: 0.5, pr: 0.4 }] });
  await eventually(async () => {
    assert.equal(await text(list, `${hwStrip(STAGE)} .hwm-knob-text`), turned);
    assert.ok(!(await list.$eval(`${hwStrip(STAGE)} .hwm-knob`, e => e.classList.contains('pending'))));
    assert.ok(await list.isHidden('#waitingWrites'));
    assert.equal(await text(mixer, `${strip(STAGE)} .mx-gain`), dragged);
    assert.ok(!(await mixer.$eval(`${strip(STAGE)} .mx-gain`, e => e.classList.contains('pending'))));
    assert.ok(await mixer.isHidden('#waitingWrites'));
    assert.match(await text(list, '#uptime'), /^uptime \d/);
  });
  s.checkFaults();
});

// ---- Real nodes ------------------------------------------------------------------------------------

// ks_sender and ks_receiver from folders of their own (identity, default recording folder), on
// the virtual audio backend, reporting to `hub`.
function startNode(s, hub, program, args) {
  const dir = path.join(s.dir, program);
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  fs.copyFileSync(path.join(binDir, program), path.join(dir, program));
  fs.chmodSync(path.join(dir, program), 0o755);
  const child = new Child(program, [path.join(dir, program), '--hub', `127.0.0.1:${hub.udpPort}`, ...args],
    { cwd: dir, env: { ...process.env, HOME: dir, KS_AUDIO_BACKEND: 'virtual' } });
  child.proc.stdout.on('data', d => { child.output += d; });
  s.children.push(child);
  return { child, recordings: path.join(dir, 'config', 'recordings') };
}

async function realNodes(s, hub) {
  const sender = startNode(s, hub, 'ks_sender', ['--id', 'outage', '--device', 'Test Tone 2ch', String(await freeUdpPort())]);
  const receiver = startNode(s, hub, 'ks_receiver', ['--id', 'outage']);
  const uuids = await eventually(async () => {
    const st = await hub.status();
    const live = list => list.filter(e => e.last_seen_ms_ago >= 0 && e.last_seen_ms_ago < 2000);
    assert.equal(live(st.senders).length, 1, `no sender reports yet:\n${sender.child.output}`);
    assert.equal(live(st.receivers).length, 1, `no receiver reports yet:\n${receiver.child.output}`);
    return { sender: st.senders[0].uuid, receiver: st.receivers[0].uuid };
  }, { timeout: 60000 });
  // A node lists its recording folders through the hub only once it has named its folder
  // browser, which may come after its first reports; the Record tab asks for them once.
  for (const uuid of [uuids.sender, uuids.receiver]) {
    await eventually(async () => {
      const res = await fetch(hub.origin + '/api/fs', { method: 'POST', body: JSON.stringify({ target_uuid: uuid, op: 'list', path: '' }) });
      assert.equal(res.status, 200, await res.text());
    }, { timeout: 60000 });
  }
  return { sender, receiver, uuid: uuids };
}

// Every WAV file below `folder`, with its size.
function wavSizes(folder) {
  const out = {};
  const walk = dir => {
    for (const e of fs.existsSync(dir) ? fs.readdirSync(dir, { withFileTypes: true }) : []) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.wav')) out[p] = fs.statSync(p).size;
    }
  };
  walk(folder);
  return out;
}

// Resolves once every WAV below the folders has stopped growing and has its finished sidecar:
// the recorder closed it.
async function filesClosed(folders) {
  return eventually(() => {
    const sizes = Object.assign({}, ...folders.map(wavSizes));
    assert.ok(Object.keys(sizes).length >= 2, `files: ${JSON.stringify(sizes)}`);
    for (const f of Object.keys(sizes)) {
      const sidecar = JSON.parse(fs.readFileSync(f + '.json', 'utf8'));
      assert.ok(Number(sidecar.total_frames) > 0, `${f} is not finished: ${JSON.stringify(sidecar)}`);
    }
    return sizes;
  }, { timeout: 60000 });
}

async function recordJson(hub) {
  const res = await fetch(hub.origin + '/api/record');
  assert.equal(res.status, 200);
  return res.json();
}

browserTest('Record tab: a Stop pressed while the hub is stopped shows stopping until real nodes have stopped', async (s, t) => {
  for (const program of ['ks_sender', 'ks_receiver']) {
    if (!fs.existsSync(path.join(binDir, program))) return t.skip(`${program} is not built`);
  }
  const hub = await s.startHub();
  const { sender, receiver, uuid } = await realNodes(s, hub);
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="record"]');
  await eventually(async () => assert.ok(await page.isVisible(`${recRow(uuid.receiver)} .rec-arm`)));
  await page.check(`${recRow(uuid.sender)} .rec-arm`);
  await page.check(`${recRow(uuid.receiver)} .rec-arm`);
  await page.fill('#recSession', 'outage');
  await page.click('#recBtn');
  // Recording once the nodes say so.
  for (const key of [uuid.sender, uuid.receiver]) {
    await eventually(async () => assert.equal(await text(page, `${recRow(key)} .rec-live`), '● REC'), { timeout: 30000 });
  }
  await shows(() => text(page, '#recBtn'), '■ STOP');
  await watchBanner(page);

  const forbid = s.allowConsoleErrors(/ERR_|Failed to load resource|WebSocket/);
  const stoppedAt = Date.now();
  const thaw = hub.freeze(OUTAGE_MS * 12);
  // Whether the nodes still record is not known while the hub does not answer.
  for (const key of [uuid.sender, uuid.receiver]) {
    await promptly(page, 8000, 'a track shown not known once the hub stopped', async () => {
      assert.equal(await text(page, `${recRow(key)} .rec-live`), '⚠ NOT KNOWN');
      assert.equal(await text(page, `${recRow(key)} .rec-why`), 'The hub is not answering: whether it records is not known');
    }, { since: stoppedAt });
  }
  await page.click('#recBtn');
  // The stop has not reached the hub: the take is not shown as stopped.
  await eventually(async () => {
    assert.equal(await text(page, '#recBtn'), '■ STOPPING…');
    assert.equal(await text(page, '#waitingWrites'), '⏳ 1 change waiting for the hub');
  });
  assert.ok(await page.isVisible('#hubLost'));
  await s.screenshot(page, 'hub-outage-record-stop');
  await eventually(() => assert.ok(Date.now() - stoppedAt >= OUTAGE_MS), { timeout: OUTAGE_MS + 5000, interval: 250 });
  assert.equal(await text(page, '#recBtn'), '■ STOPPING…', 'shown as stopped while the nodes still record');
  const growing = Object.assign({}, wavSizes(sender.recordings), wavSizes(receiver.recordings));
  assert.ok(Object.keys(growing).length >= 2, JSON.stringify(growing));

  // The hub answers: the stop reaches both nodes, which close their files; only then is the
  // transport idle, and the hub lists no take.
  thaw();
  await filesClosed([sender.recordings, receiver.recordings]);
  await eventually(async () => assert.equal(await text(page, '#recBtn'), '● RECORD'), { timeout: 30000 });
  assert.deepEqual(await recordJson(hub), { takes: [] });
  await shows(() => page.isHidden('#recRunning'), true);
  forbid();
  s.checkFaults();
});

browserTest('a hub started while its nodes record lists their take and stops it', async (s, t) => {
  for (const program of ['ks_sender', 'ks_receiver']) {
    if (!fs.existsSync(path.join(binDir, program))) return t.skip(`${program} is not built`);
  }
  const hub = await s.startHub();
  const { sender, receiver, uuid } = await realNodes(s, hub);
  const started = await (await fetch(hub.origin + '/api/record', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ action: 'start', session: 'Kept', tracks: [{ target_uuid: uuid.sender }, { target_uuid: uuid.receiver }] }) })).json();
  assert.equal(started.sent, 2);
  await eventually(() => assert.equal(Object.keys(Object.assign({}, wavSizes(sender.recordings), wavSizes(receiver.recordings))).length, 2),
    { timeout: 30000 });

  // The hub ends and starts again; the nodes record on and report to it.
  await hub.child.proc.kill('SIGKILL');
  await hub.child.exited;
  await hub.start();
  const learned = await eventually(async () => {
    const { takes } = await recordJson(hub);
    assert.equal(takes.length, 1, 'the restarted hub lists no take');
    assert.equal(takes[0].session, 'Kept');
    assert.equal(takes[0].start_unix_ns, started.start_unix_ns);
    assert.deepEqual(takes[0].tracks.map(tr => [tr.target_uuid, tr.state]).sort(),
      [[uuid.sender, 'recording'], [uuid.receiver, 'recording']].sort());
    return takes[0];
  }, { timeout: 60000 });
  assert.deepEqual(learned.tracks.map(tr => tr.path).sort(), started.results.map(r => r.path).sort());

  // The page shows it among the takes still running on the nodes, and its Stop ends it.
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="record"]');
  const take = '#recRunning .rec-take';
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 1));
  await shows(() => text(page, `${take} .rec-take-name`), 'Kept');
  await s.screenshot(page, 'hub-restart-running-take');
  await page.click(`${take} .rec-take-stop`);
  await filesClosed([sender.recordings, receiver.recordings]);
  await eventually(async () => assert.equal(await page.$$eval(take, l => l.length), 0), { timeout: 30000 });
  assert.deepEqual(await recordJson(hub), { takes: [] });
  s.checkFaults();
});
