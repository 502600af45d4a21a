// Every control shows what its page's hub holds, and where that hub hears the node, the page says
// when the node applies something else. Two hubs, the room's receiver reporting to both. Every
// datagram into the standby is dropped (a firewall rule): it hears no node, leads, and takes a
// fader and a mute for the room, which it pushes out (the receiver applies them: it tells the
// leader so). The standby's page draws what it holds, not the receiver's last reports from before;
// the leader's page draws what it holds and says that the receiver applies the other values. Once
// the loss ends the standby gives way and holds the leader's values again; and a mute pressed on
// the leader's page sends the opposite of what the leader holds, not of what the receiver applies.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { browserTest, assert, eventually, isShown, shownOnEveryView, textOf } from './harness.mjs';

const DESK = '401d5000-0000-4000-8000-0000000000a1';
const ROOM = '401d5000-0000-4000-8000-0000000000b1';
const NFT = ['/usr/sbin/nft', '/sbin/nft'].find(p => fs.existsSync(p));
const MINUS_22_DB = Math.pow(10, -22 / 20);
const MINUS_10_DB = Math.pow(10, -10 / 20);

function dropDatagramsTo(port) {
  execFileSync(NFT, ['-f', '-'], {
    input: `table inet ks_holds {\n  chain input {\n    type filter hook input priority filter; policy accept;\n` +
      `    udp dport ${port} drop\n  }\n}\n`,
  });
  return () => execFileSync(NFT, ['delete', 'table', 'inet', 'ks_holds']);
}

function post(hub, path, body) {
  return fetch(hub.origin + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

// The room as the receiver reports it: its gain and mute, and the desk's in its mix.
function roomReports({ gain, muted, deskGain, deskPan, deskMuted }) {
  return { gain, muted, sources: [{ uuid: DESK, gain: deskGain, pan: deskPan, muted: deskMuted, pl: 0.5, pr: 0.4 }] };
}
const AT_UNITY = roomReports({ gain: 1, muted: false, deskGain: 1, deskPan: 0, deskMuted: false });
const AS_SPLIT = roomReports({ gain: MINUS_22_DB, muted: true, deskGain: MINUS_10_DB, deskPan: -0.5, deskMuted: true });

// The room's levels as every view of `page` draws them.
async function roomAsDrawn(page) {
  const views = {};
  const at = async (view, read) => {
    await page.click(`.tab[data-view="${view}"]`);
    views[view] = await eventually(read);
  };
  await at('graph', () => page.$eval(`#graphArea .gnode[data-uuid="${ROOM}"] .gmute`, b => ({ muted: b.textContent === '🔇' })));
  await at('canvas', () => page.$eval(`#cvCards .cv-card[data-uuid="${ROOM}"] .cv-mute`, b => ({ muted: b.textContent === 'MUTE' })));
  await at('list', () => page.$eval(`#receivers .card[data-uuid="${ROOM}"]`, c => ({ muted: !!c.querySelector('.muted-mark') })));
  await at('mixer', () => page.$eval(`#mxStrips .mx-strip[data-uuid="${ROOM}"]`, strip => {
    const desk = strip.querySelector('.mx-src');
    return {
      gain: strip.querySelector('.mx-gain').textContent, muted: strip.querySelector('.mx-mute').textContent === 'Unmute',
      desk: { pan: desk.querySelector('.mx-pan-text').textContent, muted: desk.querySelector('.mx-src-mute').classList.contains('on'),
        fader: desk.querySelector('.mx-hhandle').style.left },
    };
  }));
  await at('hwmixer', () => page.$eval(`#hwmStrips .mx-strip[data-uuid="${ROOM}"]`, strip => ({
    gain: strip.querySelector('.mx-gain').textContent, muted: strip.querySelector('.hwm-mute').textContent === 'Unmute',
  })));
  return views;
}

// What every view draws of the room at these levels (a source fader's place as the mixer puts it).
function drawn({ gain, muted, deskPan, deskMuted, deskFader }) {
  return {
    graph: { muted }, canvas: { muted }, list: { muted },
    mixer: { gain, muted, desk: { pan: deskPan, muted: deskMuted, fader: deskFader } },
    hwmixer: { gain, muted },
  };
}
const DRAWN_AT_UNITY = drawn({ gain: '+0.0 dB', muted: false, deskPan: 'C', deskMuted: false, deskFader: 'calc(91.36% - 5px)' });
const DRAWN_AS_SPLIT = drawn({ gain: '-22.0 dB', muted: true, deskPan: 'L50', deskMuted: true, deskFader: 'calc(76.97% - 5px)' });

async function atBothWidths(s, page, name) {
  for (const width of [1280, 480]) {
    await page.setViewportSize({ width, height: 860 });
    await page.click('.tab[data-view="mixer"]');
    await s.screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 860 });
}

browserTest('a hub\'s page draws what that hub holds, and says where a node it hears applies otherwise', async (s, t) => {
  if (!NFT) return t.skip('no nft here to drop datagrams with');
  const { leader, standby } = await s.startLeaderAndStandby();
  // The receiver as each hub hears it.
  const heardByLeader = await s.startNodes(leader), heardByStandby = await s.startNodes(standby);
  for (const nodes of [heardByLeader, heardByStandby]) {
    await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskbox', levels: [0.5, 0.4] });
    await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4], ...AT_UNITY });
  }
  // The leader holds the room at unity, and so does its standby.
  for (const [path, body] of [['/api/gain', { receiver_uuid: ROOM, gain: 1 }], ['/api/mute', { receiver_uuid: ROOM, muted: false }],
    ['/api/input_gain', { receiver_uuid: ROOM, source_uuid: DESK, gain: 1 }], ['/api/input_pan', { receiver_uuid: ROOM, source_uuid: DESK, pan: 0 }],
    ['/api/input_mute', { receiver_uuid: ROOM, source_uuid: DESK, muted: false }]]) {
    assert.equal((await post(leader, path, body)).status, 200, path);
  }
  await eventually(async () => {
    const held = (await (await fetch(standby.origin + '/api/config')).json()).node_levels;
    assert.ok(held && held[ROOM] && held[ROOM].sources && held[ROOM].sources[DESK], JSON.stringify(held));
  });
  const atLeader = await s.openDashboard(leader), atStandby = await s.openDashboard(standby);
  for (const page of [atLeader, atStandby]) {
    await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
    await eventually(async () => assert.deepEqual(await roomAsDrawn(page), DRAWN_AT_UNITY));
  }

  const endLoss = dropDatagramsTo(standby.udpPort);
  let lossEnded = false;
  try {
    await eventually(async () => assert.equal((await standby.status()).hub.ha.role, 'leader'), { timeout: 30000 });
    // The standby, leading, takes a fader and mutes; the receiver applies what it pushes.
    for (const [path, body] of [['/api/gain', { receiver_uuid: ROOM, gain: MINUS_22_DB }], ['/api/mute', { receiver_uuid: ROOM, muted: true }],
      ['/api/input_gain', { receiver_uuid: ROOM, source_uuid: DESK, gain: MINUS_10_DB }],
      ['/api/input_pan', { receiver_uuid: ROOM, source_uuid: DESK, pan: -0.5 }],
      ['/api/input_mute', { receiver_uuid: ROOM, source_uuid: DESK, muted: true }]]) {
      assert.equal((await post(standby, path, body)).status, 200, path);
    }
    await heardByLeader.set(ROOM, AS_SPLIT);
    await eventually(async () => assert.equal((await standby.status()).receivers.find(r => r.uuid === ROOM).state, 'not_reporting'),
      { timeout: 30000 });

    // The standby's page draws what the standby holds, in every view; it hears nothing to compare.
    await eventually(async () => assert.deepEqual(await roomAsDrawn(atStandby), DRAWN_AS_SPLIT), { timeout: 30000 });
    assert.equal(await isShown(atStandby, '#levelsDiffer'), false);
    // The leader's page draws what the leader holds, and says what the receiver applies instead.
    await eventually(async () => assert.deepEqual(await roomAsDrawn(atLeader), DRAWN_AT_UNITY), { timeout: 30000 });
    await shownOnEveryView(atLeader, '#levelsDiffer',
      /^⚠ Control Room applies gain -22\.0 dB where this hub holds \+0\.0 dB, mute on where it holds off, Desk Mic's gain -10\.0 dB where it holds \+0\.0 dB, Desk Mic's pan L50 where it holds C and Desk Mic's mute on where it holds off\. Its controls show what this hub holds\.$/);
    await atBothWidths(s, atStandby, 'hub-holds-split-standby');
    await atBothWidths(s, atLeader, 'hub-holds-split-leader');

    // A mute pressed on the leader's page mutes what the leader holds unmuted, whatever the
    // receiver applies.
    const asked = [];
    atLeader.on('request', r => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/mute') asked.push(JSON.parse(r.postData()).muted);
    });
    await atLeader.click('.tab[data-view="mixer"]');
    await atLeader.click(`#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-mute`);
    await eventually(async () => {
      assert.deepEqual(asked, [true]);
      assert.equal((await (await fetch(leader.origin + '/api/config')).json()).node_levels[ROOM].muted, true);
    });
    await eventually(async () => assert.equal(await textOf(atLeader, `#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-mute`), 'Unmute'));
    endLoss();
    lossEnded = true;
  } finally {
    if (!lossEnded) endLoss();
  }

  // The standby gives way and holds the leader's values again; it hears the receiver at unity but
  // muted, as the leader holds it.
  await heardByStandby.set(ROOM, { ...AT_UNITY, muted: true });
  await eventually(async () => assert.equal((await standby.status()).hub.ha.role, 'standby'), { timeout: 30000 });
  const mutedAtUnity = { ...DRAWN_AT_UNITY, graph: { muted: true }, canvas: { muted: true }, list: { muted: true },
    mixer: { ...DRAWN_AT_UNITY.mixer, muted: true }, hwmixer: { ...DRAWN_AT_UNITY.hwmixer, muted: true } };
  await eventually(async () => assert.deepEqual(await roomAsDrawn(atStandby), mutedAtUnity), { timeout: 30000 });
  assert.equal(await isShown(atStandby, '#levelsDiffer'), false);
  // Once the receiver applies what the leader holds, the leader's page says nothing more.
  await heardByLeader.set(ROOM, { ...AT_UNITY, muted: true });
  await eventually(async () => assert.equal(await isShown(atLeader, '#levelsDiffer'), false), { timeout: 30000 });
  await eventually(async () => assert.deepEqual(await roomAsDrawn(atLeader), mutedAtUnity));
  s.checkFaults();
});
