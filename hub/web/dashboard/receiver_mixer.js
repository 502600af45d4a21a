// =============================================================================================
// Receiver Mixer: one strip per receiver, its sources (pan, volume, mute) above its output fader
// and meter. The strip controls and order helpers here serve the Hardware Mixer too.
// =============================================================================================

const MIX_MAX_LINEAR = 32767 / 16384;  // the hub's gain cap over unity
const MIX_SILENCE_POS = 0.05;          // dB mode: the bottom of the fader is silence
const MIX_DB_FLOOR = -60, MIX_DB_SPAN = 66;
const MIX_TICKS = [{ db: 6, label: '+6', cls: 'over' }, { db: 0, label: '0', cls: 'unity' },
  { db: -6, label: '-6' }, { db: -12, label: '-12' }, { db: -20, label: '-20' }];
const DOUBLE_PRESS_MS = 350;
const PAN_DETENT = 0.05;

let mixerMode = storeGet('ks_mixer_mode', 'dB') === 'linear' ? 'linear' : 'dB';
let mixerOrder = [];
let mixerOrderHub = null;
const mixerDragging = new Set();

function mixPosToGain(pos, mode) {
  if (!(pos > 0)) return 0;
  if (pos >= 1) return MIX_MAX_LINEAR;
  if (mode === 'linear') return pos * MIX_MAX_LINEAR;
  if (pos < MIX_SILENCE_POS) return 0;
  const db = MIX_DB_FLOOR + (pos - MIX_SILENCE_POS) / (1 - MIX_SILENCE_POS) * MIX_DB_SPAN;
  return Math.pow(10, db / 20);
}

function mixGainToPos(gain, mode) {
  if (!(gain > 0)) return 0;
  if (gain >= MIX_MAX_LINEAR) return 1;
  if (mode === 'linear') return gain / MIX_MAX_LINEAR;
  const db = 20 * Math.log10(gain);
  if (db <= MIX_DB_FLOOR) return MIX_SILENCE_POS;
  return MIX_SILENCE_POS + (db - MIX_DB_FLOOR) / MIX_DB_SPAN * (1 - MIX_SILENCE_POS);
}

// A gain as every view writes it ("-inf", "-6.0 dB", "+0.0 dB"; "50%" in linear mode).
function mixGainText(gain, mode) {
  if (!(gain > 0)) return '-inf';
  if (mode === 'linear') return Math.round(gain * 100) + '%';
  const db = 20 * Math.log10(gain);
  return (db >= 0 ? '+' : '') + db.toFixed(1) + ' dB';
}

// The level a control of `key` shows: the value set on this page while it holds (latestShown),
// else the one the hub reports (`reported`, `fallback` when that is no number).
function shownLevel(key, field, reported, fallback) {
  const shown = latestShown(key);
  if (shown && typeof shown[field] === 'number') return shown[field];
  return typeof reported === 'number' && Number.isFinite(reported) ? reported : fallback;
}

function panText(pan) {
  const p = Number(pan) || 0;
  if (Math.abs(p) < 0.02) return 'C';
  return (p < 0 ? 'L' : 'R') + Math.round(Math.abs(p) * 100);
}

// A drag on `track` moves its value from where it stood: `getPos()` is the position (0..1) at the
// press and `onPos(position, madeAt)` follows every move by the distance dragged; a press without a
// move changes nothing, wherever it lands (a stray click on a live fader must not jump the gain).
// `onEnd` on release. Two presses on `handle` within DOUBLE_PRESS_MS call `onDouble(madeAt)`
// instead. A press ends a drag whose release never reached the track, so no stale drag moves the
// value too. Presses and moves are timed by their events (`madeAt`: the event's timeStamp, on
// performance.now()'s clock), not by when the page handles them: a page held up between an
// operator's two presses still takes them as the double press they were.
function trackDrag(track, handle, axis, { getPos, onStart, onPos, onEnd, onDouble }) {
  let lastHandlePress = -Infinity;
  let endDrag = null;
  const along = event => (axis === 'y' ? -event.clientY : event.clientX);
  const span = () => { const box = track.getBoundingClientRect(); return (axis === 'y' ? box.height : box.width) || 1; };
  track.addEventListener('pointerdown', event => {
    if (event.button !== 0) return;
    event.preventDefault();
    if (endDrag) endDrag();
    if (handle && handle.contains(event.target)) {
      if (event.timeStamp - lastHandlePress < DOUBLE_PRESS_MS) {
        lastHandlePress = -Infinity;
        onDouble(event.timeStamp);
        return;
      }
      lastHandlePress = event.timeStamp;
    }
    track.setPointerCapture(event.pointerId);
    if (onStart) onStart();
    const from = clamp01(getPos()), start = along(event), size = span();
    const move = e => { if (along(e) !== start) onPos(clamp01(from + (along(e) - start) / size), e.timeStamp); };
    const up = () => {
      endDrag = null;
      track.removeEventListener('pointermove', move);
      track.removeEventListener('pointerup', up);
      track.removeEventListener('pointercancel', up);
      if (onEnd) onEnd();
    };
    track.addEventListener('pointermove', move);
    track.addEventListener('pointerup', up);
    track.addEventListener('pointercancel', up);
    endDrag = up;
  });
}

// Drag-and-drop reordering of strips inside `container`; `moved(uuid, beforeUuid|null)`.
function stripReorder(container, noDragSelector, moved) {
  container.addEventListener('pointerdown', event => {
    const strip = event.target.closest('.mx-strip');
    if (strip) strip.draggable = !event.target.closest(noDragSelector);
  });
  container.addEventListener('dragstart', event => {
    const strip = event.target.closest('.mx-strip');
    if (!strip) return;
    event.dataTransfer.setData('text/plain', strip.dataset.uuid);
    event.dataTransfer.effectAllowed = 'move';
  });
  const clearMarks = () => container.querySelectorAll('.drop-left, .drop-right').forEach(s => s.classList.remove('drop-left', 'drop-right'));
  const half = (strip, event) => {
    const box = strip.getBoundingClientRect();
    return event.clientX < box.left + box.width / 2 ? 'left' : 'right';
  };
  container.addEventListener('dragover', event => {
    const strip = event.target.closest('.mx-strip');
    if (!strip) return;
    event.preventDefault();
    clearMarks();
    strip.classList.add('drop-' + half(strip, event));
  });
  container.addEventListener('dragleave', event => { if (!container.contains(event.relatedTarget)) clearMarks(); });
  container.addEventListener('drop', event => {
    const strip = event.target.closest('.mx-strip');
    clearMarks();
    if (!strip) return;
    event.preventDefault();
    const uuid = event.dataTransfer.getData('text/plain');
    if (!uuid || uuid === strip.dataset.uuid) return;
    let before = strip.dataset.uuid;
    if (half(strip, event) === 'right') {
      const next = strip.nextElementSibling;
      before = next ? next.dataset.uuid : null;
      if (before === uuid) return;
    }
    moved(uuid, before);
  });
  container.addEventListener('dragend', () => {
    clearMarks();
    container.querySelectorAll('.mx-strip[draggable="true"]').forEach(s => { s.draggable = false; });
  });
}

// Order helpers shared by both mixers: per-hub key, pruned and extended from the snapshot.
function orderKey(base, snap) {
  const hubUuid = snap && snap.hub && snap.hub.uuid;
  return hubUuid ? base + ':' + hubUuid : base;
}
function loadUuidList(key) {
  const list = storeGetJson(key, []);
  return Array.isArray(list) ? list.filter(u => typeof u === 'string') : [];
}
function syncOrder(order, receivers, key) {
  const present = new Set(receivers.map(r => r.uuid));
  const kept = order.filter(u => present.has(u));
  const changed = kept.length !== order.length;
  for (const r of receivers) if (!kept.includes(r.uuid)) kept.push(r.uuid);
  if (changed) storeSet(key, JSON.stringify(kept));
  return kept;
}
function moveInOrder(order, uuid, before) {
  const rest = order.filter(u => u !== uuid);
  const at = before === null ? rest.length : rest.indexOf(before);
  rest.splice(at < 0 ? rest.length : at, 0, uuid);
  return rest;
}

function mixTickMarks(mode, labels) {
  const box = el('div', { class: 'mx-marks' });
  for (const t of MIX_TICKS) {
    const pos = mixGainToPos(Math.pow(10, t.db / 20), mode);
    const mark = el('div', { class: 'mx-mark' + (t.cls ? ' ' + t.cls : '') }, labels ? el('span', { text: t.label }) : null);
    mark.style.setProperty('--at', (pos * 100).toFixed(2) + '%');
    box.append(mark);
  }
  return box;
}

function vMeter() {
  return el('div', { class: 'mx-vmeter' }, el('div', { class: 'mx-vbar' }, el('span')), el('div', { class: 'mx-vbar' }, el('span')));
}
function setVMeter(meter, l, r) {
  const bars = meter.querySelectorAll('.mx-vbar > span');
  if (typeof l === 'number') bars[0].style.height = pct(l) + '%';
  if (typeof r === 'number') bars[1].style.height = pct(r) + '%';
}

function placeVertical(handle, pos) { handle.style.bottom = 'calc(' + (pos * 100).toFixed(2) + '% - 6px)'; }
function placeHorizontal(handle, pos) { handle.style.left = 'calc(' + (pos * 100).toFixed(2) + '% - 5px)'; }

function mixerStrip(r) {
  const uuid = r.uuid;
  const handle = el('div', { class: 'mx-handle' });
  const fader = el('div', { class: 'mx-fader', title: 'Output gain' }, handle);
  const gainText = el('div', { class: 'mx-gain' });
  const mute = el('button', { type: 'button', class: 'mx-mute' }, 'Mute');
  const meter = vMeter();
  const strip = el('div', { class: 'mx-strip' },
    el('div', { class: 'mx-lost', hidden: true,
      title: 'The output device this receiver was using is no longer present (unplugged or driver replaced). Audio is stopped. Reassign a device from the canvas device picker.' },
    '⚠ Output device lost'),
    el('div', { class: 'mx-name' }), el('div', { class: 'mx-rate' }), el('div', { class: 'mx-sources' }),
    el('div', { class: 'mx-out-label', text: 'Output' }),
    el('div', { class: 'mx-out' }, meter, fader), gainText, mute);
  strip.dataset.uuid = uuid;
  let shownGain = 1;
  const setGain = gain => {
    shownGain = gain;
    placeVertical(handle, mixGainToPos(gain, mixerMode));
    gainText.textContent = mixGainText(gain, mixerMode);
  };
  const send = (gain, madeAt) => sendLatest('gain|' + uuid, '/api/gain', { receiver_uuid: uuid, gain }, pending => {
    gainText.classList.toggle('pending', pending);
    gainText.title = pending ? 'Not taken by the hub yet: sent when it answers' : '';
  }, madeAt);
  trackDrag(fader, handle, 'y', {
    getPos: () => mixGainToPos(shownGain, mixerMode),
    onStart: () => mixerDragging.add(uuid),
    onPos: (pos, madeAt) => { const gain = mixPosToGain(pos, mixerMode); setGain(gain); send(gain, madeAt); },
    onEnd: () => mixerDragging.delete(uuid),
    onDouble: madeAt => { mixerDragging.delete(uuid); setGain(1); send(1, madeAt); },
  });
  mute.addEventListener('click', event => toggleMute(uuid, '', event.timeStamp));
  strip._setGain = setGain;
  return strip;
}

function sourceRow(receiverUuid, src) {
  const su = src.source_uuid;
  const panHandle = el('div', { class: 'mx-pan-handle' });
  const pan = el('div', { class: 'mx-pan', title: 'Pan' }, el('div', { class: 'mx-pan-centre' }), panHandle);
  const panValue = el('span', { class: 'mx-pan-text' });
  const volHandle = el('div', { class: 'mx-hhandle' });
  const vol = el('div', { class: 'mx-hfader', title: 'Volume' }, volHandle);
  const mute = el('button', { type: 'button', class: 'mx-src-mute', title: 'Mute source' }, 'M');
  const warn = el('button', { type: 'button', class: 'mx-src-warn', title: 'Source warning / error', hidden: true }, '⚠');
  const fx = el('button', { type: 'button', class: 'mx-src-fx', title: 'Effect chain' }, 'FX');
  const row = el('details', { class: 'mx-src' },
    el('summary', {}, el('span', { class: 'mx-src-name' }), el('span', { class: 'mx-src-meters' }, levelBar(0), levelBar(0))),
    el('div', { class: 'mx-src-body' },
      el('div', { class: 'mx-row' }, el('span', { class: 'mx-row-label', text: 'Pan' }), pan, panValue),
      el('div', { class: 'mx-scale' }, el('span', { text: 'L' }), el('span', { text: 'C' }), el('span', { text: 'R' })),
      el('div', { class: 'mx-row' }, el('span', { class: 'mx-row-label', text: 'Vol' }), vol),
      el('div', { class: 'mx-src-btns' }, mute, warn, fx)));
  row.dataset.src = su;
  row.open = storeGet('ks_src_open:' + su, '1') !== '0';
  row.addEventListener('toggle', () => {
    storeSet('ks_src_open:' + su, row.open ? '1' : '0');
    if (row.open && row._gain !== undefined) row._setGain(row._gain);
  });
  const drag = { vol: false, pan: false };
  row._dragging = drag;
  row._gain = 1;
  row._pan = 0;
  row._setGain = gain => { row._gain = gain; placeHorizontal(volHandle, mixGainToPos(gain, mixerMode)); };
  row._setPan = p => { row._pan = p; placeHorizontal(panHandle, (p + 1) / 2); panValue.textContent = panText(p); };
  const marked = control => pending => {
    control.classList.toggle('pending', pending);
    control.title = pending ? 'Not taken by the hub yet: sent when it answers' : control.dataset.title;
  };
  vol.dataset.title = vol.title;
  pan.dataset.title = pan.title;
  const sendGain = (gain, madeAt) => sendLatest('igain|' + receiverUuid + '|' + su, '/api/input_gain',
    { receiver_uuid: receiverUuid, source_uuid: su, gain }, marked(vol), madeAt);
  const sendPan = (p, madeAt) => sendLatest('ipan|' + receiverUuid + '|' + su, '/api/input_pan',
    { receiver_uuid: receiverUuid, source_uuid: su, pan: p }, marked(pan), madeAt);
  trackDrag(vol, volHandle, 'x', {
    getPos: () => mixGainToPos(row._gain, mixerMode),
    onStart: () => { drag.vol = true; },
    onPos: (pos, madeAt) => { const gain = mixPosToGain(pos, mixerMode); row._setGain(gain); sendGain(gain, madeAt); },
    onEnd: () => { drag.vol = false; },
    onDouble: madeAt => { drag.vol = false; row._setGain(1); sendGain(1, madeAt); },
  });
  trackDrag(pan, panHandle, 'x', {
    getPos: () => (row._pan + 1) / 2,
    onStart: () => { drag.pan = true; },
    onPos: (pos, madeAt) => {
      let p = pos * 2 - 1;
      if (Math.abs(p) < PAN_DETENT) p = 0;
      row._setPan(p);
      sendPan(p, madeAt);
    },
    onEnd: () => { drag.pan = false; },
    onDouble: madeAt => { drag.pan = false; row._setPan(0); sendPan(0, madeAt); },
  });
  mute.addEventListener('click', event => toggleMute(receiverUuid, su, event.timeStamp));
  warn.addEventListener('click', () => window.alert(sourceWarningText(receiverUuid, row._src || src)));
  fx.addEventListener('click', () => {
    fxOpenPresetManager({ receiver: receiverUuid, key: su });
  });
  return row;
}

function sourceWarningText(receiverUuid, src) {
  if (src.state === 'rejected') return 'Source is rejected and not contributing audio.';
  if (src.state === 'stale') return 'No recent audio packets received from this source.';
  const snap = lastSnapshot || {};
  const receiver = (snap.receivers || []).find(r => r.uuid === receiverUuid) || {};
  const sender = (snap.senders || []).find(x => x.uuid === src.source_uuid) || {};
  const srcRate = Number(sender.sample_rate) || 0, mixRate = Number(receiver.sample_rate) || 0;
  if (srcRate && mixRate && srcRate !== mixRate) {
    return 'Sample-rate conversion active: source is ' + srcRate + ' Hz, mixer is ' + mixRate + ' Hz.\n\n' +
      'Audio is being resampled with linear interpolation. For best quality, match the source and mixer sample rates in Audio MIDI Setup (or the equivalent on the source machine).';
  }
  return 'Source is active with a warning. See the receiver console for details.';
}

function updateSources(strip, r, live) {
  const box = strip.querySelector('.mx-sources');
  const sources = Array.isArray(r.sources) ? r.sources.filter(s => s && typeof s.source_uuid === 'string') : [];
  const wanted = new Set(sources.map(s => s.source_uuid));
  for (const row of [...box.children]) if (!wanted.has(row.dataset.src)) row.remove();
  const rows = sources.map(src => [...box.children].find(x => x.dataset.src === src.source_uuid) || sourceRow(r.uuid, src));
  placeChildren(box, rows);
  sources.forEach((src, i) => {
    const row = rows[i];
    row._src = src;
    setName(row.querySelector('.mx-src-name'), senderNameFromUuid(src.source_uuid));
    const quiet = !live || src.state === 'stale' || src.state === 'rejected';
    const bars = row.querySelectorAll('.mx-src-meters .lvl');
    setLevel(bars[0], quiet ? 0 : src.peak_l);
    setLevel(bars[1], quiet ? 0 : src.peak_r);
    const key = r.uuid + '|' + src.source_uuid;
    if (!row._dragging.vol) row._setGain(shownLevel('igain|' + key, 'gain', src.gain, 1));
    if (!row._dragging.pan) row._setPan(Math.max(-1, Math.min(1, shownLevel('ipan|' + key, 'pan', src.pan, 0))));
    markMuteButton(row.querySelector('.mx-src-mute'), r.uuid, src.source_uuid).classList.toggle('on', src.muted === true);
    row.querySelector('.mx-src-warn').hidden = !['warning', 'rejected', 'stale'].includes(src.state);
    row.className = 'mx-src state-' + String(src.state || 'active').replace(/[^a-z]/g, '') + (src.muted === true ? ' muted' : '');
  });
}

function updateMixerStrip(strip, r) {
  const live = isLive(r);
  strip.querySelector('.mx-lost').hidden = r.device_lost !== true;
  setName(strip.querySelector('.mx-name'), nodeLabel(r.uuid) || r.name || r.hostname || r.uuid);
  strip.querySelector('.mx-rate').textContent = (Number(r.sample_rate) || 0) + ' Hz';
  strip.classList.toggle('offline', !live);
  strip.classList.toggle('muted', r.muted === true);
  strip.classList.toggle('lost', r.device_lost === true);
  markMuteButton(strip.querySelector('.mx-mute'), r.uuid).textContent = r.muted === true ? 'Unmute' : 'Mute';
  if (!live) setVMeter(strip.querySelector('.mx-vmeter'), 0, 0);
  updateSources(strip, r, live);
  if (mixerDragging.has(r.uuid)) return;
  if (strip.dataset.mode !== mixerMode) {
    const fader = strip.querySelector('.mx-fader');
    const old = fader.querySelector('.mx-marks');
    if (old) old.remove();
    fader.prepend(mixTickMarks(mixerMode, true));
    for (const vol of strip.querySelectorAll('.mx-hfader')) {
      const marks = vol.querySelector('.mx-marks');
      if (marks) marks.remove();
      vol.prepend(mixTickMarks(mixerMode, false));
    }
    strip.dataset.mode = mixerMode;
  }
  for (const vol of strip.querySelectorAll('.mx-hfader:not(:has(.mx-marks))')) vol.prepend(mixTickMarks(mixerMode, false));
  strip._setGain(shownLevel('gain|' + r.uuid, 'gain', r.gain, 1));
}

function renderMixer(snap) {
  const receivers = (snap.receivers || []).filter(r => r && typeof r.uuid === 'string');
  const key = orderKey('ks_mixer_order', snap);
  if (mixerOrderHub !== key) { mixerOrderHub = key; mixerOrder = loadUuidList(key); }
  mixerOrder = syncOrder(mixerOrder, receivers, key);
  const box = document.getElementById('mxStrips');
  document.getElementById('mxEmpty').hidden = receivers.length > 0;
  const byUuid = new Map(receivers.map(r => [r.uuid, r]));
  for (const strip of [...box.children]) if (!byUuid.has(strip.dataset.uuid)) strip.remove();
  const strips = mixerOrder.map(uuid => [...box.children].find(s => s.dataset.uuid === uuid) || mixerStrip(byUuid.get(uuid)));
  strips.forEach((strip, i) => updateMixerStrip(strip, byUuid.get(mixerOrder[i])));
  placeChildren(box, strips);
  for (const b of document.querySelectorAll('#view-mixer .mx-modes button')) b.classList.toggle('active', b.dataset.mode === mixerMode);
}

(function installMixer() {
  const section = document.getElementById('view-mixer');
  for (const b of section.querySelectorAll('.mx-modes button')) {
    b.addEventListener('click', () => {
      mixerMode = b.dataset.mode;
      storeSet('ks_mixer_mode', mixerMode);
      renderView('mixer');
    });
  }
  stripReorder(document.getElementById('mxStrips'), '.mx-fader, .mx-hfader, .mx-pan, button, summary, input', (uuid, before) => {
    mixerOrder = moveInOrder(mixerOrder, uuid, before);
    storeSet(mixerOrderHub || 'ks_mixer_order', JSON.stringify(mixerOrder));
    renderView('mixer');
  });
  registerView('mixer', {
    render: renderMixer,
    onMeter(frame) {
      const strip = document.querySelector('#mxStrips .mx-strip[data-uuid="' + CSS.escape(frame.u) + '"]');
      if (!strip || strip.classList.contains('offline')) return;
      setVMeter(strip.querySelector('.mx-vmeter'), frame.pl, frame.pr);
      for (const s of Array.isArray(frame.s) ? frame.s : []) {
        if (!s || typeof s.u !== 'string') continue;
        const row = strip.querySelector('.mx-src[data-src="' + CSS.escape(s.u) + '"]');
        if (!row || row.classList.contains('state-stale') || row.classList.contains('state-rejected')) continue;
        const bars = row.querySelectorAll('.mx-src-meters .lvl');
        if (typeof s.pl === 'number') setLevel(bars[0], s.pl);
        if (typeof s.pr === 'number') setLevel(bars[1], s.pr);
      }
    },
    search: {
      placeholder: 'Filter receiver strips by name…',
      items: () => [...document.querySelectorAll('#mxStrips .mx-strip')],
      names: strip => [...strip.querySelectorAll('.mx-name')],
    },
  });
  section.insertBefore(section.querySelector('.mx-bar'), section.firstChild);
})();
