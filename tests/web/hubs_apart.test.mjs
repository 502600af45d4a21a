// Two hubs, the leader's page and the standby's open. Every datagram to the standby's UDP port is
// dropped (a firewall rule; one-way loss): the standby hears nothing, takes the leader for failed
// and leads, and each page says what its hub no longer hears. A label is posted on the standby and
// answered 200. Once the loss ends the standby stands by, and what it held is kept aside: every
// view of both pages names that copy (which hub, when, the label the leader lacks), and the
// leader's page imports it from the notice, after which neither page shows it. And a leader whose
// standby falls silent says so on every view until it hears it again.
import {
  browserTest, assert, eventually, isShown, NFT, shownOnEveryView, standsByWithACopyHolding, textOf, shows, whileDatagramsDropped,
} from './harness.mjs';

const LABELLED = '5a5a5a5a-0000-4000-8000-0000000000c1';

browserTest('an edit on a hub that heard nothing is kept aside, named on both pages and imported from there', async (s, t) => {
  if (!NFT) return t.skip('no nft here to drop datagrams with');
  const { leader, standby } = await s.startLeaderAndStandby();
  const atLeader = await s.openDashboard(leader);
  const atStandby = await s.openDashboard(standby);

  await whileDatagramsDropped(standby.udpPort, async () => {
    await eventually(async () => assert.equal((await standby.status()).hub.ha.role, 'leader'), { timeout: 30000 });
    // Each page says what its hub no longer hears, and what that makes of an edit.
    await shownOnEveryView(atStandby, '#hubsApart',
      /^⚠ This hub leads since .* only because it no longer hears hub 00000000 \(127\.0\.0\.1:\d+\), which led until then\. Should that hub still lead, what is edited here may be set aside/);
    await shownOnEveryView(atLeader, '#hubsApart',
      /^⚠ Hub ffffffff \(127\.0\.0\.1:\d+\) claims the lead since .* without hearing this hub, which leads: what is edited there is set aside once it hears this hub again\./);
    await s.screenshot(atStandby, 'hubs-apart-standby');
    await s.screenshot(atLeader, 'hubs-apart-leader');

    const made = await fetch(standby.origin + '/api/label', { method: 'POST', body: JSON.stringify({ uuid: LABELLED, name: 'Made apart' }) });
    assert.equal(made.status, 200);
  });

  // The standby stands by, and both pages name the copy it kept aside, on every view.
  await standsByWithACopyHolding(standby, { labels: 1 });
  assert.equal((await leader.status()).hub.ha.role, 'leader');
  await shownOnEveryView(atStandby, '#setAside',
    /^⚠ This hub set its configuration aside at .* as it gave way to hub 00000000: the copy .*kestrune_hub\.json\.gave-way-\d+ holds 1 label that the leader lacks\./);
  await shownOnEveryView(atLeader, '#setAside',
    /^⚠ Hub ffffffff \(127\.0\.0\.1:\d+\) set its configuration aside at .* as it gave way: the copy holds 1 label that this hub lacks\./);
  await eventually(async () => assert.equal(await isShown(atLeader, '#hubsApart'), false));
  await shows(() => isShown(atStandby, '#hubsApart'), false);
  await s.screenshot(atLeader, 'set-aside-leader');
  await s.screenshot(atStandby, 'set-aside-standby');

  // Imported from the notice on the leader's page: the leader holds the label, and no page shows the copy.
  s.expectDialog(/^Replace the leader's config with the one hub ffffffff set aside at .*\? It holds 1 label that the leader lacks/);
  await atLeader.click('#setAside button[data-act="import"]');
  await eventually(async () => {
    const config = await (await fetch(leader.origin + '/api/config')).json();
    assert.equal(config.labels && config.labels[LABELLED], 'Made apart');
  }, { timeout: 30000 });
  await eventually(async () => {
    assert.equal(await isShown(atLeader, '#setAside'), false);
    assert.equal(await isShown(atStandby, '#setAside'), false);
  }, { timeout: 30000 });
  assert.equal((await standby.status()).hub.ha.gave_way, undefined);
  s.checkFaults();
});

// A leader whose standby falls silent (here it hangs) says so on every view, naming it and since
// when, until it hears it again; a standby that stops says so as it goes, and is not shown.
browserTest('a leader says on every view which standby it no longer hears, until it does again', async (s) => {
  const { leader, standby } = await s.startLeaderAndStandby();
  const atLeader = await s.openDashboard(leader);
  const goOn = standby.freeze();
  await shownOnEveryView(atLeader, '#hubsApart',
    /^⚠ Hub ffffffff \(127\.0\.0\.1:\d+\) is not heard since .*\. Should it lead on its own meanwhile, what is edited on one of the two hubs is set aside when they hear each other again\.$/);
  await shows(() => textOf(atLeader, '#haBadge'), /^LEADER \(1 not heard\)$/);
  await s.screenshot(atLeader, 'standby-not-heard-leader');
  goOn();
  await eventually(async () => {
    assert.equal(await isShown(atLeader, '#hubsApart'), false);
    assert.equal(await textOf(atLeader, '#haBadge'), 'LEADER (+1 standby)');
  }, { timeout: 30000 });

  await standby.stop();
  await eventually(async () => assert.deepEqual((await leader.status()).hub.ha.hubs, []), { timeout: 30000 });
  await eventually(async () => assert.equal(await isShown(atLeader, '#haBadge'), false), { timeout: 30000 });
  assert.equal(await isShown(atLeader, '#hubsApart'), false);
  s.checkFaults();
});
