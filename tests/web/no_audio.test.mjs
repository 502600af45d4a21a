// A receiver that gets no audio from the sender it subscribes to (a firewall drops it, the sender
// sends nothing) says so in its status; the dashboard shows it on Simple Connections and in the
// Full List, and stops showing it once audio arrives.
import { browserTest, assert, eventually, card } from './harness.mjs';

const STAGE = '5e4de700-0000-4000-8000-000000000001';
const ROOM = '2ece1e00-0000-4000-8000-000000000002';

browserTest('a receiver whose audio does not arrive says from which sender', async (s) => {
  const hub = await s.startHub({ config: { version: 1, routes: [{ receiver_uuid: ROOM, primary_sender_uuid: STAGE }] } });
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: STAGE, name: 'Stage Left', hostname: 'stagebox', port: 4464 });
  await nodes.add({ role: 'receiver', uuid: ROOM, name: 'Control Room', hostname: 'mixbox', peer_ip: '127.0.0.1', peer_port: 4464 });
  const page = await s.openDashboard(hub);
  const node = `#graphReceivers .gnode.receiver[data-uuid="${ROOM}"]`;
  const wire = `#graphWires path.gwire[data-sender="${STAGE}"][data-receiver="${ROOM}"]`;
  const shown = () => page.evaluate(({ node, wire }) => ({
    dot: document.querySelector(node + ' .dot').className,
    title: document.querySelector(node + ' .dot').title,
    note: (document.querySelector(node + ' .gnoaudio') || {}).textContent || '',
    wire: (document.querySelector(wire) || { getAttribute: () => '(none)' }).getAttribute('class'),
  }), { node, wire });
  const meta = () => page.$eval(`${card(ROOM)} .card-meta`, e => e.textContent);

  const PLAYING = '48000 Hz / 2ch — streaming · listening to Stage Left';
  const states = [
    { state: 2, dot: 'dot green', title: 'streaming', note: '', wire: 'gwire', meta: PLAYING },
    { state: 1, dot: 'dot yellow', title: 'connecting: no audio arriving from 127.0.0.1:4464',
      note: '⚠ no audio arriving from Stage Left', wire: 'gwire dead',
      meta: '48000 Hz / 2ch — connecting · no audio arriving from Stage Left' },
    { state: 2, dot: 'dot green', title: 'streaming', note: '', wire: 'gwire', meta: PLAYING },
  ];
  for (const want of states) {
    await nodes.set(ROOM, { state: want.state });
    await page.click('.tab[data-view="graph"]');
    await eventually(async () => assert.deepEqual(await shown(), { dot: want.dot, title: want.title, note: want.note, wire: want.wire }));
    if (want.state === 1) await s.screenshot(page, 'no-audio-simple-connections');
    await page.click('.tab[data-view="list"]');
    await eventually(async () => assert.equal(await meta(), want.meta));
    if (want.state === 1) await s.screenshot(page, 'no-audio-full-list');
  }
  const status = await hub.status();
  assert.equal(status.receivers[0].state, 'streaming');
  assert.equal(status.receivers[0].no_audio_from, undefined);
});
