// A hub that cannot write its configuration file (here: a folder stands where its temporary file
// must go, which not even root can replace): an edit made on the page is refused and the page says
// so, every view says since when the hub cannot save, and once the file can be written again the
// notice goes by itself and edits are taken.
import fs from 'node:fs';
import path from 'node:path';
import { browserTest, assert, doublePressOn, eventually, recordToasts, shownOnEveryView } from './harness.mjs';

const DESK = '5a7ed000-0000-4000-8000-0000000000d1';
const ROOM = '5a7ed000-0000-4000-8000-0000000000d2';

const text = (page, selector) => page.$eval(selector, e => e.textContent);
const shown = (page, selector) => page.$$eval(selector, l => l.length > 0 && !l[0].hidden && l[0].getBoundingClientRect().height > 0);

browserTest('a save the hub cannot make is refused on the page, and every view says so until it can', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', levels: [0.5, 0.5] });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', levels: [0.4, 0.4] });
  const page = await s.openDashboard(hub);
  await page.click('.tab[data-view="canvas"]');
  const card = `#cvCards .cv-card[data-uuid="${ROOM}"]`;
  await eventually(async () => assert.equal(await text(page, `${card} .cv-label`), 'Control Room'));
  assert.equal(await shown(page, '#saveFailed'), false);

  const permit = await hub.forbidSaving();
  const forbid = s.allowConsoleErrors(/Failed to load resource: the server responded with a status of 500/);
  s.expectDialog(/^Rename node/, { promptText: 'FOH Left' });
  const toasts = await recordToasts(page);
  await doublePressOn(page, `${card} .cv-label`);
  await eventually(async () => assert.ok((await toasts()).some(t => t.text === 'Rename failed: failed to write config to disk'),
    JSON.stringify(await toasts())));
  await eventually(async () => {
    assert.equal(await shown(page, '#saveFailed'), true);
    assert.match(await text(page, '#saveFailed'), /^⚠ The hub cannot save its configuration since .*cannot remove stale .*kestrune_hub\.json\.tmp.*Changes are refused until it can/);
  });
  await s.screenshot(page, 'unsaved-config-canvas');
  for (const view of ['list', 'mixer', 'record']) {
    await page.click(`.tab[data-view="${view}"]`);
    assert.equal(await shown(page, '#saveFailed'), true, `${view} says so`);
  }
  await s.screenshot(page, 'unsaved-config-record');

  // The file can be written again: the hub writes it of itself, and the notice goes.
  permit();
  await eventually(async () => assert.equal(await shown(page, '#saveFailed'), false));
  forbid();
  await page.click('.tab[data-view="canvas"]');
  s.expectDialog(/^Rename node/, { promptText: 'FOH Left' });
  await doublePressOn(page, `${card} .cv-label`);
  await eventually(async () => assert.equal(await text(page, `${card} .cv-label`), 'FOH Left'));
  const file = JSON.parse(fs.readFileSync(path.join(hub.dir, 'kestrune_hub.json'), 'utf8'));
  assert.equal(file.labels[ROOM], 'FOH Left');
  s.checkFaults();
});

// Pictures of `page` at 1280 and at 480 pixels wide, the width it had kept.
async function atBothWidths(s, page, name) {
  const kept = page.viewportSize();
  for (const width of [1280, 480]) {
    await page.setViewportSize({ width, height: 860 });
    await s.screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize(kept);
}

// A leader and its standby, the room's receiver reporting to both, and a page open on each.
async function twoHubsAndTheirPages(s) {
  const { leader, standby } = await s.startLeaderAndStandby();
  for (const hub of [leader, standby]) {
    await (await s.startNodes(hub)).add({ role: 'receiver', uuid: ROOM, name: 'Control Room', levels: [0.4, 0.4] });
  }
  return { leader, standby, atStandby: await s.openDashboard(standby), atLeader: await s.openDashboard(leader) };
}

// A standby whose folder cannot be written: the edits made on its page go to its leader, which
// takes and keeps them. Its page says so, and that this hub keeps them in its memory only; not
// that every change is refused. The leader's page says what becomes of its edits on that standby.
browserTest('a standby that cannot save says its leader takes the edits, and the leader says what the standby keeps', async (s) => {
  const { leader, standby, atStandby, atLeader } = await twoHubsAndTheirPages(s);

  // The leader's next edit reaches the standby, which cannot write it.
  const permit = await standby.forbidSaving();
  const labelled = await fetch(leader.origin + '/api/label', { method: 'POST', body: JSON.stringify({ uuid: DESK, name: 'Desk' }) });
  assert.equal(labelled.status, 200);
  await shownOnEveryView(atStandby, '#saveFailed',
    /^⚠ This standby cannot save its configuration since .*\. Its leader, hub 00000000 \(127\.0\.0\.1:\d+\), takes the edits made on this page and keeps them on disk; this hub holds them in its memory only, and should it restart while its leader is down, it leads without them\. \(.*kestrune_hub\.json\.tmp.*\)$/);
  await shownOnEveryView(atLeader, '#otherHubUnsaved',
    /^⚠ Standby hub ffffffff \(127\.0\.0\.1:\d+\) cannot save its configuration since .*: it takes this hub's edits and holds them in its memory only; should it restart while this hub is down, it leads without them\. Its page says why\.$/);
  await atBothWidths(s, atStandby, 'unsaved-standby-own-page');
  await atBothWidths(s, atLeader, 'unsaved-standby-leader-page');

  // A rename made on the standby's page is taken by the leader, as its notice says.
  await atStandby.click('.tab[data-view="canvas"]');
  const card = `#cvCards .cv-card[data-uuid="${ROOM}"]`;
  await eventually(async () => assert.equal(await text(atStandby, `${card} .cv-label`), 'Control Room'));
  s.expectDialog(/^Rename node/, { promptText: 'FOH Left' });
  await doublePressOn(atStandby, `${card} .cv-label`);
  await eventually(async () => {
    const config = await (await fetch(leader.origin + '/api/config')).json();
    assert.equal(config.labels[ROOM], 'FOH Left');
  });
  await eventually(async () => assert.equal(await text(atStandby, `${card} .cv-label`), 'FOH Left'));
  assert.equal(await shown(atStandby, '#toast'), false, 'no failure was said');
  const file = JSON.parse(fs.readFileSync(path.join(leader.dir, 'kestrune_hub.json'), 'utf8'));
  assert.equal(file.labels[ROOM], 'FOH Left', 'on the leader\'s disk');

  // Once it can write again, neither page says so.
  permit();
  await eventually(async () => {
    assert.equal(await shown(atStandby, '#saveFailed'), false);
    assert.equal(await shown(atLeader, '#otherHubUnsaved'), false);
  }, { timeout: 30000 });
  s.checkFaults();
});

// A leader that cannot save refuses every change to its configuration; the standby's page names it
// as the leader, and what the standby's page sends there is refused, as both pages say.
browserTest('a leader that cannot save is named so on its standby\'s page, whose edits it refuses', async (s) => {
  const { leader, standby, atStandby, atLeader } = await twoHubsAndTheirPages(s);
  const permit = await leader.forbidSaving();
  s.allowConsoleErrors(/Failed to load resource: the server responded with a status of 500/);
  // Sent again while it is answered 503 (nothing done; a loaded machine's hub may answer so, as
  // the page's own writes are sent again), until the hub answers what it does with it.
  let refused;
  await eventually(async () => {
    refused = await fetch(leader.origin + '/api/label', { method: 'POST', body: JSON.stringify({ uuid: DESK, name: 'Desk' }) });
    assert.notEqual(refused.status, 503, 'answered 503, to be sent again');
  });
  assert.equal(refused.status, 500, await refused.text());
  await shownOnEveryView(atLeader, '#saveFailed',
    /^⚠ The hub cannot save its configuration since .*Changes are refused until it can, and none is made; device selections and recordings, which it does not keep, still reach the nodes; levels moved on a MIDI controller since then are not on disk\.$/);
  await shownOnEveryView(atStandby, '#otherHubUnsaved',
    /^⚠ The leader, hub 00000000 \(127\.0\.0\.1:\d+\), cannot save its configuration since .*: it refuses every change to its configuration until it can, and none is made\. Its page says why\.$/);
  await atBothWidths(s, atStandby, 'unsaved-leader-standby-page');

  await atStandby.click('.tab[data-view="canvas"]');
  const card = `#cvCards .cv-card[data-uuid="${ROOM}"]`;
  await eventually(async () => assert.equal(await text(atStandby, `${card} .cv-label`), 'Control Room'));
  s.expectDialog(/^Rename node/, { promptText: 'FOH Left' });
  await doublePressOn(atStandby, `${card} .cv-label`);
  await eventually(async () => assert.equal(await text(atStandby, '#toast'), 'Rename failed: failed to write config to disk'));
  await eventually(async () => assert.equal(await text(atStandby, `${card} .cv-label`), 'Control Room'));
  permit();
  await eventually(async () => assert.equal(await shown(atStandby, '#otherHubUnsaved'), false), { timeout: 30000 });
  s.checkFaults();
});
