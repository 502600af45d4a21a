// A standby that cannot take its leader's configuration would lead without the edits made since:
// both hubs' pages say so on every view, not only a log. Here the leader's configuration does not
// fit a datagram and its HTTP server listens on another address than the one its hellos come from,
// so the standby cannot fetch it; once the configuration is small enough to travel in the sync,
// the standby takes it and the notices go. And a hub that cannot save its configuration is shown
// on the other hub's page too: a standby that holds the leader's edits in memory only, a leader
// that refuses every change.
import { browserTest, assert, eventually, textOf, isShown, shownOnEveryView, shows } from './harness.mjs';

const LEADER = '00000000-0000-4000-8000-00000000be1d';
const STANDBY = 'ffffffff-0000-4000-8000-00000000be1d';

// Labels enough that the configuration does not fit one datagram.
function largeConfiguration() {
  const labels = {};
  for (let i = 0; i < 900; i++) labels[`5a5a5a5a-0000-4000-8000-${String(i).padStart(12, '0')}`] = 'Label ' + 'x'.repeat(56);
  return { version: 1, routes: [], labels };
}

browserTest('a standby that cannot take the leader\'s configuration is shown on both hubs until it can', async (s) => {
  const leader = await s.newHub({ uuid: LEADER, leaderPorts: true, config: largeConfiguration(), httpIp: '127.0.0.2' });
  const standby = await s.newHub({ uuid: STANDBY });
  leader.peers = [standby];
  standby.peers = [leader];
  await leader.start();
  await standby.start();

  const atStandby = await s.openDashboard(standby);
  await eventually(async () => {
    assert.equal(await isShown(atStandby, '#replicaRefused'), true);
    assert.match(await textOf(atStandby, '#replicaRefused'),
      /^⚠ This standby has not taken the leader's configuration since .*: could not be fetched from 127\.0\.0\.1:\d+ \(unreachable\)\. Edits made on the leader since then are not on this hub/);
  }, { timeout: 30000 });
  await s.screenshot(atStandby, 'standby-behind-standby');
  // (Not the Record view: a standby's asks the leader's HTTP server, which it cannot reach here.)
  for (const view of ['canvas', 'list', 'mixer']) {
    await atStandby.click(`.tab[data-view="${view}"]`);
    await shows(() => isShown(atStandby, '#replicaRefused'), true, `${view} says so`);
  }

  const atLeader = await s.openDashboard(leader);
  await eventually(async () => {
    assert.equal(await isShown(atLeader, '#replicaRefused'), true);
    assert.match(await textOf(atLeader, '#replicaRefused'),
      /^⚠ Standby hub ffffffff \(127\.0\.0\.1:\d+\) cannot take this hub's configuration: it could not fetch it\. Edits made here are not on it/);
  }, { timeout: 30000 });
  await atLeader.click('.tab[data-view="record"]');
  await shows(() => isShown(atLeader, '#replicaRefused'), true);
  await s.screenshot(atLeader, 'standby-behind-leader');

  // The configuration made small again: it travels in the sync, and both notices go.
  const res = await fetch(leader.origin + '/api/config', { method: 'PUT', body: JSON.stringify({ version: 1, routes: [], labels: {} }) });
  assert.equal(res.status, 200);
  await eventually(async () => {
    assert.equal(await isShown(atStandby, '#replicaRefused'), false);
    assert.equal(await isShown(atLeader, '#replicaRefused'), false);
  }, { timeout: 30000 });
  assert.equal((await standby.status()).hub.ha.replica_refused, undefined);
  s.checkFaults();
});

browserTest('a hub that cannot save its configuration is shown on the other hub\'s page too', async (s) => {
  const { leader, standby } = await s.startLeaderAndStandby();
  const atLeader = await s.openDashboard(leader);
  const atStandby = await s.openDashboard(standby);
  const label = (uuid, name) => fetch(leader.origin + '/api/label', { method: 'POST', body: JSON.stringify({ uuid, name }) });

  // The standby's folder takes nothing: it holds the leader's next edit in its memory only.
  const letStandbySave = await standby.forbidSaving();
  assert.equal((await label('5a5a5a5a-0000-4000-8000-0000000000b1', 'Stage left')).status, 200);
  await eventually(async () => assert.ok((await standby.status()).hub.save_failed), { timeout: 30000 });
  await shownOnEveryView(atLeader, '#otherHubUnsaved',
    /^⚠ Standby hub ffffffff \(127\.0\.0\.1:\d+\) cannot save its configuration since .*: it takes this hub's edits and holds them in its memory only; should it restart while this hub is down, it leads without them/);
  const listed = (await leader.status()).hub.ha.hubs.find(h => h.uuid === standby.uuid);
  assert.ok(listed.save_failed_since > 0, JSON.stringify(listed));
  await s.screenshot(atLeader, 'standby-cannot-save-leader');
  letStandbySave();
  await eventually(async () => assert.equal(await isShown(atLeader, '#otherHubUnsaved'), false), { timeout: 30000 });

  // The leader's folder takes nothing: it refuses every change, which the standby's page says.
  const letLeaderSave = await leader.forbidSaving();
  assert.equal((await label('5a5a5a5a-0000-4000-8000-0000000000b2', 'Stage right')).status, 500);
  await shownOnEveryView(atStandby, '#otherHubUnsaved',
    /^⚠ The leader, hub 00000000 \(127\.0\.0\.1:\d+\), cannot save its configuration since .*: it refuses every change to its configuration until it can/);
  await s.screenshot(atStandby, 'leader-cannot-save-standby');
  letLeaderSave();
  await eventually(async () => assert.equal(await isShown(atStandby, '#otherHubUnsaved'), false), { timeout: 30000 });
  s.checkFaults();
});
