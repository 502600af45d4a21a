// Two hubs, the leader's page and the standby's open. Every datagram to the standby's UDP port is
// dropped: the standby takes the leader for failed and leads, and its page says since when it
// leads: when it began to, not when it last heard the leader. On the standby a label is moved and
// another made; later the leader moves that label again. Once the loss ends the standby stands by
// and its copy is named as holding the one label the leader lacks. Imported from the notice on the
// leader's page, the leader says which entry it edited later: the operator keeps the leader's, and
// the other label comes in. Pictures at 1280 and 480 pixels.
import {
  browserTest, assert, eventually, isShown, NFT, shownOnEveryView, shows, standsByWithACopyHolding, textOf, whileDatagramsDropped,
} from './harness.mjs';

const MOVED = '5a5a5a5a-0000-4000-8000-0000000000d1';
const MADE = '5a5a5a5a-0000-4000-8000-0000000000d2';

async function label(hub, uuid, name) {
  const res = await fetch(hub.origin + '/api/label', { method: 'POST', body: JSON.stringify({ uuid, name }) });
  assert.equal(res.status, 200, await res.text());
}

async function labels(hub) {
  return (await (await fetch(hub.origin + '/api/config')).json()).labels || {};
}

browserTest('a copy set aside holds only what was edited there later, and its import keeps what the leader edited later', async (s, t) => {
  if (!NFT) return t.skip('no nft here to drop datagrams with');
  const { leader, standby } = await s.startLeaderAndStandby();
  await label(leader, MOVED, 'Before the loss');
  await eventually(async () => assert.equal((await labels(standby))[MOVED], 'Before the loss'));
  const atLeader = await s.openDashboard(leader);
  const atStandby = await s.openDashboard(standby);

  await whileDatagramsDropped(standby.udpPort, async () => {
    await eventually(async () => assert.equal((await standby.status()).hub.ha.role, 'leader'), { timeout: 30000 });
    // It leads since it began to, which is not when it last heard the leader.
    const ha = (await standby.status()).hub.ha;
    assert.ok(ha.leads_since >= ha.leader_silent.last_heard + 4, JSON.stringify(ha));
    assert.equal(ha.leader_silent.since, ha.leads_since);
    const began = await atStandby.evaluate(at => clockAt(at), ha.leads_since);
    const heard = await atStandby.evaluate(at => clockAt(at), ha.leader_silent.last_heard);
    assert.notEqual(began, heard);
    await shownOnEveryView(atStandby, '#hubsApart', new RegExp('^⚠ This hub leads since ' + began + ' only because'));
    await s.screenshot(atStandby, 'copy-import-leads-since-1280');
    await atStandby.setViewportSize({ width: 480, height: 860 });
    await shows(() => textOf(atStandby, '#hubsApart'), new RegExp('leads since ' + began));
    await s.screenshot(atStandby, 'copy-import-leads-since-480');
    await atStandby.setViewportSize({ width: 1280, height: 860 });

    await label(standby, MOVED, 'Moved on the standby');
    await label(standby, MADE, 'Made on the standby');
    await label(leader, MOVED, 'Moved on the leader, later');
  });

  // The copy holds one label the leader lacks: the one it moved too it moved again, later.
  await standsByWithACopyHolding(standby, { labels: 1 });
  await shownOnEveryView(atLeader, '#setAside',
    /^⚠ Hub ffffffff \(127\.0\.0\.1:\d+\) set its configuration aside at .* as it gave way: the copy holds 1 label that this hub lacks\./);

  // Imported from the leader's page: the leader names the label it moved later (answering 409,
  // which the browser logs), and keeps it.
  s.allowConsoleErrors(/status of 409 \(Conflict\)/);
  s.expectDialog(/^Replace the leader's config with the one hub ffffffff set aside at .*\? It holds 1 label that the leader lacks/);
  await atLeader.click('#setAside button[data-act="import"]');
  const box = atLeader.locator('.modal-backdrop:has(.later-edits)');
  await shows(() => box.isVisible(), true, 'the leader names what it edited later', { timeout: 30000 });
  await shows(() => box.locator('.later-edits li').allTextContents(),
    ['the label "Moved on the leader, later" (the import has "Moved on the standby")']);
  await s.screenshot(atLeader, 'copy-import-later-edits-1280');
  await atLeader.setViewportSize({ width: 480, height: 860 });
  await s.screenshot(atLeader, 'copy-import-later-edits-480');
  for (const act of ['cancel', 'replace', 'keep']) await shows(() => box.locator(`button[data-act="${act}"]`).isVisible(), true, act);
  await box.locator('button[data-act="keep"]').click();
  await eventually(async () => {
    const held = await labels(leader);
    assert.equal(held[MOVED], 'Moved on the leader, later');
    assert.equal(held[MADE], 'Made on the standby');
  }, { timeout: 30000 });
  for (const page of [atLeader, atStandby]) await shows(() => isShown(page, '#setAside'), false, undefined, { timeout: 30000 });
  s.checkFaults();
});
