// Every view draws the routes and effect chains its hub holds; where a node the hub hears plays
// something else, every view says so: a receiver that does not take the leader's pushes (it still
// plays other routes and chains once the leader has sent them again), and one that follows
// another hub's pushes. A standby's page says nothing of a node that follows its leader. Once the
// node plays what the leader holds, the notice goes.
import { browserTest, assert, eventually, isShown, routeWirePoint, shownOnEveryView, shows } from './harness.mjs';

const DESK = 'a991ed00-0000-4000-8000-0000000000c1';
const ROOM = 'a991ed00-0000-4000-8000-0000000000d1';
const CHAIN = [{ node_id: 'g1', type: 'gain', gain_db: 3.5 }];

async function atBothWidths(s, page, name) {
  for (const width of [1280, 480]) {
    await page.setViewportSize({ width, height: 860 });
    await page.click('.tab[data-view="canvas"]');
    await eventually(async () => assert.ok(await page.$eval('#cvNote', n => n.hidden)));
    await s.screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 860 });
}

browserTest('every view says where a node plays other routes or chains than its hub holds, or follows another hub', async (s) => {
  const { leader, standby } = await s.startLeaderAndStandby();
  const config = await (await fetch(leader.origin + '/api/config')).json();
  config.routes = [{ receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [], effect_chains: { [DESK]: CHAIN } }];
  assert.equal((await fetch(leader.origin + '/api/config', { method: 'PUT', body: JSON.stringify(config) })).status, 200);

  // The room as each hub hears it: the leader's copy takes no pushes for now; the standby hears
  // it follow the leader.
  const heardByLeader = await s.startNodes(leader), heardByStandby = await s.startNodes(standby);
  for (const [nodes, applies] of [[heardByLeader, { takes_pushes: false, follows: leader.uuid }],
    [heardByStandby, { takes_pushes: false, follows: leader.uuid }]]) {
    await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskbox', levels: [0.5, 0.4] });
    await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4], applies });
  }
  const atLeader = await s.openDashboard(leader), atStandby = await s.openDashboard(standby);

  // The leader sends its routes and chains again and the room still plays others.
  await eventually(async () => assert.deepEqual((await leader.status()).receivers.find(r => r.uuid === ROOM).applies,
    { differs: ['routes', 'effect chains'] }));
  await shownOnEveryView(atLeader, '#appliesDiffer',
    /^⚠ Control Room does not yet play this hub's routes and effect chains; this hub sends them again\. This page shows what this hub holds\.$/);
  // The views still draw what the leader holds: the route, and its chain on the Node Router.
  await atLeader.click('.tab[data-view="list"]');
  await eventually(async () => assert.match(await atLeader.$eval(`#receivers .card[data-uuid="${ROOM}"]`, c => c.textContent), /Desk Mic/));
  await atLeader.click('.tab[data-view="canvas"]');
  await routeWirePoint(atLeader, ROOM);
  await eventually(async () => assert.equal(await atLeader.$$eval('#cvFxCards .fx-node[data-node="g1"]', l => l.length), 1));
  await atBothWidths(s, atLeader, 'applies-differ-routes');
  assert.equal(await isShown(atStandby, '#appliesDiffer'), false, 'a standby\'s node follows its leader');

  // The room comes to follow the standby's pushes (as during a split): the leader's page names that hub.
  await heardByLeader.set(ROOM, { applies: { takes_pushes: false, follows: standby.uuid } });
  await shownOnEveryView(atLeader, '#appliesDiffer', new RegExp('^⚠ Control Room follows the pushes of Hub ' +
    standby.uuid.slice(0, 8) + ' \\(127\\.0\\.0\\.1:' + standby.udpPort + '\\), not this hub\'s: what it plays may ' +
    'differ from what this page shows\\.$'));
  await atBothWidths(s, atLeader, 'applies-differ-follows');

  // It takes the leader's pushes again: once it plays what the leader holds, nothing is said.
  await heardByLeader.set(ROOM, { applies: { takes_pushes: true, follows: leader.uuid } });
  await eventually(async () => assert.deepEqual((await leader.status()).receivers.find(r => r.uuid === ROOM).applies, { differs: [] }));
  await shows(() => isShown(atLeader, '#appliesDiffer'), false, 'the notice goes once the room agrees');
  assert.equal(await isShown(atStandby, '#appliesDiffer'), false);
  s.checkFaults();
});
