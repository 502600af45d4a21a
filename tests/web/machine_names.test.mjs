// Two machines that carry one host name are two machines on the dashboard: where nodes at
// different addresses report the same name, each machine is named with its address (the Full
// List's groups, Simple Connections' boxes, the Node Router's cards); a name only one address
// reports stays as it is. The folder picker offers each of the two, and browses the one chosen.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { browserTest, assert, eventually, shows } from './harness.mjs';

const LEFT = '5e4de700-0000-4000-8000-0000000000a1';
const RIGHT = '5e4de700-0000-4000-8000-0000000000a2';
const BOOTH = '5e4de700-0000-4000-8000-0000000000a3';
const ROOM = '2ece1e00-0000-4000-8000-0000000000b1';
const FIRST = '10.77.61.2', SECOND = '10.77.61.3';

// Addresses of two more machines, on this namespace's loopback interface: a node that reports
// from one of them is not on the hub's loopback, so the hub shows its address as it is.
if (!process.env.KS_IN_NETNS) {
  console.log('skipped: run inside tests/netns_run.sh (it adds addresses to the loopback interface)');
  process.exit(77);
}
for (const address of [FIRST, SECOND]) execFileSync('ip', ['addr', 'add', address + '/32', 'dev', 'lo']);

browserTest('two machines of one host name are told apart by their addresses', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  const roots = {};
  for (const name of ['left', 'right', 'booth', 'room']) {
    fs.mkdirSync(path.join(s.dir, name));
    roots[name] = fs.realpathSync(path.join(s.dir, name));
  }
  await nodes.add({ role: 'sender', uuid: LEFT, name: 'studio / Mic', hostname: 'studio', address: FIRST,
    record_roots: [roots.left] });
  await nodes.add({ role: 'sender', uuid: RIGHT, name: 'studio / Line', hostname: 'studio', address: SECOND,
    record_roots: [roots.right] });
  await nodes.add({ role: 'sender', uuid: BOOTH, name: 'booth / Mic', hostname: 'booth', address: FIRST,
    record_roots: [roots.booth] });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'studio / Speakers', hostname: 'studio', address: SECOND,
    record_roots: [roots.room] });
  const page = await s.openDashboard(hub);

  await page.click('.tab[data-view="list"]');
  const groups = id => page.$$eval(`#${id} > details.machine`, gs => gs.map(g => [
    g.querySelector('summary').textContent, [...g.querySelectorAll('.card-name')].map(n => n.textContent)]));
  await eventually(async () => assert.deepEqual((await groups('senders')).sort(), [
    ['booth (1)', ['booth / Mic']],
    ['studio (10.77.61.2) (1)', ['studio / Mic']],
    ['studio (10.77.61.3) (1)', ['studio / Line']],
  ]));
  assert.deepEqual(await groups('receivers'), [['studio (10.77.61.3) (1)', ['studio / Speakers']]]);
  await s.screenshot(page, 'machine-names-full-list');

  await page.click('.tab[data-view="graph"]');
  const boxes = id => page.$$eval(`#${id} .gbox`, bs => bs.map(b => [
    b.querySelector('.gbox-title').textContent, [...b.querySelectorAll('.gname')].map(n => n.textContent)]));
  await eventually(async () => assert.deepEqual((await boxes('graphSenders')).sort(), [
    ['booth', ['Mic']],
    ['studio (10.77.61.2)', ['Mic']],
    ['studio (10.77.61.3)', ['Line']],
  ]));
  assert.deepEqual(await boxes('graphReceivers'), [['studio (10.77.61.3)', ['Speakers']]]);
  await s.screenshot(page, 'machine-names-simple-connections');

  await page.click('.tab[data-view="canvas"]');
  const machineLines = () => page.$$eval('#cvCards .cv-card', cs => cs.map(c => [
    c.querySelector('.cv-machine').textContent, c.querySelector('.cv-label').textContent]).sort());
  await eventually(async () => assert.deepEqual(await machineLines(), [
    ['booth', 'Mic'],
    ['studio (10.77.61.2)', 'Mic'],
    ['studio (10.77.61.3)', 'Line'],
    ['studio (10.77.61.3)', 'Speakers'],
  ]));
  await s.screenshot(page, 'machine-names-node-router');

  await page.click('.tab[data-view="record"]');
  await page.click('#recBrowse');
  const picker = page.locator('#recPicker');
  const machines = picker.locator('.rec-picker-machine option');
  await eventually(async () => assert.deepEqual((await machines.allTextContents()).sort(),
    ['booth', 'studio (10.77.61.2)', 'studio (10.77.61.3)']));
  const entries = () => picker.locator('.rec-picker-entry').allTextContents();
  for (const [machine, root] of [['studio (10.77.61.2)', roots.left], ['studio (10.77.61.3)', roots.right]]) {
    await picker.locator('.rec-picker-machine').selectOption({ label: machine });
    await eventually(async () => assert.deepEqual(await entries(), ['📁 ' + root]));
    await shows(() => picker.locator('.rec-picker-path').textContent(), 'Recording folders of ' + machine);
  }
  await s.screenshot(page, 'machine-names-folder-picker');
});
