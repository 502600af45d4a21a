// A double press is two presses made close together, however late the page handles them: on a
// loaded machine the page's main thread can be held up between an operator's two presses for
// longer than the double-press time, and the presses must not then count as two single ones.
// Each gesture is made with its events' own times 100 ms apart while the page is held busy for
// 800 ms after the first release, and must do what a double press does (judged by the hub).
import { browserTest, assert, doublePress, eventually } from './harness.mjs';

const DESK = '6d0b1e00-0000-4000-8000-0000000000a1';
const ROOM = '6d0b1e00-0000-4000-8000-0000000000b1';
const BUSY_MS = 800;

async function config(hub) {
  return (await fetch(hub.origin + '/api/config')).json();
}

// The gain the hub keeps for `uuid` (undefined while it keeps none).
async function keptGain(hub, uuid) {
  const levels = (await config(hub)).node_levels || {};
  return levels[uuid] && levels[uuid].gain;
}

const cvCard = uuid => `#cvCards .cv-card[data-uuid="${uuid}"]`;

const CASES = [
  { what: 'Receiver Mixer: a double press on the output fader\'s handle sets unity gain', view: 'mixer',
    target: `#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-fader .mx-handle`,
    async done(hub) { assert.equal(await keptGain(hub, ROOM), 1); } },
  { what: 'Node Router: a double press on a sender\'s gain knob sets unity gain', view: 'canvas',
    target: `${cvCard(DESK)} .cv-knob`,
    async done(hub) { assert.equal(await keptGain(hub, DESK), 1); } },
  { what: 'Node Router: a double press on a card asks for its new name', view: 'canvas',
    target: `${cvCard(ROOM)} .cv-label`, prompt: 'Stage Left',
    async done(hub) { assert.equal(((await config(hub)).labels || {})[ROOM], 'Stage Left'); } },
];

for (const c of CASES) {
  browserTest(`${c.what}, the page busy between the presses`, async (s) => {
    const hub = await s.startHub();
    const nodes = await s.startNodes(hub);
    await nodes.add({ role: 'sender', uuid: DESK, name: 'Desk Mic', hostname: 'deskbox', levels: [0.6, 0.4], gain: 0.5 });
    await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', levels: [0.4, 0.4], gain: 0.5,
      sources: [{ uuid: DESK, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }] });
    const page = await s.openDashboard(hub);
    await page.click(`.tab[data-view="${c.view}"]`);
    // Measured once the page shows the gain the node reports (a redraw moves a handle).
    const box = await eventually(async () => {
      if (c.view === 'mixer') assert.equal(await page.textContent(`#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-gain`), '-6.0 dB');
      else assert.match(await page.getAttribute(`${cvCard(DESK)} .cv-knob`, 'title'), /^Master gain -6\.0 dB/);
      const b = await page.locator(c.target).boundingBox();
      assert.ok(b, `${c.target} is not on the page`);
      return b;
    });
    if (c.prompt) s.expectDialog(/^Rename node/, { promptText: c.prompt });
    await doublePress(page, box.x + box.width / 2, box.y + box.height / 2, { busyMs: BUSY_MS });
    await eventually(() => c.done(hub));
  });
}
