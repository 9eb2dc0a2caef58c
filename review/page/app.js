// The review page: wires the B-scan viewer, the en-face map, the flags,
// the corrections and the grading to the server and to the keyboard.
//
// Every request carries the token the page's own address gave this
// script; the page's other modules are loaded with it too (a plain import
// would drop it from their addresses), so they never import one another:
// what one needs of another is handed to it here.

const token = new URL(import.meta.url).searchParams.get('token');
const load = (name) => import(`./${name}?token=${encodeURIComponent(token)}`);
const [{makeApi, debounce, typingInField}, {BscanViewer}, {EnfacePane, enfaceColours}, {FlagsPane}, {Editing},
       {Session}, {Resegment}] = await Promise.all(
    ['api.js', 'viewer.js', 'enface.js', 'flags.js', 'editing.js', 'session.js', 'resegment.js'].map(load));

// Per B-scan move by a key or the wheel, ms from the input to the B-scan drawn.
window.reviewTimings = {moves: []};

const kRefreshDelay = 400;  // ms after the last edit before the map and flags are fetched again
const kPollInterval = 2000;  // ms between looks at whether another page changed the review
const kChangedElsewhere = 'Another page changed this review: this page now shows it as it stands. ' +
    'Make again any change of yours that had not been sent.';
const byId = (id) => document.getElementById(id);
const message = byId('message');
const api = makeApi(token);

function say(text) {
  message.textContent = text;
}

// A line under the header that stays: where the review started, or that
// another page changed it.
function notice(text) {
  const bar = byId('notice');
  bar.textContent = text;
  bar.hidden = !text;
}

const info = await api.json('/api/info');
let answers = 0;  // changes the server has answered (or refused)
let revision = null;  // the review's revision this page shows
let inFlight = 0;  // changes sent or waiting to be
let queue = Promise.resolve();  // changes go one at a time, each with the revision before it
let state = {grade: '', note: '', bscanNotes: {}, confirmed: [], edited: [], canUndo: false, canRedo: false,
             unsaved: false, lastSave: null, report: null};

// The review object the panes share: sending a change and taking its answer.
const review = {
  debounce,
  say,
  state: () => state,
  current: () => viewer.current,
  showClamps: (runs) => viewer.setClamps(runs),
  // Counts its answers in data-answers of the page's root, for tests to
  // wait on.
  send(path, body) {
    inFlight += 1;
    const sent = queue.then(() => sendNow(path, body));
    queue = sent;
    return sent;
  },
};

async function sendNow(path, body) {
  try {
    const answer = await api.post(path, body, revision);
    say('');
    applyState(answer);
    return answer;
  } catch (error) {
    if (error.status === 409 && error.message.includes('re-segmentation is running')) {
      say(String(error.message));
    } else if (error.status === 409) {
      await catchUp();
    } else {
      say(String(error.message));
    }
    return null;
  } finally {
    inFlight -= 1;
    answers += 1;
    document.documentElement.dataset.answers = String(answers);
  }
}

// Shows the review as the server holds it now, after another page changed
// it: every B-scan's surfaces, the map, the flags, the grade and notes.
async function catchUp(current = null) {
  try {
    const now = current || await api.json('/api/state');
    session.discardPending();
    session.restore(now);
    applyState({...now, changedBscans: [...Array(info.bscans).keys()]});
    session.showBscan(viewer.current, now);
    notice(kChangedElsewhere);
  } catch (error) {
    say(String(error.message));
  }
}

// Looks now and then whether another page changed the review, unless a
// change of this page's own is under way.
async function lookForChangesElsewhere() {
  if (inFlight > 0 || revision === null || document.hidden || resegment.tracking) return;
  const shown = revision;
  try {
    const now = await api.json('/api/state');
    resegment.follow(now);
    if (inFlight === 0 && !resegment.tracking && revision === shown && now.revision !== shown) await catchUp(now);
  } catch (error) {
    say(String(error.message));
  }
}

const viewer = new BscanViewer(api, info, {canvas: byId('bscan'), pane: byId('bscan-pane'), readout: byId('readout')}, {
  moved: (bscan) => showingBscan(bscan),
  drawn: () => {
    document.documentElement.dataset.ready = '1';
  },
});
const enface = new EnfacePane(api, info, {canvas: byId('enface'), select: byId('enface-layer'), legend: byId('enface-legend')},
                              (bscan, ascan) => {
                                if (ascan !== null) viewer.mark(bscan, ascan);
                                viewer.open(bscan);
                              });
const flags = new FlagsPane(api, byId('flags'), (bscan, first, last) => {
  byId('stretch').value = '0';
  viewer.openPlace(bscan, first, last);
});
const editing = new Editing(info, {
  surface: byId('surface'), drawMode: byId('draw-mode'), undo: byId('undo'), redo: byId('redo'),
  from: byId('interp-from'), to: byId('interp-to'), first: byId('interp-first'), last: byId('interp-last'),
  interpolate: byId('interpolate'), confirm: byId('confirm'), follow: byId('follow'),
  interpolateDrawn: byId('interpolate-drawn'), drawnBscans: byId('drawn-bscans'),
}, review);
const session = new Session({
  grades: [...document.querySelectorAll('input[name=grade]')], volumeNote: byId('volume-note'),
  bscanNote: byId('bscan-note'), bscanNoteLabel: byId('bscan-note-label'), save: byId('save'),
  saveStatus: byId('save-status'), report: byId('report'), reportStatus: byId('report-status'),
  unsaved: byId('unsaved'),
}, review);
viewer.drawTool = editing.tool();
const resegment = new Resegment({button: byId('resegment'), status: byId('resegment-status'),
                                 goTo: byId('resegment-place'), notes: byId('resegment-notes'),
                                 noteList: byId('resegment-note-list')}, {
  api,
  say,
  state: () => state,
  // Every B-scan may have changed: all of them, the maps and the flags
  // are fetched again.
  applyResegmented: (now) => {
    applyState({...now, changedBscans: now.resegment.state === 'done' ? [...Array(info.bscans).keys()] : []});
  },
  goTo: (surface, bscan, ascan) => {
    editing.chooseSurface(surface);
    viewer.mark(bscan, ascan);
    viewer.open(bscan);
    viewer.takeKeys();
  },
});

const refreshMap = debounce(() => enface.refresh(), kRefreshDelay);
const refreshFlags = debounce(() => flags.refresh(), kRefreshDelay);

function applyState(answer) {
  state = answer;
  if (answer.revision !== undefined) revision = answer.revision;
  editing.update(state, viewer.current);
  session.update(state);
  enface.setMarks(state.edited || [], state.confirmed || []);
  const changed = answer.changedBscans || [];
  if (changed.length > 0) {
    viewer.invalidate(changed);
    refreshMap();
    refreshFlags();
  }
}

function showingBscan(bscan) {
  byId('bscan-number').value = String(bscan);
  enface.setCurrent(bscan);
  session.showBscan(bscan, state);
  editing.update(state, bscan);
}

// ---------------------------------------------------------------- controls

function buildLegend() {
  const legend = byId('surface-legend');
  info.surfaces.forEach((name, index) => {
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = true;
    box.id = `show-surface-${index}`;
    box.addEventListener('change', () => viewer.setHidden(index, !box.checked));
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = viewer.colours[index];
    label.append(box, swatch, `${index + 1} ${name}`);
    legend.append(label);
  });
}

function wireControls() {
  // The volume first: the document's name may be another review's.
  byId('volume-name').textContent = info.volumeFile || info.volume || 'StrativoReview';
  byId('document-name').textContent = info.documentFile ? `surfaces ${info.documentFile}` : '';
  document.title = `${info.volumeFile || info.volume || ''} StrativoReview`.trim();
  byId('bscan-count').textContent = `of 0-${info.bscans - 1}`;
  byId('bscan-number').max = String(info.bscans - 1);
  byId('bscan-number').addEventListener('change', (event) => {
    const value = Number(event.target.value);
    if (Number.isInteger(value)) viewer.open(value);
  });
  byId('prev').addEventListener('click', () => viewer.move(-1));
  byId('next').addEventListener('click', () => viewer.move(1));
  byId('zoom-in').addEventListener('click', () => viewer.zoomBy(1.5));
  byId('zoom-out').addEventListener('click', () => viewer.zoomBy(1 / 1.5));
  byId('zoom-reset').addEventListener('click', () => viewer.resetView());
  byId('stretch').addEventListener('change', (event) => viewer.setStretch(Number(event.target.value)));
  // A choice made in a menu is done: the arrow keys and digits go back to
  // the viewer instead of changing the menu again.
  for (const id of ['surface', 'stretch', 'enface-layer']) byId(id).addEventListener('change', () => viewer.takeKeys());
  const grey = () => viewer.setGrey(Number(byId('brightness').value), 2 ** (Number(byId('contrast').value) / 50));
  byId('brightness').addEventListener('input', grey);
  byId('contrast').addEventListener('input', grey);
  byId('draw-mode').addEventListener('change', (event) => byId('bscan').classList.toggle('drawing', event.target.checked));
  byId('edited-key').style.background = enfaceColours.edited;
  byId('confirmed-key').style.background = enfaceColours.confirmed;
  new ResizeObserver(() => {
    enface.layout();
    enface.render();
  }).observe(byId('enface-box'));
}

const kMoves = {ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1};

function onKey(event) {
  const key = event.key.toLowerCase();
  if (event.ctrlKey || event.metaKey) {
    const actions = {s: () => session.save(), z: () => (event.shiftKey ? editing.redo() : editing.undo()),
                     y: () => editing.redo()};
    if (!(key in actions) || (key !== 's' && typingInField(event))) return;
    event.preventDefault();
    actions[key]();
    return;
  }
  if (typingInField(event) || event.altKey) return;
  if (event.key in kMoves) {
    event.preventDefault();
    viewer.move(kMoves[event.key], event.timeStamp || performance.now());
  } else if (/^[1-9]$/.test(key)) {
    editing.chooseSurface(Number(key) - 1);
  } else if (key === 'd') {
    editing.toggleDrawing();
  } else if (key === 'f') {
    editing.toggleFollowing();
  } else if (key === 'r') {
    resegment.start();
  } else if (key === '+' || key === '=') {
    viewer.zoomBy(1.5);
  } else if (key === '-') {
    viewer.zoomBy(1 / 1.5);
  } else if (key === '0') {
    viewer.resetView();
  }
}

// ---------------------------------------------------------------- start

buildLegend();
wireControls();
const start = info.start || {};
notice([start.note ? start.note[0].toUpperCase() + start.note.slice(1) + '.' : '',
        start.recovery ? start.recovery[0].toUpperCase() + start.recovery.slice(1) + '.' : ''].join(' ').trim());
document.addEventListener('keydown', onKey);
try {
  state = await api.json('/api/state');
  session.restore(state);
  applyState(state);
  resegment.follow(state);
} catch (error) {
  say(String(error.message));
}
showingBscan(viewer.current);
viewer.show();
enface.refresh();
flags.refresh();
setInterval(lookForChangesElsewhere, kPollInterval);
// A tab brought back to the front looks at once.
document.addEventListener('visibilitychange', lookForChangesElsewhere);
