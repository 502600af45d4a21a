// The notices at the top of the page (the hub not answering, a hub that cannot save, changes
// waiting for the hub) and the bar of staged routes come and go while an operator's pointer is on
// a control: they must never move a control, or a click in flight lands on another one. In every
// view, on a wide and a narrow window, every control lies where it lay before a notice came, while
// it shows and once it has gone; a press aimed before the notice came lands on its control. Each
// view fits the window's width, names break between their words only, and the top bar says so
// when it holds notices it does not show whole.
import { addDeskAndReceivers, browserTest, assert, eventually } from './harness.mjs';

const DESK = '7a0c1e00-0000-4000-8000-0000000000a1';
const ROOM = '7a0c1e00-0000-4000-8000-0000000000b1';
const BOOTH = '7a0c1e00-0000-4000-8000-0000000000b2';
const VIEWS = ['graph', 'canvas', 'list', 'mixer', 'hwmixer', 'record'];
const NOTICES = ['#hubLost', '#saveFailed', '#waitingWrites'];
// What the browser reports of the requests that fail while the hub is stopped or cannot save.
const EXPECTED_ERRORS = [/ERR_|Failed to load resource|WebSocket/];

const CONFIG = {
  version: 1,
  routes: [{ receiver_uuid: ROOM, primary_sender_uuid: DESK, fallback_sender_uuids: [] }],
  layout: { [DESK]: { x: 0, y: 150 }, [ROOM]: { x: 600, y: 20 }, [BOOTH]: { x: 600, y: 300 } },
};

async function studio(s) {
  const hub = await s.startHub({ config: CONFIG });
  const nodes = await s.startNodes(hub);
  await addDeskAndReceivers(nodes, DESK, [[ROOM, 'Control Room'], [BOOTH, 'Booth']]);
  return hub;
}

async function openView(page, view) {
  await page.click(`.tab[data-view="${view}"]`);
  const drawn = {
    graph: `#graphArea .gnode[data-uuid="${BOOTH}"]`,
    canvas: `#cvCards .cv-card[data-uuid="${BOOTH}"]`,
    list: `#receivers .card[data-uuid="${BOOTH}"]`,
    mixer: `#mxStrips .mx-strip[data-uuid="${BOOTH}"]`,
    hwmixer: `#hwmStrips .mx-strip[data-uuid="${BOOTH}"]`,
    record: `#recList .rec-row[data-key="${BOOTH}"]`,
  }[view];
  await page.waitForSelector(drawn);
  if (view === 'canvas') await eventually(async () => assert.ok(await page.$eval('#cvNote', n => n.hidden)));
  // Once the nodes have named their recording folders: the rows say where their files go.
  if (view === 'record') {
    await eventually(async () => assert.ok((await page.$$eval('#recList .rec-where', l => l.map(w => w.textContent)))
      .every(text => text.startsWith('→ /'))));
  }
}

// Every control the page shows, each with where it lies in the window (whole pixels).
function controls(page) {
  return page.evaluate(() => [...document.querySelectorAll(
    'button, input, select, summary, .mx-fader, .mx-hfader, .mx-pan, .hwm-knob, .cv-knob, .cv-card, .gport')]
    .filter(e => e.getClientRects().length > 0)
    .map(e => {
      const b = e.getBoundingClientRect();
      const name = e.id ? '#' + e.id : e.tagName.toLowerCase() + '.' + [...e.classList].join('.');
      return `${name} "${(e.textContent || '').trim().slice(0, 20)}" at ${Math.round(b.left)},${Math.round(b.top)} ` +
        `${Math.round(b.width)}x${Math.round(b.height)}`;
    }));
}

// What of the page reaches past the window's right edge (the outermost such elements), and the
// names and addresses broken inside a word or cut without their whole text in a title.
const NAMES = '.gname, .gmeta, .gbox-title, .card-name, .card-addr, .cv-label, .cv-addr, .cv-machine, .mx-name, .mx-src-name, .hwm-device, .hwm-host, .rec-name';
function layoutFaults(page) {
  return page.evaluate(names => {
    const faults = [];
    const right = e => e.getBoundingClientRect().right;
    if (document.documentElement.scrollWidth > innerWidth) {
      const past = [...document.querySelectorAll('body *')].filter(e => !(e instanceof SVGElement) &&
        e.getClientRects().length > 0 && right(e) > innerWidth + 0.5 && !(right(e.parentElement) > innerWidth + 0.5));
      faults.push(`the page is ${document.documentElement.scrollWidth} px wide in a window of ${innerWidth}: ` +
        past.map(e => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} to ${Math.round(right(e))}`).join(', '));
    }
    for (const name of document.querySelectorAll(names)) {
      if (name.getClientRects().length === 0) continue;
      const walk = document.createTreeWalker(name, NodeFilter.SHOW_TEXT);
      for (let text = walk.nextNode(); text; text = walk.nextNode()) {
        for (const word of text.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(text, word.index);
          range.setEnd(text, word.index + word[0].length);
          const lines = new Set([...range.getClientRects()].map(r => Math.round(r.top)));
          if (lines.size > 1) faults.push(`.${name.className} "${name.textContent}" breaks "${word[0]}" over ${lines.size} lines`);
        }
      }
      if (name.scrollWidth > name.clientWidth + 1 && name.title !== name.textContent) {
        faults.push(`.${name.className} "${name.textContent}" is cut and has no title holding it whole`);
      }
    }
    return faults;
  }, NAMES);
}

// How many notices the top bar holds but does not show whole (as it lies: closed, or opened under
// the pointer), and the sign at its edge that says so ('' while none shows). A notice is a
// paragraph of a banner that holds several (copies set aside, hubs not heard), else the banner;
// it shows whole when all it holds, text and buttons, lies within the bar.
async function cutNotices(page) {
  return page.evaluate(() => {
    const room = document.getElementById('notices').getBoundingClientRect();
    const notices = [...document.querySelectorAll('#notices > *')].filter(n => n.getClientRects().length > 0)
      .flatMap(n => (n.querySelector(':scope > p') ? [...n.children] : [n]));
    const cut = notices.filter(n => {
      const range = document.createRange();
      range.selectNodeContents(n);
      const rects = [...range.getClientRects()].filter(r => r.width > 0 && r.height > 0);
      return rects.some(r => r.bottom > room.bottom + 0.5 || r.top < room.top - 0.5);
    }).length;
    const sign = document.getElementById('noticesMore');
    const shown = sign && sign.getClientRects().length > 0 && getComputedStyle(sign).visibility === 'visible';
    return { cut, sign: shown ? sign.textContent.trim() : '' };
  });
}

async function assertMoreSignTrue(page, when) {
  await eventually(async () => {
    const { cut, sign } = await cutNotices(page);
    if (cut === 0) assert.equal(sign, '', `${when}: no notice is cut, yet the top bar shows "${sign}"`);
    else assert.equal(sign, cut === 1 ? '1 notice cut ▾' : `${cut} notices cut ▾`, `${when}: ${cut} notice(s) cut`);
  });
}

async function noticesShown(page) {
  const shown = [];
  for (const notice of NOTICES) if (await page.isVisible(notice)) shown.push(notice);
  return shown;
}

for (const width of [1280, 480]) {
  browserTest(`at ${width} pixels wide, the notices at the top move no control in any view`, async (s) => {
    const hub = await studio(s);
    const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width, height: 860 }) });
    await page.evaluate(() => { document.querySelector('.tab[data-view="hwmixer"]').hidden = false; });
    await eventually(async () => assert.equal(await page.textContent('#counts'), '1 sender(s), 2 receiver(s)'));
    const before = {};
    for (const view of VIEWS) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      before[view] = await controls(page);
      await s.screenshot(page, `notices-${width}-${view}`);
      assert.deepEqual(await layoutFaults(page), [], `${view} at ${width} px`);
    }
    await assertMoreSignTrue(page, 'no notice');
    // The Receiver Mixer's Mute of the room, aimed at before any notice comes.
    await openView(page, 'mixer');
    const mute = `#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-mute`;
    const aim = await page.locator(mute).boundingBox();

    // A hub that cannot save, then stops answering, and a change left waiting for it (names as they are).
    const allow = s.allowConsoleErrors(...EXPECTED_ERRORS);
    const permit = await hub.forbidSaving();
    const refused = await fetch(hub.origin + '/api/label', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ uuid: BOOTH, name: 'Booth' }) });
    assert.equal(refused.status, 500);
    await eventually(async () => assert.ok(await page.isVisible('#saveFailed')));
    await page.mouse.move(1, 1);
    await assertMoreSignTrue(page, 'the hub cannot save');
    const thaw = hub.freeze();
    await eventually(async () => assert.ok(await page.isVisible('#hubLost')));
    await page.evaluate(uuid => { apiWrite('POST', '/api/label', { uuid, name: 'Booth' }); }, BOOTH);
    await eventually(async () => assert.deepEqual(await noticesShown(page), NOTICES));

    // The press aimed before lands on the Mute: it waits for the hub.
    await page.mouse.click(aim.x + aim.width / 2, aim.y + aim.height / 2);
    await eventually(async () => assert.ok(await page.$eval(mute, b => b.classList.contains('press-waiting')),
      'the press did not land on the Mute'));
    await page.mouse.click(aim.x + aim.width / 2, aim.y + aim.height / 2);
    await eventually(async () => assert.ok(!(await page.$eval(mute, b => b.classList.contains('press-waiting')))));

    for (const view of VIEWS) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      assert.deepEqual(await controls(page), before[view], `${view}: a control moved when the notices came`);
      await s.screenshot(page, `notices-${width}-${view}-shown`);
      assert.deepEqual(await layoutFaults(page), [], `${view} at ${width} px, the notices shown`);
    }
    await assertMoreSignTrue(page, 'three notices');

    // Notices that hold more than their room shows open over the page while the pointer is on them.
    const room = await page.locator('#notices').boundingBox();
    await page.mouse.move(room.x + room.width / 2, room.y + room.height / 2);
    await s.screenshot(page, `notices-${width}-opened`);
    await assertMoreSignTrue(page, 'the notices opened');

    // The notices go: nothing moves either.
    thaw();
    permit();
    await eventually(async () => assert.deepEqual(await noticesShown(page), []));
    for (const view of VIEWS) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      assert.deepEqual(await controls(page), before[view], `${view}: a control moved when the notices went`);
    }
    await assertMoreSignTrue(page, 'the notices gone');
    allow();
  });

  browserTest(`at ${width} pixels wide, the bar of staged routes moves no control as it comes and goes`, async (s) => {
    const hub = await studio(s);
    const page = await s.openDashboard(hub, { beforeLoad: p => p.setViewportSize({ width, height: 860 }) });
    const views = ['graph', 'canvas'];
    const before = {};
    for (const view of views) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      before[view] = await controls(page);
    }
    await openView(page, 'graph');
    await page.click(`#graphArea .gnode:not(.chan)[data-uuid="${ROOM}"] .gclear`);
    await eventually(async () => assert.ok(await page.isVisible('#view-graph .save-bar')));
    for (const view of views) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      assert.deepEqual(await controls(page), before[view], `${view}: a control moved when the save bar came`);
      await s.screenshot(page, `notices-${width}-${view}-staged`);
      assert.deepEqual(await layoutFaults(page), [], `${view} at ${width} px, the save bar shown`);
    }
    await page.click('#view-canvas .save-bar button[data-act="discard"]');
    await eventually(async () => assert.ok(await page.isHidden('#view-canvas .save-bar')));
    for (const view of views) {
      await openView(page, view);
      await page.mouse.move(1, 1);
      assert.deepEqual(await controls(page), before[view], `${view}: a control moved when the save bar went`);
    }
  });
}

// ---- What the bar holds in the states of a show ---------------------------------------------------
// States that take three hubs, a read-only folder and a split to reach, brought about by adding to
// what a real hub answers the page: its own save failure, and other hubs it has heard of.
const AT = Math.floor(Date.now() / 1000) - 60;
const copySetAside = (n, holds) => ({
  uuid: `cccccccc-0000-4000-8000-00000000000${n}`, address: `10.0.0.${n}:4465`, url: `http://10.0.0.${n}:4466`,
  heard: true, hears_this_hub: true, claims_lead: false, claim_discounted: false, gave_way: { at: AT, holds },
});
const HUB_NOT_HEARD = { uuid: 'dddddddd-0000-4000-8000-000000000009', address: '10.0.0.9:4465', heard: false,
  silent_since: AT, hears_this_hub: false, claims_lead: false, claim_discounted: false };
const LONG_SAVE_FAILURE = { since: AT, error: 'save failed: cannot write /srv/show/kestrune/config/kestrune_hub.json.tmp (Read-only file system)' };
const BAR_STATES = [
  { name: 'one copy set aside', hubs: [copySetAside(3, { labels: 1, routes: 2 })] },
  { name: 'one long notice', save_failed: LONG_SAVE_FAILURE },
  { name: 'a hub not heard and a copy set aside', hubs: [HUB_NOT_HEARD, copySetAside(3, { labels: 1 })] },
  { name: 'two copies in one banner and a hub that cannot save', save_failed: LONG_SAVE_FAILURE,
    hubs: [copySetAside(3, { labels: 1 }), copySetAside(4, { layout: 7 })] },
];

// The page's status answers with `state()` added.
function addToStatus(page, state) {
  return page.route(url => url.pathname === '/api/status', async route => {
    const response = await route.fetch();
    const json = await response.json();
    const { hubs = [], save_failed } = state() || {};
    json.hub.ha.hubs = [...json.hub.ha.hubs, ...hubs];
    if (save_failed) json.hub.save_failed = save_failed;
    await route.fulfill({ response, json });
  });
}

// Every button the bar holds that the operator can see: where it lies against the bar, whether a
// press at its middle reaches it, whether the sign at the bar's edge lies over it, and whether its
// notice is the first the bar holds.
function noticeButtons(page) {
  return page.evaluate(() => {
    const room = document.getElementById('notices').getBoundingClientRect();
    const sign = document.getElementById('noticesMore');
    const signBox = sign.getClientRects().length && getComputedStyle(sign).visibility === 'visible' ? sign.getBoundingClientRect() : null;
    const first = [...document.querySelectorAll('#notices > *')].find(n => n.getClientRects().length > 0);
    return [...document.querySelectorAll('#notices button')].filter(b => b.getClientRects().length > 0).map(b => {
      const r = b.getBoundingClientRect();
      const middle = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return {
        name: `${b.textContent} of ${b.closest('[data-hub]') ? b.closest('[data-hub]').dataset.hub : '?'}`,
        whole: r.top >= room.top - 0.5 && r.bottom <= room.bottom + 0.5 && r.left >= room.left - 0.5 && r.right <= room.right + 0.5,
        pressed: !!middle && (middle === b || b.contains(middle)),
        covered: !!signBox && r.left < signBox.right && signBox.left < r.right && r.top < signBox.bottom && signBox.top < r.bottom,
        inFirst: first.contains(b) && first.firstElementChild === b.closest('#notices > * > *'),
      };
    });
  });
}

for (const width of [1280, 480]) {
  browserTest(`at ${width} pixels wide, the top bar counts exactly the notices it cuts, and a copy's buttons can be pressed`, async (s) => {
    const hub = await s.startHub();
    let state = null;
    const page = await s.openDashboard(hub, {
      beforeLoad: async p => {
        await p.setViewportSize({ width, height: 860 });
        await addToStatus(p, () => state);
      },
    });
    await eventually(async () => assert.match(await page.textContent('#uptime'), /^uptime/));
    for (const [i, next] of BAR_STATES.entries()) {
      state = next;
      const copies = (next.hubs || []).filter(h => h.gave_way).length;
      await eventually(async () => {
        assert.equal(await page.$$eval('#setAside > p', l => l.length), copies);
        assert.equal(await page.isVisible('#saveFailed'), !!next.save_failed);
        assert.equal(await page.isVisible('#hubsApart'), (next.hubs || []).includes(HUB_NOT_HEARD));
      });
      await page.mouse.move(1, 1);
      await assertMoreSignTrue(page, next.name);
      await s.screenshot(page, `notices-bar-${width}-${i + 1}`);
      // The first notice's buttons lie whole in the closed bar, clear of the sign, and take a press.
      for (const b of (await noticeButtons(page)).filter(b => b.inFirst)) {
        assert.ok(b.whole && b.pressed && !b.covered, `${next.name}: ${b.name} in the closed bar: ${JSON.stringify(b)}`);
      }
      // Opened under the pointer, the bar shows every button whole, and each takes a press.
      const room = await page.locator('#notices').boundingBox();
      await page.mouse.move(room.x + 20, room.y + room.height / 2);
      await eventually(async () => {
        const buttons = await noticeButtons(page);
        assert.equal(buttons.length, 2 * copies);
        for (const b of buttons) assert.ok(b.whole && b.pressed && !b.covered, `${next.name}: ${b.name} in the opened bar: ${JSON.stringify(b)}`);
      });
      await s.screenshot(page, `notices-bar-${width}-${i + 1}-opened`);
      await page.mouse.move(1, 1);
    }
    s.checkFaults();
  });
}

// A mute and a save that fail together (the hub hangs under both): each failure is said, and both
// stay readable for as long as one alone does, neither replacing the other.
browserTest('a mute and a save that fail together both stay readable', async (s) => {
  const hub = await studio(s);
  const page = await s.openDashboard(hub);
  // When each message showed and stopped showing, on the page's own clock.
  await page.evaluate(() => {
    window.__toasts = {};
    const look = () => {
      const now = performance.now();
      const shown = new Set([...document.querySelectorAll('.toast')]
        .filter(t => !t.hidden && t.getClientRects().length > 0).map(t => t.textContent));
      for (const text of shown) if (!window.__toasts[text]) window.__toasts[text] = { from: now, to: null };
      for (const [text, seen] of Object.entries(window.__toasts)) if (seen.to === null && !shown.has(text)) seen.to = now;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await openView(page, 'graph');
  await page.click(`#graphArea .gnode:not(.chan)[data-uuid="${ROOM}"] .gclear`);
  await eventually(async () => assert.ok(await page.isVisible('#view-graph .save-bar')));
  s.allowConsoleErrors(...EXPECTED_ERRORS);
  const thaw = hub.freeze();
  await page.click('#view-graph .save-bar button[data-act="save"]');
  await openView(page, 'mixer');
  await page.click(`#mxStrips .mx-strip[data-uuid="${ROOM}"] .mx-mute`);
  await eventually(async () => {
    const shown = await page.$$eval('.toast', l => l.filter(t => !t.hidden).map(t => t.textContent));
    assert.ok(shown.some(t => t.startsWith('Mute failed: ')) && shown.some(t => t.startsWith('Save failed: ')), JSON.stringify(shown));
  }, { timeout: 60000 });
  await s.screenshot(page, 'notices-two-failures');
  const failures = await eventually(async () => {
    const toasts = await page.evaluate(() => window.__toasts);
    const find = start => Object.entries(toasts).find(([text]) => text.startsWith(start));
    const mute = find('Mute failed: '), save = find('Save failed: ');
    assert.ok(mute && save && mute[1].to !== null && save[1].to !== null, JSON.stringify(toasts));
    return { mute: mute[1], save: save[1] };
  }, { timeout: 60000 });
  thaw();
  for (const [what, seen] of Object.entries(failures)) {
    assert.ok(seen.to - seen.from >= 2000, `the ${what} failure showed ${Math.round(seen.to - seen.from)} ms`);
  }
  const together = Math.min(failures.mute.to, failures.save.to) - Math.max(failures.mute.from, failures.save.from);
  assert.ok(together >= 1000, `the two failures showed together ${Math.round(together)} ms`);
  s.checkFaults();
});
