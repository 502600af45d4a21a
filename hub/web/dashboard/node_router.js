// =============================================================================================
// Node Router: a pan-and-zoom canvas of cards at positions the hub keeps; wires are routes and
// channel taps. Each route edit is saved at once and shown optimistically until a poll has it.
// =============================================================================================

const CV = {
  NODE_W: 230, NODE_H: 64, PORT_R: 6,
  pan: { x: 40, y: 40 }, zoom: 1,
  pos: {}, shift: {}, labels: {}, posKey: null,
  selected: null, sel: new Set(), toolMode: 'select', spaceDown: false, drag: null,
};
const CV_CHAN = { r: 4, gap: 16, first: 120, bottom: 12 };
// The hub keeps positions within ±100000 units: at the smallest zoom Fit frames the whole range.
const CV_ZOOM_MIN = 0.001, CV_ZOOM_MAX = 5;
const STABLE_MAX_AGE_S = 60;
const STABLE_WINDOW_MS = 3000;
const CV_DOUBLE_PRESS_MS = 350;
const CV_GAIN_SEND_MS = 60;
const cvChanExpanded = new Set();
const cvCards = new Map();       // uuid -> {g, body, port, signature, role, height}
// Places this page gave the endpoints the stored layout does not place: kept on the page alone (a
// view that is only looked at writes nothing), so that a card stays where it first showed until
// the operator moves it, which stores its place.
const cvPagePlaces = {};
// A card's last press, timed by its event (a page held up between two presses still sees a double).
let cvLastPress = { uuid: null, time: -Infinity };
let cvFrame = 0;
const discovery = { stable: false, signature: null, since: 0 };

const cvSvg = document.getElementById('cvSvg');

function cvEndpoints(snap) {
  return [...(snap.senders || []).map(ep => ({ ep, role: 'sender' })), ...(snap.receivers || []).map(ep => ({ ep, role: 'receiver' }))];
}

// ---- Geometry (fixed numbers, never measured from the page) ---------------------------------
function cvChannelCount(ep, role) {
  return role === 'sender' ? inputChannels(ep).length : outputChannels(ep).length;
}

function cvHeaderHeight(ep, role) {
  let h = 8 + 13 + 18 + 15 + 18 + 15;
  if (cvChannelCount(ep, role) > 1) h += 17;
  if (role === 'sender' ? outputChannels(ep).length > 0 : (Array.isArray(ep.output_devices) && ep.output_devices.length > 0)) h += 14;
  return h + 10;
}

function cvChannelsShown(ep, role) { return cvChanExpanded.has(ep.uuid) && cvChannelCount(ep, role) > 1; }

function cvFirstChannelY(ep, role) { return Math.max(CV_CHAN.first, cvHeaderHeight(ep, role) + CV_CHAN.bottom); }

// The height a card has with its channels hidden: the layout the hub keeps is made of these.
function cvCollapsedHeight(ep, role) { return Math.max(CV.NODE_H, cvHeaderHeight(ep, role)); }

function cvBodyHeight(ep, role) {
  let h = cvCollapsedHeight(ep, role);
  if (cvChannelsShown(ep, role)) {
    const last = cvFirstChannelY(ep, role) + (cvChannelCount(ep, role) - 1) * (2 * CV_CHAN.r + CV_CHAN.gap);
    h = last + CV_CHAN.r + CV_CHAN.bottom;
  }
  return h;
}

// The row of a card's shown channel dot or output jack for `channel`; -1: the main port.
function cvChannelRow(ep, role, channel) {
  if (channel < 0 || !cvChannelsShown(ep, role)) return -1;
  return (role === 'sender' ? inputChannels(ep) : outputChannels(ep)).findIndex(c => Number(c.index) === channel);
}

// Where a wire ends on a card: a channel dot or output jack when shown, else the main port.
function cvAnchor(ep, role, channel) {
  const p = CV.pos[ep.uuid] || { x: 0, y: 0 };
  const row = cvChannelRow(ep, role, channel);
  if (row >= 0) {
    const y = cvFirstChannelY(ep, role) + row * (2 * CV_CHAN.r + CV_CHAN.gap);
    return { x: p.x + (role === 'sender' ? CV.NODE_W + 9 : -9), y: p.y + y };
  }
  return { x: p.x + (role === 'sender' ? CV.NODE_W : 0), y: p.y + CV.NODE_H / 2 };
}

// ---- Camera -----------------------------------------------------------------------------------
function cvApplyCamera() {
  document.getElementById('cvCamera').setAttribute('transform', 'translate(' + CV.pan.x + ',' + CV.pan.y + ') scale(' + CV.zoom + ')');
  document.getElementById('cvZoom').textContent = (CV.zoom < 0.01 ? (CV.zoom * 100).toFixed(1) : Math.round(CV.zoom * 100)) + '%';
}

function cvSaveCamera() {
  cvApplyCamera();
  if (CV.posKey) storeSet(CV.posKey, JSON.stringify({ pan: CV.pan, zoom: CV.zoom }));
}

function cvLoadCamera() {
  const saved = storeGetJson(CV.posKey, null);
  if (saved && saved.pan && Number.isFinite(saved.pan.x) && Number.isFinite(saved.pan.y)) CV.pan = { x: saved.pan.x, y: saved.pan.y };
  if (saved && Number.isFinite(saved.zoom)) CV.zoom = Math.min(CV_ZOOM_MAX, Math.max(CV_ZOOM_MIN, saved.zoom));
  cvApplyCamera();
}

function cvGraphPoint(clientX, clientY) {
  const r = cvSvg.getBoundingClientRect();
  return { x: (clientX - r.left - CV.pan.x) / CV.zoom, y: (clientY - r.top - CV.pan.y) / CV.zoom };
}

// Zooms by `factor` keeping the graph point under (sx, sy) (view pixels) in place.
function cvZoomAt(factor, sx, sy) {
  const zoom = Math.min(CV_ZOOM_MAX, Math.max(CV_ZOOM_MIN, CV.zoom * factor));
  const gx = (sx - CV.pan.x) / CV.zoom, gy = (sy - CV.pan.y) / CV.zoom;
  CV.zoom = zoom;
  CV.pan = { x: sx - gx * zoom, y: sy - gy * zoom };
  cvSaveCamera();
}

function cvFit() {
  const boxes = cvCardBoxes();
  if (!boxes.length) return;
  const minX = Math.min(...boxes.map(b => b.x)), minY = Math.min(...boxes.map(b => b.y));
  const maxX = Math.max(...boxes.map(b => b.x + b.w)), maxY = Math.max(...boxes.map(b => b.y + b.h));
  const view = cvSvg.getBoundingClientRect();
  const zoom = Math.max(CV_ZOOM_MIN, Math.min(2, (view.width - 80) / (maxX - minX), (view.height - 80) / (maxY - minY)));
  CV.zoom = zoom;
  CV.pan = { x: (view.width - (maxX - minX) * zoom) / 2 - minX * zoom, y: (view.height - (maxY - minY) * zoom) / 2 - minY * zoom };
  cvSaveCamera();
}

// ---- Positions --------------------------------------------------------------------------------
// Positions this page has sent, shown until the hub has taken them, so a poll that raced the post
// does not throw a moved card back.
const cvHeldPos = {};

function postLayout(uuid, p) {
  const held = cvHeldPos[uuid] = { x: p.x, y: p.y, hold: newHold() };
  holdUntilTaken(held.hold, apiWrite('POST', '/api/layout', { uuid, x: p.x, y: p.y })).then(result => {
    if (!result.ok) showToast('Position not kept: ' + result.error, true);
  });
}

function cvApplyHeldPositions(snap) {
  for (const [uuid, held] of Object.entries(cvHeldPos)) {
    if (holdEnded(held.hold, shownPoll)) delete cvHeldPos[uuid];
    else CV.pos[uuid] = { x: held.x, y: held.y };
  }
}

// Places endpoints without a position: senders at x 40, receivers at x 400, by machine.
function cvAutoLayout(snap, overwrite) {
  const placed = [];
  for (const [role, list, x] of [['sender', snap.senders || [], 40], ['receiver', snap.receivers || [], 400]]) {
    const sorted = list.slice().sort((a, b) => (machineKey(a) < machineKey(b) ? -1 : machineKey(a) > machineKey(b) ? 1 : 0));
    let y = 40, machine = null;
    for (const ep of sorted) {
      if (machine !== null && machineKey(ep) !== machine) y += 18;
      machine = machineKey(ep);
      if (overwrite || !CV.pos[ep.uuid]) {
        CV.pos[ep.uuid] = { x, y };
        placed.push(ep.uuid);
      }
      y += cvCollapsedHeight(ep, role) + 22;
    }
  }
  return placed;
}

function cvRebuildPositions(snap) {
  CV.pos = {};
  for (const [id, p] of Object.entries(snap.layout || {})) {
    if (p && typeof p.x === 'number' && typeof p.y === 'number') CV.pos[id] = { x: p.x, y: p.y };
  }
  cvApplyHeldPositions(snap);
  for (const [uuid, p] of Object.entries(cvPagePlaces)) if (!CV.pos[uuid]) CV.pos[uuid] = { x: p.x, y: p.y };
  for (const uuid of cvAutoLayout(snap, false)) cvPagePlaces[uuid] = { ...CV.pos[uuid] };
}

// A card whose channels are shown grows: the cards below it in its column move down by as much
// while it stays open (CV.shift, on screen only), so nothing is drawn over.
function cvMakeRoom(snap) {
  CV.shift = {};
  const cards = cvEndpoints(snap).filter(({ ep }) => CV.pos[ep.uuid]).map(({ ep, role }) => ({
    uuid: ep.uuid, x: CV.pos[ep.uuid].x, y: CV.pos[ep.uuid].y, extra: cvBodyHeight(ep, role) - cvCollapsedHeight(ep, role),
  }));
  for (const open of cards) {
    if (open.extra <= 0) continue;
    for (const c of cards) {
      if (c !== open && c.y > open.y && Math.abs(c.x - open.x) < CV.NODE_W) CV.shift[c.uuid] = (CV.shift[c.uuid] || 0) + open.extra;
    }
  }
  for (const [uuid, dy] of Object.entries(CV.shift)) CV.pos[uuid] = { x: CV.pos[uuid].x, y: CV.pos[uuid].y + dy };
}

// Where a card stands in the kept layout: its place on screen less the room made above it.
function cvStoredPos(uuid) {
  const p = CV.pos[uuid];
  return { x: p.x, y: p.y - (CV.shift[uuid] || 0) };
}

// ---- Free places -----------------------------------------------------------------------------------
const CV_GAP = 14;  // units kept clear around a card placed by the page

// Every card on the canvas as a box in graph units: endpoint cards, effect cards, record nodes.
function cvCardBoxes() {
  const boxes = [];
  if (!lastSnapshot) return boxes;
  for (const { ep, role } of cvEndpoints(lastSnapshot)) {
    const p = CV.pos[ep.uuid];
    if (p) boxes.push({ x: p.x, y: p.y, w: CV.NODE_W, h: cvBodyHeight(ep, role) });
  }
  for (const [id, card] of fxCards) {
    const p = CV.pos[id];
    if (p && card.size) boxes.push({ x: p.x, y: p.y, w: card.size.w, h: card.size.h });
  }
  for (const n of recNodesOf(lastSnapshot)) {
    const p = recPos[n.node_id] || { x: Number(n.pos_x) || 0, y: Number(n.pos_y) || 0 };
    boxes.push({ x: p.x, y: p.y, w: REC_NODE_W, h: REC_NODE_H });
  }
  return boxes;
}

// The graph-unit rectangle the canvas shows now.
function cvViewBox() {
  const r = cvSvg.getBoundingClientRect();
  return { x: -CV.pan.x / CV.zoom, y: -CV.pan.y / CV.zoom, w: r.width / CV.zoom, h: r.height / CV.zoom };
}

// The top of a card that holds its title and its buttons (the × among them).
const CV_CARD_HEAD = 36;

// Whether the view shows a card of `size` at (x, y) whole, or at least its head.
function cvShows(view, x, y, size, whole) {
  const h = whole ? size.h : Math.min(size.h, CV_CARD_HEAD);
  return x >= view.x && y >= view.y && x + size.w <= view.x + view.w && y + h <= view.y + view.h;
}

// The top-left corner nearest to `want` where a card of `size` keeps CV_GAP clear of every other
// card, preferring places the view shows whole, then places where it shows the card's head (a
// card taller than the view). The nearest free place has each coordinate at `want`, at a side of
// another card or at a side of the view, so only those are tried.
function cvFreePlace(want, size) {
  const boxes = cvCardBoxes(), view = cvViewBox();
  const head = Math.min(size.h, CV_CARD_HEAD);
  const xs = [want.x, view.x, view.x + view.w - size.w], ys = [want.y, view.y, view.y + view.h - size.h, view.y + view.h - head];
  for (const b of boxes) {
    xs.push(b.x + b.w + CV_GAP, b.x - size.w - CV_GAP);
    ys.push(b.y + b.h + CV_GAP, b.y - size.h - CV_GAP);
  }
  const free = (x, y) => boxes.every(b => x + size.w + CV_GAP <= b.x || b.x + b.w + CV_GAP <= x ||
    y + size.h + CV_GAP <= b.y || b.y + b.h + CV_GAP <= y);
  let best = null;
  for (const x of xs) {
    for (const y of ys) {
      if (!free(x, y)) continue;
      const rank = [cvShows(view, x, y, size, true) ? 0 : cvShows(view, x, y, size, false) ? 1 : 2, Math.hypot(x - want.x, y - want.y)];
      if (!best || rank[0] < best.rank[0] || (rank[0] === best.rank[0] && rank[1] < best.rank[1])) best = { x, y, rank };
    }
  }
  return best ? { x: Math.round(best.x), y: Math.round(best.y) } : { x: Math.round(want.x), y: Math.round(want.y) };
}

// A card the operator has just made lands in view: where no free place let the view show its head
// (a crowded view), the camera moves by as little as shows it, the whole card when it fits.
function cvBringIntoView(at, size) {
  const view = cvViewBox();
  const h = size.h <= view.h ? size.h : Math.min(size.h, CV_CARD_HEAD);
  const w = Math.min(size.w, view.w);
  const dx = at.x < view.x ? view.x - at.x : Math.min(0, view.x + view.w - (at.x + w));
  const dy = at.y < view.y ? view.y - at.y : Math.min(0, view.y + view.h - (at.y + h));
  if (!dx && !dy) return;
  CV.pan = { x: CV.pan.x + dx * CV.zoom, y: CV.pan.y + dy * CV.zoom };
  cvSaveCamera();
}

// ---- Wire-waiting rule --------------------------------------------------------------------------
function discoveryStable(snap) {
  if (discovery.stable) return true;
  const now = Date.now();
  if (Number(snap.hub && snap.hub.uptime_s) > STABLE_MAX_AGE_S) return (discovery.stable = true);
  const signature = [...(snap.senders || []).map(e => 's:' + (e.placeholder === true ? 'ph:' : 'ok:') + e.uuid),
    ...(snap.receivers || []).map(e => 'r:' + (e.placeholder === true ? 'ph:' : 'ok:') + e.uuid)].sort().join(',');
  if (signature !== discovery.signature) {
    discovery.signature = signature;
    discovery.since = now;
    return false;
  }
  if (now - discovery.since >= STABLE_WINDOW_MS) discovery.stable = true;
  return discovery.stable;
}

// ---- Cards ------------------------------------------------------------------------------------
function cvLabel(ep) { return CV.labels[ep.uuid] || shortName(ep); }

// The knob being turned now, or null.
function cvKnobDrag(uuid) {
  const d = CV.drag;
  return d && d.kind === 'knob' && d.uuid === uuid ? d : null;
}

// The master gain a card shows: the knob's while it is turned, else as sendLatest holds it.
function cvGain(ep) {
  const turned = cvKnobDrag(ep.uuid);
  if (turned && turned.gain !== undefined) return turned.gain;
  return shownLevel('gain|' + ep.uuid, 'gain', ep.gain, 1);
}

function cvKnobAngle(gain) { return -135 + (gain / 2) * 270; }

function cvSetKnob(knob, gain) {
  knob.title = 'Master gain ' + mixGainText(gain, 'dB') + (knob.classList.contains('pending')
    ? ', not taken by the hub yet: sent when it answers' : ' — drag up/down, double-click to reset');
  knob.firstChild.style.transform = 'rotate(' + cvKnobAngle(gain) + 'deg)';
}

function cvSignature(ep, role, linked) {
  const devices = Array.isArray(ep.output_devices) ? ep.output_devices.length : Array.isArray(ep.input_devices) ? ep.input_devices.length : 0;
  return JSON.stringify([ep.muted === true, muteWaiting(ep.uuid), latestPending('gain|' + ep.uuid), cvLabel(ep), machineKey(ep), ep.ip, ep.port, ep.state, linked, isLive(ep),
    ep.placeholder === true, inputChannels(ep).map(c => [c.index, c.label]), outputChannels(ep).map(c => [c.index, c.label]),
    cvChanExpanded.has(ep.uuid), devices, ep.selected_device_index, role === 'sender' ? cvGain(ep).toFixed(3) : 0,
    cvBodyHeight(ep, role)]);
}

function cvCardBody(ep, role) {
  const live = isLive(ep);
  const muted = ep.muted === true;
  let cls = 'cv-body';
  if (ep.placeholder === true) cls += ' absent';
  else if (!live) cls += ' offline';
  if (muted) cls += ' muted';
  const body = el('div', { class: cls });
  body.dataset.uuid = ep.uuid;
  const head = el('div', { class: 'cv-head' }, nameBox('span', 'cv-machine', machineKey(ep)));
  if (role === 'sender') {
    const knob = el('span', { class: 'cv-knob' + (latestPending('gain|' + ep.uuid) ? ' pending' : '') }, el('span'));
    cvSetKnob(knob, cvGain(ep));
    head.append(knob);
  }
  head.append(markMuteButton(el('button', { type: 'button', class: 'cv-mute' + (muted ? ' on' : ''),
    title: muted ? 'Click to unmute' : 'Click to mute', text: muted ? 'MUTE' : 'M' }), ep.uuid));
  body.append(head, el('div', { class: 'cv-name' }, statusDot(ep), nameBox('span', 'cv-label', cvLabel(ep))));
  const port = Number(ep.port) || 0;
  body.append(el('div', { class: 'cv-addr' }, addressParts(ep.ip, role === 'sender' ? port : 0)));
  body.append(el('div', { class: 'cv-bars' }, levelBar(live ? ep.peak_l : 0), levelBar(live ? ep.peak_r : 0)));
  const count = cvChannelCount(ep, role);
  const open = cvChanExpanded.has(ep.uuid);
  if (role === 'sender') {
    body.append(el('div', { class: 'cv-line', text: '● Master Out' + (count > 1 ? ' (' + count + ' in)' : '') }));
    if (count > 1) body.append(el('div', { class: 'cv-toggle', text: open ? '▾ hide channels' : '▸ ' + count + ' channels' }));
    const outs = outputChannels(ep);
    if (outs.length) {
      const names = outs.slice(0, 8).map(c => (c.label ? String(c.label) : 'out' + ((Number(c.index) || 0) + 1)));
      body.append(el('div', { class: 'cv-outs', text: 'outs: ' + names.join(' ') + (outs.length > 8 ? ' +' + (outs.length - 8) : '') }));
    }
  } else {
    body.append(el('div', { class: 'cv-line', text: '● Master In' + (count > 1 ? ' (' + count + ' out)' : '') }));
    if (count > 1) body.append(el('div', { class: 'cv-toggle', text: open ? '▾ hide outputs' : '▸ ' + count + ' outputs' }));
    const devices = Array.isArray(ep.output_devices) ? ep.output_devices : [];
    if (devices.length) {
      const i = ep.selected_device_index;
      body.append(el('div', { class: 'cv-device', text: '🔊 ' + (typeof i === 'number' && i >= 0 && i < devices.length ? String(devices[i].name) : '(unset)') }));
    }
  }
  return body;
}

// Channel dots of a sender (right edge) or output jacks of a receiver (left edge).
function cvChannelPorts(ep, role, live) {
  const group = svgEl('g', { class: 'cv-chans' });
  if (!cvChannelsShown(ep, role)) return group;
  const list = role === 'sender' ? inputChannels(ep) : outputChannels(ep);
  list.forEach((c, row) => {
    const index = Number(c.index) || 0;
    const y = cvFirstChannelY(ep, role) + row * (2 * CV_CHAN.r + CV_CHAN.gap);
    const x = role === 'sender' ? CV.NODE_W + 9 : -9;
    const label = svgEl('text', { class: 'cv-chan-label', x: role === 'sender' ? 224 : 6, y: y + 3, 'text-anchor': role === 'sender' ? 'end' : 'start' });
    label.textContent = c.label ? String(c.label) : (role === 'sender' ? 'in' : 'out') + (index + 1);
    group.append(label);
    if (role === 'sender') {
      group.append(svgEl('rect', { class: 'cv-chan-meter', x: 106, y: y - 2.5, width: 44, height: 5 }));
      const fill = svgEl('rect', { class: 'cv-chan-fill', x: 106, y: y - 2.5, width: (live ? clamp01(Number(c.peak) || 0) * 44 : 0).toFixed(1), height: 5 });
      fill.dataset.chan = String(index);
      group.append(fill);
    }
    const dot = svgEl('circle', { class: 'cv-chan-dot', cx: x, cy: y, r: CV_CHAN.r });
    dot.dataset.channel = String(index);
    group.append(dot);
    const grab = svgEl('circle', { class: 'cv-chan-grab', cx: x, cy: y, r: 10 });
    grab.dataset.channel = String(index);
    group.append(grab);
  });
  return group;
}

function cvCardFor(ep, role) {
  let card = cvCards.get(ep.uuid);
  if (card && card.role !== role) { card.g.remove(); card = null; }
  if (card) return card;
  const g = svgEl('g', { class: 'cv-card ' + role });
  g.dataset.uuid = ep.uuid;
  g.dataset.role = role;
  const fo = svgEl('foreignObject', { x: 0, y: 0, width: CV.NODE_W, height: CV.NODE_H });
  const px = role === 'sender' ? CV.NODE_W : 0;
  const port = svgEl('circle', { class: 'cv-port', cx: px, cy: CV.NODE_H / 2, r: CV.PORT_R });
  const grab = svgEl('circle', { class: 'cv-port-grab', cx: px, cy: CV.NODE_H / 2, r: CV.PORT_R + 9 });
  const chans = svgEl('g');
  g.append(fo, chans, port, grab);
  document.getElementById('cvCards').append(g);
  card = { g, fo, port, chans, role, signature: null };
  cvCards.set(ep.uuid, card);
  return card;
}

function cvPlaceCard(uuid) {
  const card = cvCards.get(uuid), p = CV.pos[uuid];
  if (card && p) card.g.setAttribute('transform', 'translate(' + p.x + ',' + p.y + ')');
  else fxPlaceCard(uuid);
}

// Every port a route or tap wire ends on: a card's uuid for its main port, uuid + ':' + channel
// for a shown channel dot or output jack.
function cvLinkedPorts(snap) {
  const linked = new Set();
  const senders = new Map((snap.senders || []).map(s => [s.uuid, s]));
  const port = (ep, role, channel) => (cvChannelRow(ep, role, channel) >= 0 ? ep.uuid + ':' + channel : ep.uuid);
  for (const w of cvWireList(snap)) {
    const s = senders.get(w.sender);
    if (!s || s.placeholder === true || w.receiver.placeholder === true) continue;
    linked.add(port(s, 'sender', w.channel));
    linked.add(port(w.receiver, 'receiver', w.out));
  }
  return linked;
}

// The canvas takes the window's height below what stands above it, so the page does not scroll
// (the help, the save bar and the palette's rows change what stands above).
const CV_WRAP_MIN_H = 240;
function cvFitToWindow() {
  const wrap = document.getElementById('cvWrap');
  if (!wrap.getClientRects().length) return;
  const bottom = document.body.getBoundingClientRect().bottom + window.scrollY + parseFloat(getComputedStyle(document.body).marginBottom || '0');
  const height = Math.max(CV_WRAP_MIN_H, Math.floor(wrap.getBoundingClientRect().height + window.innerHeight - bottom));
  if (wrap.style.height !== height + 'px') wrap.style.height = height + 'px';
}

function renderCanvas(snap) {
  cvFitToWindow();
  if (CV.posKey === null) {
    CV.posKey = 'ks_canvas_view:' + ((snap.hub && typeof snap.hub.uuid === 'string' && snap.hub.uuid) || 'default');
    cvLoadCamera();
  }
  const endpoints = cvEndpoints(snap);
  const note = document.getElementById('cvNote');
  if (!endpoints.length) {
    for (const card of cvCards.values()) card.g.remove();
    cvCards.clear();
    document.getElementById('cvRouteWires').replaceChildren();
    note.textContent = 'No senders or receivers connected.';
    note.hidden = false;
    cvDrawRecordNodes(snap);
    return;
  }
  if (!CV.drag) {
    cvRebuildPositions(snap);
    cvMakeRoom(snap);
  }
  CV.labels = snap.labels && typeof snap.labels === 'object' ? snap.labels : {};
  const linked = cvLinkedPorts(snap);
  const present = new Set();
  for (const { ep, role } of endpoints) {
    present.add(ep.uuid);
    const card = cvCardFor(ep, role);
    const signature = cvSignature(ep, role, linked.has(ep.uuid));
    if (card.signature !== signature && !cvKnobDrag(ep.uuid)) {
      const height = cvBodyHeight(ep, role);
      card.fo.setAttribute('height', height);
      card.fo.replaceChildren(cvCardBody(ep, role));
      const chans = cvChannelPorts(ep, role, isLive(ep));
      card.chans.replaceWith(chans);
      card.chans = chans;
      card.signature = signature;
    }
    card.port.classList.toggle('linked', linked.has(ep.uuid));
    for (const dot of card.chans.querySelectorAll('.cv-chan-dot')) dot.classList.toggle('linked', linked.has(ep.uuid + ':' + dot.dataset.channel));
    card.g.classList.toggle('selected', CV.sel.has(ep.uuid));
    cvPlaceCard(ep.uuid);
  }
  for (const [uuid, card] of cvCards) {
    if (!present.has(uuid)) { card.g.remove(); cvCards.delete(uuid); }
  }
  cvDrawWires(snap);
  cvDrawFxNodes(snap);
  cvDrawRecordNodes(snap);
  fxRelightDropTarget();
}

// ---- Route wires --------------------------------------------------------------------------------
// Route wires (the route the canvas sent or Simple Connections staged, else the snapshot's), tap
// wires (taps play whatever route edit is pending), and the sender a routed receiver reports
// playing when nothing the hub assigns it names that sender. A sender that an edited route leaves
// out plays until the hub has the edit: its wire stays, marked as going (`removing`).
function cvWireList(snap) {
  const senders = snap.senders || [];
  const wires = [], seen = new Set();
  const add = (sender, channel, out, receiver, pending, tap, removing = false) => {
    const key = feedKey(sender, channel, out) + '|' + receiver.uuid;
    if (!sender || seen.has(key)) return;
    seen.add(key);
    wires.push({ sender, channel, out, receiver, pending, tap, removing });
  };
  for (const r of snap.receivers || []) {
    const edited = cvOptimistic[r.uuid] || graphPending[r.uuid];
    // Staged, or sent and not yet in a status: not shown as made.
    const pending = !!edited;
    const feeds = receiverFeeds(r);
    const route = edited || snapshotRoute(r);
    for (const u of routeSenders(route)) add(u, -1, -1, r, pending, false);
    for (const f of feeds) if (edited && !f.tap) add(f.sender, -1, -1, r, false, false, true);
    for (const f of feeds) if (f.tap) add(f.sender, f.channel, f.out, r, false, true);
    const peer = !edited && routeSenders(route).length ? senderAtPeer(r, senders) : null;
    if (peer && !feeds.some(f => f.sender === peer.uuid)) add(peer.uuid, -1, -1, r, false, false);
  }
  return wires;
}

function cvWireKey(w) { return feedKey(w.sender, w.channel, w.out); }

function cvDrawWires(snap) {
  const layer = document.getElementById('cvRouteWires');
  layer.replaceChildren();
  const note = document.getElementById('cvNote');
  if (!discoveryStable(snap)) {
    note.textContent = 'Discovering nodes & settling connections…';
    note.hidden = false;
    return;
  }
  note.hidden = true;
  const senders = new Map((snap.senders || []).map(s => [s.uuid, s]));
  const labels = [];  // tap tags and "+ FX" badges, placed once every wire is known
  for (const w of cvWireList(snap)) {
    const s = senders.get(w.sender);
    if (!s || s.placeholder === true || w.receiver.placeholder === true) continue;
    const a = cvAnchor(s, 'sender', w.channel), b = cvAnchor(w.receiver, 'receiver', w.out);
    const dx = Math.max(40, Math.abs(b.x - a.x) / 2);
    const curve = [a, { x: a.x + dx, y: a.y }, { x: b.x - dx, y: b.y }, b];
    const d = 'M' + a.x + ',' + a.y + ' C' + (a.x + dx) + ',' + a.y + ' ' + (b.x - dx) + ',' + b.y + ' ' + b.x + ',' + b.y;
    const key = cvWireKey(w);
    const chain = w.receiver.effect_chains && w.receiver.effect_chains[key];
    const viaChain = chain && Array.isArray(chain.nodes) && chain.nodes.length > 0;
    const sel = CV.selected;
    const selected = sel && sel.sender === w.sender && sel.receiver === w.receiver.uuid && sel.channel === w.channel && sel.out === w.out;
    const live = isLive(s) && isLive(w.receiver);
    if (!viaChain) {
      let cls = 'cv-wire';
      if (w.tap) cls += ' tap';
      if (w.pending) cls += ' pending';
      else if (w.removing) cls += ' removing';
      else if (!live) cls += ' dead';
      if (selected) cls += ' selected';
      layer.append(svgEl('path', { class: cls, d }));
    }
    let badge = null;
    if (viaChain || (live && !w.pending && !w.removing)) {
      const grab = svgEl('path', { class: 'cv-grab' + (viaChain ? '' : ' glow'), d });
      Object.assign(grab.dataset, { sender: w.sender, receiver: w.receiver.uuid, channel: String(w.channel), out: String(w.out) });
      layer.append(grab);
      if (!viaChain) badge = grab.dataset;
    }
    // What the tap takes, preferably a quarter along its wire (the "+ FX" badge sits in its middle).
    labels.push({ d, curve, badge, tag: w.tap ? tapText(w.channel, w.out) : null, tagSpot: 0.25 });
  }
  for (const l of placeWireLabels(labels, cvCardBoxes())) {
    if (l.badgeAt) layer.append(cvFxBadge(l.badge, l.badgeAt.x, l.badgeAt.y));
    if (l.tagAt) {
      const tag = svgEl('text', { class: 'cv-tap-tag', x: l.tagAt.x, y: l.tagAt.y, 'text-anchor': 'middle' });
      tag.textContent = l.tag;
      layer.append(tag);
    }
  }
}

// Redraws the wire layers at most once per animation frame while something is dragged.
function cvScheduleWires() {
  if (cvFrame) return;
  cvFrame = requestAnimationFrame(() => {
    cvFrame = 0;
    if (lastSnapshot) { cvDrawWires(lastSnapshot); cvDrawFxWires(lastSnapshot); recDrawWires(lastSnapshot); }
  });
}

// ---- Route edits ----------------------------------------------------------------------------------
function cvRouteSeed(r) {
  const o = cvOptimistic[r.uuid];
  return o ? { primary: o.primary, fallbacks: o.fallbacks.slice() } : snapshotRoute(r);
}

async function cvPersistRoute(receiverUuid, route) {
  cvOptimistic[receiverUuid] = route;
  if (lastSnapshot) renderCanvas(lastSnapshot);
  try {
    const result = await editConfig(config => putRouteInto(config, receiverUuid, route));
    if (!result.ok) throw new Error(result.error);
  } catch (e) {
    delete cvOptimistic[receiverUuid];
    sayRefused('Route change failed', { ok: false, error: errorText(e) });
    tick();
  }
}

function cvAddSender(receiverUuid, senderUuid) {
  const r = graphReceiver(receiverUuid);
  if (!r) return;
  const route = cvRouteSeed(r);
  if (routeSenders(route).includes(senderUuid)) return;
  cvPersistRoute(receiverUuid, routeWith(route, senderUuid));
}

// Sent even when the sender is not in the route (a wire drawn from the live peer alone), so the
// hub reissues the assignment without it.
function cvRemoveSender(receiverUuid, senderUuid) {
  const r = graphReceiver(receiverUuid);
  if (r) cvPersistRoute(receiverUuid, routeWithout(cvRouteSeed(r), senderUuid));
}

async function cvDeleteSelectedWire() {
  const w = CV.selected;
  CV.selected = null;
  if (w.channel >= 0 || w.out >= 0) return removeTaps(w.receiver, [w]);
  tapEdit(() => apiWrite('POST', '/api/select_channel', { receiver_uuid: w.receiver, sender_uuid: w.sender, channel: -1, out_channel: -1, remove: true })
    .then(result => { if (!result.ok) showToast('Wire not removed: ' + result.error, true); }));
  cvRemoveSender(w.receiver, w.sender);
}

// ---- Pointer gestures ---------------------------------------------------------------------------
function cvEndpoint(uuid) {
  const snap = lastSnapshot || {};
  const s = (snap.senders || []).find(e => e.uuid === uuid);
  if (s) return { ep: s, role: 'sender' };
  const r = (snap.receivers || []).find(e => e.uuid === uuid);
  return r ? { ep: r, role: 'receiver' } : null;
}

function cvSetSelection(ids) {
  CV.sel = new Set(ids);
  for (const [uuid, card] of cvCards) card.g.classList.toggle('selected', CV.sel.has(uuid));
  for (const [id, card] of fxCards) card.g.classList.toggle('selected', CV.sel.has(id));
  recMarkSelection();
}

function cvPointerDown(event) {
  if (!lastSnapshot) return;
  const t = event.target;
  if (t.closest('.cv-mute, .cv-toggle')) return;
  cvSvg.focus({ preventScroll: true });
  const knob = t.closest('.cv-knob');
  const cardG = t.closest('.cv-card');
  if (knob && cardG) return cvStartKnob(event, knob, cardG.dataset.uuid);
  if (t.closest('.fx-card input, .fx-card select, .fx-card button, .fx-control')) return;
  const start = { x: event.clientX, y: event.clientY };
  const pan = () => { CV.drag = { kind: 'pan', start, pan: { ...CV.pan } }; cvSvg.classList.add('panning'); };
  if (CV.toolMode === 'pan' && event.button === 0) return cvCapture(event, pan());
  if (cvFxPointerDown(event, start)) return;
  const chanGrab = t.closest('.cv-chan-grab');
  const portGrab = t.closest('.cv-port-grab');
  if ((chanGrab || portGrab) && cardG && event.button === 0) {
    const channel = chanGrab ? Number(chanGrab.dataset.channel) : -1;
    if (cardG.dataset.role === 'receiver' && channel >= 0) return;  // output jacks only take wires
    const found = cvEndpoint(cardG.dataset.uuid);
    if (!found) return;
    CV.drag = { kind: 'wire', role: found.role, uuid: found.ep.uuid, channel, anchor: cvAnchor(found.ep, found.role, channel), start, moved: false };
    return cvCapture(event);
  }
  if (t.closest('.cv-rec-node, .cv-rec-grab') && event.button === 0) return recNodePointerDown(event, t);
  if (cardG && event.button === 0) {
    const uuid = cardG.dataset.uuid;
    if (cvLastPress.uuid === uuid && event.timeStamp - cvLastPress.time < CV_DOUBLE_PRESS_MS) {
      cvLastPress = { uuid: null, time: -Infinity };
      event.preventDefault();
      return cvRename(uuid);
    }
    cvLastPress = { uuid, time: event.timeStamp };
    if (event.shiftKey) cvSetSelection([...CV.sel, uuid]);
    else if (!CV.sel.has(uuid) || CV.sel.size <= 1) cvSetSelection([uuid]);
    const items = CV.sel.size > 1 && CV.sel.has(uuid) ? [...CV.sel] : [uuid];
    const origin = {};
    for (const id of items) if (CV.pos[id] || recPos[id]) origin[id] = { ...(CV.pos[id] || recPos[id]) };
    CV.drag = { kind: 'node', start, origin, moved: false };
    return cvCapture(event);
  }
  const grab = t.closest('.cv-grab');
  if (grab && event.button === 0) {
    CV.selected = { sender: grab.dataset.sender, receiver: grab.dataset.receiver, channel: Number(grab.dataset.channel), out: Number(grab.dataset.out) };
    cvSetSelection([]);
    cvDrawWires(lastSnapshot);
    return;
  }
  if (CV.selected) { CV.selected = null; cvDrawWires(lastSnapshot); }
  if (CV.spaceDown || event.button === 1 || event.button === 2) return cvCapture(event, pan());
  if (event.button !== 0) return;
  const base = event.shiftKey ? [...CV.sel] : [];
  CV.drag = { kind: 'marquee', start, from: cvGraphPoint(event.clientX, event.clientY), base };
  cvSetSelection(base);
  cvCapture(event);
}

function cvCapture(event) {
  event.preventDefault();
  try { cvSvg.setPointerCapture(event.pointerId); } catch (e) { /* not capturable: moves still arrive */ }
}

function cvPointerMove(event) {
  const d = CV.drag;
  if (!d) return;
  const dx = event.clientX - d.start.x, dy = event.clientY - d.start.y;
  if (Math.hypot(dx, dy) > 3) d.moved = true;
  if (d.kind === 'pan') {
    CV.pan = { x: d.pan.x + dx, y: d.pan.y + dy };
    cvApplyCamera();
  } else if (d.kind === 'node') {
    for (const [id, p] of Object.entries(d.origin)) {
      const moved = { x: p.x + dx / CV.zoom, y: p.y + dy / CV.zoom };
      if (recPos[id]) { recPos[id] = moved; recPlaceNode(id); continue; }
      CV.pos[id] = moved;
      cvPlaceCard(id);
    }
    cvScheduleWires();
  } else if (d.kind === 'wire') {
    const p = cvGraphPoint(event.clientX, event.clientY);
    const [a, b] = d.role === 'sender' ? [d.anchor, p] : [p, d.anchor];
    const cx = Math.max(40, Math.abs(b.x - a.x) / 2);
    const preview = document.getElementById('cvPreview');
    preview.setAttribute('d', 'M' + a.x + ',' + a.y + ' C' + (a.x + cx) + ',' + a.y + ' ' + (b.x - cx) + ',' + b.y + ' ' + b.x + ',' + b.y);
    preview.style.display = '';
  } else if (d.kind === 'marquee') {
    const p = cvGraphPoint(event.clientX, event.clientY);
    const box = { x: Math.min(p.x, d.from.x), y: Math.min(p.y, d.from.y), w: Math.abs(p.x - d.from.x), h: Math.abs(p.y - d.from.y) };
    const rect = document.getElementById('cvMarquee');
    for (const [k, v] of Object.entries({ x: box.x, y: box.y, width: box.w, height: box.h })) rect.setAttribute(k, v);
    rect.style.display = '';
    const hits = Object.entries(CV.pos).filter(([id, q]) => (cvCards.has(id) &&
      q.x < box.x + box.w && q.x + CV.NODE_W > box.x && q.y < box.y + box.h && q.y + CV.NODE_H > box.y) || fxMarqueeHit(id, q, box)).map(([id]) => id);
    cvSetSelection([...new Set([...d.base, ...hits, ...recMarqueeHits(box)])]);
  } else if (d.kind === 'knob') {
    cvKnobMove(event);
  } else {
    cvFxPointerMove(event, d);
  }
}

// What lies under the pointer where a wire is dropped; dots are small, so a few points around it too.
function cvDropTarget(x, y) {
  for (const [ox, oy] of [[0, 0], [8, 0], [-8, 0], [0, 8], [0, -8], [7, 7], [-7, -7], [7, -7], [-7, 7]]) {
    const hit = document.elementFromPoint(x + ox, y + oy);
    const card = hit && hit.closest && hit.closest('#cvCards .cv-card');
    if (card) return { card, jack: hit.closest('.cv-chan-grab') };
  }
  return null;
}

function cvPointerUp(event) {
  const d = CV.drag;
  if (!d) return;
  CV.drag = null;
  cvSvg.classList.remove('panning');
  document.getElementById('cvPreview').style.display = 'none';
  document.getElementById('cvMarquee').style.display = 'none';
  if (d.kind === 'node') _fxnInteracting = false;
  if (d.kind === 'pan') cvSaveCamera();
  else if (d.kind === 'node' && d.moved) for (const id of Object.keys(d.origin)) { if (recPos[id]) recNodeMoved(id); else if (cvCards.has(id)) postLayout(id, cvStoredPos(id)); else fxSavePosition(id); }
  else if (d.kind === 'wire' && d.moved && recNodeAt(event.clientX, event.clientY)) recBindEndpointWire(recNodeAt(event.clientX, event.clientY), d);
  else if (d.kind === 'wire' && d.moved) { if (!cvFxDropEndpointWire(d, event)) cvDropWire(d, cvDropTarget(event.clientX, event.clientY)); }
  else if (d.kind === 'knob') cvKnobEnd(d);
  else cvFxPointerUp(event, d);
  if (lastSnapshot && activeView === 'canvas') renderCanvas(lastSnapshot);
}

function cvDropWire(d, target) {
  const opposite = target && target.card.dataset.role !== d.role ? target.card : null;
  const jack = opposite && d.role === 'sender' && target.jack ? Number(target.jack.dataset.channel) : -1;
  if (d.role === 'sender' && (d.channel >= 0 || jack >= 0)) {
    if (opposite) addTap(opposite.dataset.uuid, d.uuid, d.channel, jack);
    return;
  }
  if (opposite) {
    if (d.role === 'sender') cvAddSender(opposite.dataset.uuid, d.uuid);
    else cvAddSender(d.uuid, opposite.dataset.uuid);
    return;
  }
  if (target || d.role !== 'sender') return;
  for (const r of lastSnapshot.receivers || []) {
    if (routeSenders(snapshotRoute(r)).includes(d.uuid)) cvRemoveSender(r.uuid, d.uuid);
  }
}

function cvRename(uuid) {
  const found = cvEndpoint(uuid);
  if (!found) return;
  const name = window.prompt('Rename node (blank to reset to device name):', cvLabel(found.ep));
  if (name === null) return;
  // Shown once the hub has it, in every view at once (the next poll), never before.
  apiWrite('POST', '/api/label', { uuid, name: name.trim() }).then(result => {
    if (!result.ok) showToast('Rename failed: ' + result.error, true);
    tick();
  });
}

// ---- Master-gain knob ------------------------------------------------------------------------------
let cvGainSent = 0;
let cvKnobPress = { uuid: null, time: -Infinity };
function cvStartKnob(event, knob, uuid) {
  const found = cvEndpoint(uuid);
  if (!found) return;
  // A double-click resets to unity, told by its second press: the canvas captures the pointer,
  // so the browser's dblclick goes to the canvas, never to the knob. Timed by the presses' events.
  if (cvKnobPress.uuid === uuid && event.timeStamp - cvKnobPress.time < CV_DOUBLE_PRESS_MS) {
    cvKnobPress = { uuid: null, time: -Infinity };
    event.preventDefault();
    return cvResetGain(knob, uuid, event.timeStamp);
  }
  cvKnobPress = { uuid, time: event.timeStamp };
  CV.drag = { kind: 'knob', uuid, knob, start: { x: event.clientX, y: event.clientY }, startGain: cvGain(found.ep), startY: event.clientY };
  cvCapture(event);
}

// Sends a knob's gain, set at `madeAt` (an event's timeStamp); its knob is marked while the hub
// has not taken it.
function cvSendGain(uuid, gain, madeAt) {
  sendLatest('gain|' + uuid, '/api/gain', { receiver_uuid: uuid, gain }, pending => {
    const card = cvCards.get(uuid);
    const knob = card && card.fo.querySelector('.cv-knob');
    const found = cvEndpoint(uuid);
    if (!knob || !found) return;
    knob.classList.toggle('pending', pending);
    cvSetKnob(knob, cvGain(found.ep));
  }, madeAt);
}

function cvKnobMove(event) {
  const d = CV.drag;
  const gain = Math.min(2, Math.max(0, d.startGain + (d.startY - event.clientY) / 150 * 2));
  d.gain = gain;
  d.madeAt = event.timeStamp;
  cvSetKnob(d.knob, gain);
  const now = Date.now();
  if (now - cvGainSent >= CV_GAIN_SEND_MS) {
    cvGainSent = now;
    cvSendGain(d.uuid, gain, d.madeAt);
  }
}

function cvResetGain(knob, uuid, madeAt) {
  cvSendGain(uuid, 1, madeAt);
  cvSetKnob(knob, 1);
}

// The knob's last value goes however few moves the time between sendings let through.
function cvKnobEnd(d) {
  if (d.gain !== undefined) cvSendGain(d.uuid, d.gain, d.madeAt);
}

// ---- Clicks, keys, wheel, toolbar -------------------------------------------------------------------
function cvClick(event) {
  const cardG = event.target.closest('.cv-card');
  if (!cardG) return;
  const uuid = cardG.dataset.uuid;
  if (event.target.closest('.cv-mute')) {
    toggleMute(uuid, '', event.timeStamp);
  } else if (event.target.closest('.cv-toggle')) {
    if (cvChanExpanded.has(uuid)) cvChanExpanded.delete(uuid);
    else cvChanExpanded.add(uuid);
    if (lastSnapshot) renderCanvas(lastSnapshot);
  }
}

function cvSetTool(mode) {
  CV.toolMode = mode;
  for (const b of document.querySelectorAll('#cvToolbar [data-tool]')) b.classList.toggle('active', b.dataset.tool === mode);
}

function cvKeyDown(event) {
  if (activeView !== 'canvas' || isTyping(event.target)) return;
  if (cvFxKeyDown(event)) return;
  if (event.key === ' ') { CV.spaceDown = true; if (event.target === cvSvg) event.preventDefault(); return; }
  if (event.key === 'v' || event.key === 'V') cvSetTool('select');
  else if (event.key === 'h' || event.key === 'H') cvSetTool('pan');
  else if ((event.key === 'Delete' || event.key === 'Backspace') && CV.selected) {
    event.preventDefault();
    cvDeleteSelectedWire();
  } else if (event.key === 'Escape') {
    CV.selected = null;
    if (lastSnapshot) cvDrawWires(lastSnapshot);
  }
}

function cvArrange() {
  if (!lastSnapshot) return;
  const placed = cvAutoLayout(lastSnapshot, true);
  for (const uuid of placed) postLayout(uuid, CV.pos[uuid]);
  renderCanvas(lastSnapshot);
  cvFit();
}

(() => {
  cvSvg.addEventListener('pointerdown', cvPointerDown);
  cvSvg.addEventListener('pointermove', cvPointerMove);
  cvSvg.addEventListener('pointerup', cvPointerUp);
  cvSvg.addEventListener('pointercancel', cvPointerUp);
  cvSvg.addEventListener('click', cvClick);
  cvSvg.addEventListener('contextmenu', event => event.preventDefault());
  cvSvg.addEventListener('wheel', event => {
    event.preventDefault();
    const r = cvSvg.getBoundingClientRect();
    cvZoomAt(event.deltaY < 0 ? 1.1 : 1 / 1.1, event.clientX - r.left, event.clientY - r.top);
  }, { passive: false });
  document.addEventListener('keydown', cvKeyDown);
  document.addEventListener('keyup', event => { if (event.key === ' ') CV.spaceDown = false; });
  document.getElementById('cvToolbar').addEventListener('click', event => {
    const b = event.target.closest('button');
    if (!b) return;
    const r = cvSvg.getBoundingClientRect();
    if (b.dataset.tool) cvSetTool(b.dataset.tool);
    else if (b.dataset.cam === 'in') cvZoomAt(1.2, r.width / 2, r.height / 2);
    else if (b.dataset.cam === 'out') cvZoomAt(1 / 1.2, r.width / 2, r.height / 2);
    else if (b.dataset.cam === 'reset') { CV.zoom = 1; cvSaveCamera(); }
    else if (b.dataset.cam === 'fit') cvFit();
    else if (b.dataset.cam === 'arrange') cvArrange();
  });
  window.addEventListener('resize', () => { if (activeView === 'canvas') { cvFitToWindow(); renderView('canvas'); } });
  const section = document.getElementById('view-canvas');
  cvApplyCamera();
  // Save bar first, then the toolbar.
  registerView('canvas', {
    render: renderCanvas,
    busy: () => !!CV.drag || _fxnInteracting,
    onMeter(frame) {
      if (activeView !== 'canvas') return;
      const card = cvCards.get(frame.u);
      if (!card) return;
      const bars = card.fo.querySelectorAll('.cv-bars .lvl');
      if (typeof frame.pl === 'number') setLevel(bars[0], frame.pl);
      if (typeof frame.pr === 'number') setLevel(bars[1], frame.pr);
      for (const c of Array.isArray(frame.c) ? frame.c : []) {
        if (!c || typeof c.p !== 'number') continue;
        const fill = card.chans.querySelector('.cv-chan-fill[data-chan="' + CSS.escape(String(c.idx)) + '"]');
        if (fill) fill.setAttribute('width', (clamp01(c.p) * 44).toFixed(1));
      }
    },
    search: {
      placeholder: 'Highlight nodes by name…',
      items: () => [...document.querySelectorAll('#cvCards .cv-card')].map(g => g.querySelector('.cv-body')).filter(Boolean),
      names: body => [...body.querySelectorAll('.cv-label, .cv-machine')],
    },
  });
  // The search field joins the toolbar's row, so the canvas keeps the window's height, and so does
  // the save bar, in room it keeps while hidden: its coming and going moves nothing.
  const toolbar = document.getElementById('cvToolbar');
  toolbar.insertBefore(SEARCHES.canvas.input.parentNode, document.getElementById('cvHelpBtn'));
  toolbar.insertBefore(section.querySelector('.save-bar'), SEARCHES.canvas.input.parentNode);
  const help = document.getElementById('cvHelp'), helpButton = document.getElementById('cvHelpBtn');
  helpButton.addEventListener('click', () => {
    help.hidden = !help.hidden;
    helpButton.classList.toggle('active', !help.hidden);
    helpButton.setAttribute('aria-expanded', String(!help.hidden));
    cvFitToWindow();
  });
})();
