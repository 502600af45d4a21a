// The dashboard shell in Chromium against a real hub: the inventory, staleness, live meters,
// hostile names, search, notifications, the standby write rule, the starting hub's refusal that
// the page answers by sending again, the hidden-page rule and the suppression of just-cut chains.
import { browserTest, assert, eventually, barPercent, card, recordToasts, shows } from './harness.mjs';

const STAGE = '5e4de700-0000-4000-8000-000000000001';
const HOSTILE = '5e4de700-0000-4000-8000-000000000002';
const BYTES = '5e4de700-0000-4000-8000-000000000003';
const ABSENT = '5e4de700-0000-4000-8000-000000000004';
const ROOM = '2ece1e00-0000-4000-8000-000000000001';
const QUOTES = '2ece1e00-0000-4000-8000-000000000002';

const IMG = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';
const SCRIPT = '<script>window.__pwned=2</script>';
const LABEL = `<img src=x onerror=window.__pwned=3> "label" 'q'`;
const DEVICE = '<svg onload=window.__pwned=4>USB</svg>';
const QUOTED_NAME = `Bob's "Main" <Mix> & more`;
// "Caf", é in Latin-1, a space, two bytes that are never UTF-8, " Mic".
const BYTES_NAME_HEX = Buffer.concat([Buffer.from('Caf'), Buffer.from([0xe9, 0x20, 0xff, 0xfe]), Buffer.from(' Mic')]).toString('hex');

function studioConfig() {
  return {
    version: 1,
    routes: [{ receiver_uuid: ROOM, primary_sender_uuid: ABSENT }],
    labels: { [ABSENT]: LABEL },
  };
}

async function studioNodes(s, hub) {
  const nodes = await s.startNodes(hub);
  await nodes.add({
    role: 'sender', uuid: STAGE, name: 'Stage Left', hostname: 'stagebox', levels: [0.5, 0.3], channels: 4,
    devices: [{ name: 'USB Audio', channels: 4, default: true }, { name: DEVICE, channels: 2 }], selected: 0,
    channels_detail: [
      { index: 0, label: 'Kick', level: 0.6 }, { index: 1, label: 'Snr', level: 0.4 },
      { index: 2, label: '<b>', level: 0.2 }, { index: 3, label: `"'&<`, level: 0.1 },
    ],
  });
  await nodes.add({ role: 'sender', uuid: HOSTILE, name: IMG, hostname: SCRIPT, levels: [0.2, 0.2] });
  await nodes.add({ role: 'sender', uuid: BYTES, name_hex: BYTES_NAME_HEX, hostname: 'stagebox', levels: [0.7, 0.7] });
  await nodes.add({
    role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4],
    peer_ip: '127.0.0.1', peer_port: 4464, devices: [{ name: 'Monitors', channels: 2, default: true }], selected: 0,
  });
  await nodes.add({ role: 'receiver', uuid: QUOTES, name: QUOTED_NAME, hostname: 'mixbox', levels: [0.1, 0.1] });
  return nodes;
}

async function openList(s, hub) {
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="list"]');
  return page;
}

const text = (page, selector) => page.$eval(selector, e => e.textContent);

browserTest('the inventory shows, hostile names stay text, and nothing runs', async (s) => {
  const hub = await s.startHub({ config: studioConfig() });
  await studioNodes(s, hub);
  const requested = [];
  const page = await s.openDashboard(hub, { beforeLoad: p => p.on('request', r => requested.push(new URL(r.url()).pathname)) });
  await page.click('.tab[data-view="list"]');

  await eventually(async () => {
    assert.equal(await page.$$eval('#senders .card', c => c.length), 4);
    assert.equal(await page.$$eval('#receivers .card', c => c.length), 2);
  });
  await shows(() => text(page, `${card(STAGE)} .card-name`), 'Stage Left');
  await shows(() => text(page, `${card(HOSTILE)} .card-name`), IMG);
  await shows(() => text(page, `${card(QUOTES)} .card-name`), QUOTED_NAME);
  // Bytes that are not UTF-8 arrive cleaned, as replacement characters.
  await shows(() => text(page, `${card(BYTES)} .card-name`), 'Caf\uFFFD \uFFFD\uFFFD Mic');
  // A route's absent sender shows under its label, as text.
  await shows(() => text(page, `${card(ABSENT)} .card-name`), LABEL);
  await shows(() => page.$eval(card(ABSENT), c => c.classList.contains('offline')), true);
  // The hostile host name groups the card like any other machine name.
  await eventually(async () => assert.ok((await page.$$eval('#senders .machine > summary', l => l.map(e => e.textContent)))
    .includes(`${SCRIPT} (1)`)));
  await shows(() => page.$$eval(`${card(STAGE)} select option`, l => l.map(o => o.textContent)),
    ['USB Audio (4ch) [default]', `${DEVICE} (2ch)`]);
  await shows(() => page.$$eval(`${card(STAGE)} .chan-label`, l => l.map(e => e.textContent)), ['Kick', 'Snr', '<b>', `"'&<`]);
  // The room listens to its route's sender, named by its label as text, whatever address it reports.
  await shows(() => text(page, `${card(ROOM)} .card-meta`), '48000 Hz / 2ch — streaming · listening to ' + LABEL);
  await shows(() => text(page, `${card(STAGE)} .card-addr`), /^127\.0\.0\.1:\d+$/);
  await shows(() => text(page, `${card(ROOM)} .card-addr`), '127.0.0.1');

  // Nothing of it became markup or ran.
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The page's own drawing surfaces are the only SVG.
  assert.equal(await page.$$eval('img, svg:not(#graphWires, #cvSvg), b, main script', l => l.length), 0);
  assert.equal(await page.evaluate(() => document.scripts.length), 1);
  assert.ok(!requested.includes('/x'), 'the page asked for the hostile image');

  // The status line counts what the hub reports.
  await shows(() => text(page, '#counts'), '4 sender(s), 2 receiver(s)');
  await shows(() => text(page, '#uptime'), /^uptime \d+s$/);
  await shows(() => page.$eval('#haBadge', b => b.hidden), true);

  // Levels settle, then the picture is kept, with the four channel meters unfolded.
  await page.click(`${card(STAGE)} details.chan-group > summary`);
  await eventually(async () => {
    assert.ok(Math.abs(await barPercent(page, `${card(STAGE)} .card-bars .lvl`) - 50) <= 1);
    assert.ok(Math.abs(await barPercent(page, `${card(STAGE)} .lvl[data-chan="0"]`) - 60) <= 1);
  });
  await s.screenshot(page, 'dashboard-full-list');
  s.checkFaults();
});

browserTest('a silent node goes stale and comes back', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: STAGE, name: 'Stage Left', levels: [0.5, 0.5] });
  const page = await openList(s, hub);
  const meta = `${card(STAGE)} .card-meta`;
  await eventually(async () => assert.equal(await text(page, meta), '48000 Hz / 2ch — streaming'));
  await shows(() => page.$eval(`${card(STAGE)} .dot`, d => d.classList.contains('green')), true);

  await nodes.silent(STAGE);
  // Live means heard within the last 5 s.
  await eventually(async () => assert.equal(await text(page, meta), '48000 Hz / 2ch — offline'));
  await shows(() => page.$eval(card(STAGE), c => c.classList.contains('offline')), true);
  await shows(() => page.$eval(`${card(STAGE)} .dot`, d => d.classList.contains('grey')), true);
  await shows(() => barPercent(page, `${card(STAGE)} .card-bars .lvl`), 0);

  await nodes.resume(STAGE);
  await eventually(async () => assert.equal(await text(page, meta), '48000 Hz / 2ch — streaming'));
  await shows(() => page.$eval(card(STAGE), c => c.classList.contains('offline')), false);
});

browserTest('meters follow the levels the nodes report, over the socket', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  await nodes.add({
    role: 'sender', uuid: STAGE, name: 'Stage Left', levels: [0.1, 0.1],
    channels_detail: [{ index: 0, label: 'Kick', level: 0.1 }, { index: 1, label: 'Snr', level: 0.1 }],
  });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', levels: [0.1, 0.1] });
  const frames = [];
  const page = await s.openDashboard(hub, {
    beforeLoad: p => p.on('websocket', ws => ws.on('framereceived', f => frames.push(String(f.payload)))),
  });
  await page.click('.tab[data-view="list"]');
  const bars = sel => page.$$eval(sel, l => l.map(b => parseFloat(b.firstElementChild.style.width)));
  const near = (got, want) => assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 1), `${got} != ${want}`);

  for (const [l, r] of [[0.8, 0.4], [0.25, 0.9], [0, 1]]) {
    await nodes.set(STAGE, { levels: [l, r] });
    await nodes.set(ROOM, { levels: [r, l] });
    await eventually(async () => near(await bars(`${card(STAGE)} .card-bars .lvl`), [l * 100, r * 100]));
    await eventually(async () => near(await bars(`${card(ROOM)} .card-bars .lvl`), [r * 100, l * 100]));
  }
  await nodes.set(STAGE, { channels_detail: [{ index: 0, label: 'Kick', level: 0.6 }, { index: 1, label: 'Snr', level: 0.35 }] });
  await eventually(async () => near(await bars(`${card(STAGE)} .lvl[data-chan]`), [60, 35]));
  assert.ok(frames.some(f => f.includes(`"u":"${STAGE}"`) && f.includes('"pl"')), 'no status frame arrived');
  assert.ok(frames.some(f => f.includes(`"u":"${STAGE}"`) && f.includes('"c"')), 'no channel frame arrived');
});

browserTest('a device choice reaches the node and confirms with a notification', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  await nodes.add({
    role: 'sender', uuid: STAGE, name: 'Stage Left',
    devices: [{ name: 'USB Audio', channels: 2, default: true }, { name: 'Line In', channels: 2 }], selected: 0,
  });
  const page = await openList(s, hub);
  const select = `${card(STAGE)} select`;
  await page.waitForSelector(select);
  const toasts = await recordToasts(page);
  await page.selectOption(select, '1');
  const push = await nodes.waitForPush(STAGE, 'control', b => b.op === 1);
  assert.equal(push.body.value, 1);
  assert.equal(push.body.target, STAGE);
  await eventually(async () => assert.ok((await toasts()).some(t => t.text === 'Input device set' && !t.error), JSON.stringify(await toasts())));
  // The notification goes away by itself.
  await eventually(async () => assert.ok(await page.$eval('#toast', t => t.hidden)));
});

browserTest('search marks matches, the tabs switch views, names are remembered', async (s) => {
  const hub = await s.startHub({ config: studioConfig() });
  await studioNodes(s, hub);
  const page = await s.openDashboard(hub);
  // Simple Connections is the tab at load; the hardware mixer's tab is there but hidden.
  await shows(() => page.$eval('.tab.active', t => t.dataset.view), 'graph');
  await shows(() => page.$eval('.tab[data-view="hwmixer"]', t => t.hidden), true);
  for (const view of ['canvas', 'mixer', 'record', 'list']) {
    await page.click(`.tab[data-view="${view}"]`);
    await shows(() => page.$$eval('main > .view', l => l.filter(v => v.classList.contains('active')).map(v => v.id)), [`view-${view}`]);
  }
  await eventually(async () => assert.equal(await page.$$eval('#view-list .card', c => c.length), 6));

  const input = '#view-list .search-bar input';
  await shows(() => page.getAttribute(input, 'placeholder'), 'Filter senders / receivers by name…');
  await shows(() => page.$eval('#view-list .search-clear', b => b.hidden), true);
  await page.fill(input, '  STAGE ');
  await shows(() => text(page, '#view-list .search-count'), '1 of 6 matched');
  await shows(() => page.$eval(card(STAGE), c => c.classList.contains('search-hit')), true);
  await shows(() => page.$eval(card(ROOM), c => c.classList.contains('search-miss')), true);
  // The uuid counts as a name, and a poll re-applies the search to what it renders.
  await page.fill(input, ROOM);
  await page.evaluate(() => tick());
  await shows(() => text(page, '#view-list .search-count'), '1 of 6 matched');
  await shows(() => page.$eval(card(ROOM), c => c.classList.contains('search-hit')), true);
  await page.click('#view-list .search-clear');
  await shows(() => page.inputValue(input), '');
  await shows(() => text(page, '#view-list .search-count'), '');
  await shows(() => page.$$eval('#view-list .search-hit, #view-list .search-miss', l => l.length), 0);
  await shows(() => page.$eval(input, i => document.activeElement === i), true);

  await eventually(async () => {
    const memo = JSON.parse(await page.evaluate(() => localStorage.getItem('ks_name_memo')));
    assert.equal(memo[STAGE], 'Stage Left');
    assert.equal(memo[ABSENT], LABEL);
  });
  assert.equal(await page.evaluate(uuid => senderNameFromUuid(uuid), ABSENT), LABEL);
  assert.equal(await page.evaluate(() => senderNameFromUuid('00000000-0000-0000-0000-000000000000')), '(no UUID)');
  assert.equal(await page.evaluate(() => senderNameFromUuid('')), '(no UUID)');

  // A folded machine group stays folded across a reload. The fold is stored when the group's
  // toggle event comes, a moment after the click.
  await page.click('#senders .machine > summary');
  await eventually(async () => assert.ok(await page.evaluate(() =>
    Object.keys(localStorage).some(k => k.startsWith('ks_machine_open:senders:') && localStorage.getItem(k) === '0'))));
  await page.reload();
  await page.click('.tab[data-view="list"]');
  await eventually(async () => assert.equal(await page.$$eval('#senders details.machine', l => l.filter(d => !d.open).length), 1));
});

browserTest('a standby page sends its writes to the leader and reads from its own hub', async (s) => {
  // The standby's pages write to the leader.
  const { leader, standby } = await s.startLeaderAndStandby();
  const devices = [{ name: 'USB Audio', channels: 2, default: true }, { name: 'Line In', channels: 2 }];
  const atLeader = await s.startNodes(leader);
  await atLeader.add({ role: 'sender', uuid: STAGE, name: 'Stage Left', devices, selected: 0 });
  const atStandby = await s.startNodes(standby);
  await atStandby.add({ role: 'sender', uuid: STAGE, name: 'Stage Left', devices, selected: 0 });

  const requests = [];
  const page = await s.openDashboard(standby, { beforeLoad: p => p.on('request', r => requests.push(`${r.method()} ${r.url()}`)) });
  await page.click('.tab[data-view="list"]');
  await eventually(async () => assert.equal(await text(page, '#haBadge'), 'STANDBY — edits go to leader (00000000)'));
  await shows(() => page.$eval('#haBadge', b => !b.hidden && b.classList.contains('standby')), true);
  await shows(() => page.evaluate(() => window.LEADER_URL), leader.origin);

  await page.selectOption(`${card(STAGE)} select`, '1');
  await atLeader.waitForPush(STAGE, 'control', b => b.op === 1 && b.value === 1);
  await eventually(async () => assert.equal(await text(page, '#toast'), 'Input device set'));
  assert.equal(atStandby.pushes(STAGE, 'control').length, 0);
  assert.ok(requests.includes(`POST ${leader.origin}/api/select_device`), requests.join('\n'));
  await eventually(() => assert.ok(requests.filter(r => r === `GET ${standby.origin}/api/status`).length >= 2));
  assert.ok(!requests.some(r => r.startsWith('GET ' + leader.origin)), requests.join('\n'));
  assert.ok(!requests.some(r => r.includes(`${leader.origin}/ws/`)));

  // The leader's own page says so and writes to itself.
  const own = await s.openDashboard(leader);
  await eventually(async () => assert.equal(await text(own, '#haBadge'), 'LEADER (+1 standby)'));
  await shows(() => own.evaluate(() => window.LEADER_URL), '');
});

browserTest('a write the starting hub refuses for now is sent again until it is kept', async (s) => {
  // Its --peer never answers: after a start the hub listens for it for 5 s, and takes no edit
  // meanwhile.
  const silent = await s.newHub();
  const hub = await s.newHub();
  hub.peers = [silent];
  await hub.start();
  const answers = [];
  const page = await s.openDashboard(hub, { beforeLoad: p => p.on('response', r => {
    if (r.url().endsWith('/api/label')) answers.push(r.status());
  }) });
  await page.waitForFunction(() => lastSnapshot !== null);
  // A request of the page's that the stopping hub had not yet read is reset, later ones refused.
  const allow = s.allowConsoleErrors(/status of 503/, /ERR_CONNECTION_REFUSED/, /ERR_CONNECTION_RESET/,
    /WebSocket connection to .*\/ws\/.* failed/);
  await hub.restart({ settled: false });
  assert.equal((await hub.status()).hub.ha.role, 'starting');
  const result = await page.evaluate(uuid => apiWrite('POST', '/api/label', { uuid, name: 'Kept' }), STAGE);
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.ok(answers.length >= 2 && answers[0] === 503 && answers[answers.length - 1] === 200, answers.join(','));
  const config = await (await fetch(hub.origin + '/api/config')).json();
  assert.equal(config.labels[STAGE], 'Kept');
  allow();
});

browserTest('a hidden page does not poll, and polls at once when shown again', async (s) => {
  const hub = await s.startHub();
  const page = await s.openDashboard(hub);
  await page.waitForFunction(() => lastSnapshot !== null);
  const calls = await page.evaluate(async () => {
    tick();  // as the page's own timer may have done just before it is hidden
    let count = 0;
    const fetchBefore = window.fetch;
    window.fetch = (...args) => { if (String(args[0]).includes('/api/status')) count++; return fetchBefore(...args); };
    let hidden = true;
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    // A poll the page began before it was hidden ends first (the page polls one at a time, so a
    // poll asked for while one runs follows it rather than starting at once).
    while (poll.running) await poll.running;
    await tick();
    const whileHidden = count;
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    return [whileHidden, count];
  });
  assert.deepEqual(calls, [0, 1]);
});

browserTest('effect nodes just deleted stay hidden until the hub has taken the delete', async (s) => {
  const chain = { nodes: [{ node_id: 'g1', type: 'gain', gain_db: -3 }, { node_id: 'p1', type: 'pan', pan: 0.5 }], edges: [] };
  const hub = await s.startHub({
    config: { version: 1, routes: [{ receiver_uuid: ROOM, primary_sender_uuid: STAGE, effect_chains: { [STAGE]: chain } }] },
  });
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room' });
  const page = await s.openDashboard(hub);
  await page.waitForFunction(room => lastSnapshot && lastSnapshot.receivers.some(r => r.uuid === room && r.effect_chains), ROOM);

  const chainsAfterTick = (setup, key) => page.evaluate(async ([setupText, room]) => {
    new Function(setupText)();
    await tick();
    const r = lastSnapshot.receivers.find(x => x.uuid === room);
    return JSON.stringify(r.effect_chains || {});
  }, [setup, ROOM]);
  // A deleted node disappears from its chain, with its edges, while its delete is on its way (this
  // hub still reports it: no delete was sent to it)...
  const sent = `const h = cvDeletedNodes['g1'] = newHold(); h.sent = true;`;
  const shown = JSON.parse(await chainsAfterTick(sent));
  assert.deepEqual(shown[STAGE].nodes.map(n => n.node_id), ['p1']);
  // ... and once the hub took it, until every poll asked before then is answered, however late.
  const late = `const h = cvDeletedNodes['g1'] = newHold(); h.sent = true; pollsOpen.add(-1); h.takenBefore = pollsAsked;`;
  assert.doesNotMatch(await chainsAfterTick(late), /"g1"/);
  assert.match(await chainsAfterTick(`pollsOpen.delete(-1);`), /"g1"/);
  assert.equal(await page.evaluate(() => Object.keys(cvDeletedNodes).length), 0);
  // A delete the hub refused shows the node again at once; one never sent after 5 s.
  assert.match(await chainsAfterTick(`${sent} h.refused = true;`), /"g1"/);
  assert.match(await chainsAfterTick(`cvDeletedNodes['g1'] = Object.assign(newHold(), { time: Date.now() - 5100 });`), /"g1"/);
  assert.equal(await page.evaluate(() => Object.keys(cvDeletedNodes).length), 0);
  // Deleting every node of a chain removes the chain.
  assert.equal(await chainsAfterTick(`cvDeletedNodes['g1'] = newHold(); cvDeletedNodes['p1'] = newHold();`), '{}');
});

browserTest('the page brings its own icon, and the stream players follow the dark theme', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4], aac: true });
  const requested = [];
  const page = await s.openDashboard(hub, { beforeLoad: p => p.on('request', r => requested.push(new URL(r.url()).pathname)) });
  await page.waitForLoadState('load');
  await shows(() => page.$eval('link[rel="icon"]', l => l.href), /^data:image\/svg\+xml,/);
  await page.click('.tab[data-view="list"]');
  const player = `${card(ROOM)} audio`;
  await page.waitForSelector(player);
  await shows(() => page.$eval(player, a => getComputedStyle(a).colorScheme), 'dark');
  assert.ok(!requested.includes('/favicon.ico'), 'the browser asked the hub for an icon');
  s.checkFaults();
});
