// The dashboard outlives its hub: when the hub stops, the page keeps its last snapshot and retries
// the meter socket every 2 s; when the hub is back on the same address, meters move again.
import { browserTest, assert, eventually, barPercent, card } from './harness.mjs';

const STAGE = '5e4de700-0000-4000-8000-000000000001';

browserTest('the meter socket reconnects after the hub restarts', async (s) => {
  const hub = await s.startHub();
  const nodes = await s.startNodes(hub);
  await nodes.add({ role: 'sender', uuid: STAGE, name: 'Stage Left', levels: [0.3, 0.3] });
  const sockets = [];
  const page = await s.openDashboard(hub, {
    beforeLoad: p => p.on('websocket', ws => {
      const entry = { ws, frames: 0, closed: false };
      sockets.push(entry);
      ws.on('framereceived', () => { entry.frames++; });
      ws.on('close', () => { entry.closed = true; });
    }),
  });
  await page.click('.tab[data-view="list"]');
  const bar = `${card(STAGE)} .card-bars .lvl`;
  await eventually(async () => assert.equal(await barPercent(page, bar), 30));
  await eventually(() => assert.ok(sockets.length === 1 && sockets[0].frames > 0));

  // While the hub is away the browser reports each refused connection, and a request the stopping
  // hub had not yet read as reset; that is expected here.
  const forbid = s.allowConsoleErrors(/ERR_CONNECTION_REFUSED/, /ERR_CONNECTION_RESET/,
    /WebSocket connection to .*\/ws\/meters.* failed/);
  await hub.stop();
  await eventually(() => assert.ok(sockets[0].closed));
  // The page keeps what it last showed.
  assert.equal(await page.$$eval('#senders .card', c => c.length), 1);
  // At least one attempt fails while the hub is down.
  await eventually(() => assert.ok(sockets.length >= 2));

  await hub.start();
  await nodes.registerAll();
  await nodes.set(STAGE, { levels: [0.85, 0.6] });
  await eventually(async () => {
    assert.equal(await barPercent(page, bar), 85);
    assert.equal(await barPercent(page, `${bar} ~ .lvl`), 60);
  });
  // The bars above may come from a status poll; the socket is tried again every 2 s.
  const live = await eventually(() => {
    const open = sockets.filter(e => !e.closed);
    assert.equal(open.length, 1, 'one socket is open');
    assert.ok(open[0].frames > 0);
    return open;
  });
  forbid();
  s.checkFaults();

  // Once connected, no further errors: the next seconds are clean.
  const before = live[0].frames;
  await nodes.set(STAGE, { levels: [0.1, 0.1] });
  await eventually(async () => assert.equal(await barPercent(page, bar), 10));
  // The bar may have come from a poll before the next frame did.
  await eventually(() => assert.ok(live[0].frames > before));
  assert.equal(sockets.filter(e => !e.closed).length, 1);
});
