// Two hubs, the leader's page and the standby's open, a real ks_sender and a real ks_receiver
// naming both hubs (the receiver writes what it plays to a file). Every datagram to the standby's
// UDP port is dropped (one-way loss): the standby hears nothing, takes the leader for failed and
// leads, and on its page the receiver is muted, its fader pulled down and its route cleared (✕,
// Save Changes). Once the loss ends and the standby stands by again, the leader's page and what
// the receiver applies agree with what the leader holds, which the hub that heard nothing never
// had: the receiver is not muted and plays the sender at the leader's level, and both pages say
// so, as they show what the receiver reports.
import path from 'node:path';
import { browserTest, assert, eventually, freeUdpPort, NFT, playedTones, textOf, TONE_HZ, whileDatagramsDropped } from './harness.mjs';

const strip = uuid => `#mxStrips .mx-strip[data-uuid="${uuid}"]`;
const gnode = uuid => `#graphArea .gnode:not(.chan)[data-uuid="${uuid}"]`;
const routeWire = (sender, receiver) => `#graphWires path.gwire[data-sender="${sender}"][data-receiver="${receiver}"]`;

async function config(hub) {
  return (await fetch(hub.origin + '/api/config')).json();
}

// What the receiver reports it applies, as a hub's status lists it.
async function reported(hub, uuid) {
  return ((await hub.status()).receivers || []).find(r => r.uuid === uuid && r.last_seen_ms_ago >= 0) || null;
}

// The level of the sender's first tone in what the receiver played last.
function playedLevel(file) {
  const tones = playedTones(file);
  return tones[0] ? tones[0][TONE_HZ[0]] : 0;
}

browserTest('after a split with edits on the standby\'s page, the leader\'s page and what the receiver applies agree', async (s, t) => {
  if (!NFT) return t.skip('no nft here to drop datagrams with');
  const { leader, standby } = await s.startLeaderAndStandby();
  const played = path.join(s.dir, 'room-played.f32');
  s.startProgram([leader, standby], 'ks_sender', 'stage', ['--device', 'Test Tone 2ch', String(await freeUdpPort())]);
  s.startProgram([leader, standby], 'ks_receiver', 'room', ['--device', 'Null Output'], { KS_VIRTUAL_PLAYBACK_FILE: played });
  const { stage, room } = await eventually(async () => {
    const status = await leader.status();
    const sender = status.senders.find(e => e.last_seen_ms_ago >= 0);
    const receiver = status.receivers.find(e => e.last_seen_ms_ago >= 0);
    assert.ok(sender && receiver, 'the sender and the receiver have not reported yet');
    return { stage: sender.uuid, room: receiver.uuid };
  }, { timeout: 60000 });
  const show = await config(leader);
  show.routes = [{ receiver_uuid: room, primary_sender_uuid: stage, fallback_sender_uuids: [] }];
  assert.equal((await fetch(leader.origin + '/api/config', { method: 'PUT', body: JSON.stringify(show) })).status, 200);
  await eventually(async () => assert.ok((await config(standby)).routes.some(r => r.receiver_uuid === room)));
  await eventually(() => assert.ok(Math.abs(playedLevel(played) - 0.5) < 0.05, `the receiver plays at ${playedLevel(played)}`),
    { timeout: 60000, interval: 250 });

  const atLeader = await s.openDashboard(leader);
  const atStandby = await s.openDashboard(standby);
  await whileDatagramsDropped(standby.udpPort, async () => {
    await eventually(async () => assert.equal((await standby.status()).hub.ha.role, 'leader'), { timeout: 30000 });
    // Its page writes to it once it knows that it leads, and says why.
    await eventually(async () => assert.match(await textOf(atStandby, '#hubsApart'), /^⚠ This hub leads since /));
    // On the page of the hub that hears nothing: a Mute, a fader pulled down, a route cleared.
    await atStandby.click('.tab[data-view="mixer"]');
    await atStandby.click(`${strip(room)} .mx-mute`);
    await eventually(async () => assert.equal(((await config(standby)).node_levels || {})[room]?.muted, true));
    const fader = await atStandby.locator(`${strip(room)} .mx-fader`).boundingBox();
    const handle = await atStandby.locator(`${strip(room)} .mx-fader .mx-handle`).boundingBox();
    const x = handle.x + handle.width / 2, y = handle.y + handle.height / 2;
    await atStandby.mouse.move(x, y);
    await atStandby.mouse.down();
    await atStandby.mouse.move(x, y + fader.height * 0.3, { steps: 4 });
    await atStandby.mouse.up();
    await eventually(async () => assert.ok(((await config(standby)).node_levels || {})[room]?.gain < 0.5));
    await atStandby.click('.tab[data-view="graph"]');
    await atStandby.click(`${gnode(room)} .gclear`);
    await atStandby.click('#view-graph .save-bar button[data-act="save"]');
    await eventually(async () => assert.ok(!(await config(standby)).routes.some(r => r.receiver_uuid === room && r.primary_sender_uuid)));
    await s.screenshot(atStandby, 'split-edits-on-the-standby');
  });

  await eventually(async () => assert.equal((await standby.status()).hub.ha.role, 'standby'), { timeout: 30000 });
  const held = await config(leader);
  assert.ok(held.routes.some(r => r.receiver_uuid === room && r.primary_sender_uuid === stage), 'the leader lost its route');
  assert.equal((held.node_levels || {})[room], undefined, 'the leader took a level it never had');
  // Within 10 s of one hub leading: what the receiver applies is what the leader holds, and the
  // leader's page, which draws what the receiver reports, shows the same.
  await eventually(async () => {
    const r = await reported(leader, room);
    assert.ok(r, 'the receiver does not report to the leader');
    assert.equal(r.muted, false, 'the receiver is muted');
    assert.ok(Math.abs(r.gain - 1) < 1e-3, `the receiver's gain is ${r.gain}`);
    assert.equal(r.state, 'streaming');
    assert.ok(Math.abs(playedLevel(played) - 0.5) < 0.05, `the receiver plays at ${playedLevel(played)}`);
  }, { timeout: 10000, interval: 250 });
  for (const page of [atLeader, atStandby]) {
    await page.click('.tab[data-view="mixer"]');
    await eventually(async () => {
      assert.equal(await page.$eval(`${strip(room)} .mx-mute`, e => e.textContent), 'Mute');
      assert.equal(await page.$eval(strip(room), e => e.classList.contains('muted')), false);
    });
    await page.click('.tab[data-view="graph"]');
    await eventually(async () => assert.equal(await page.$$eval(routeWire(stage, room), l => l.length), 1));
  }
  await atLeader.click('.tab[data-view="mixer"]');
  await s.screenshot(atLeader, 'split-healed-leader');
  s.checkFaults();
});
