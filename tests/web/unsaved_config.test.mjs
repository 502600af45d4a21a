// A hub that cannot write its configuration file (here: a folder stands where its temporary file
// must go, which not even root can replace): an edit made on the page is refused and the page says
// so, every view says since when the hub cannot save, and once the file can be written again the
// notice goes by itself and edits are taken.
import fs from 'node:fs';
import path from 'node:path';
import { browserTest, assert, doublePressOn, eventually } from './harness.mjs';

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
  await doublePressOn(page, `${card} .cv-label`);
  await eventually(async () => {
    assert.equal(await shown(page, '#toast'), true);
    assert.equal(await text(page, '#toast'), 'Rename failed: failed to write config to disk');
  });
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
