// The B-scan viewer: one B-scan at a time with the surfaces drawn over it,
// zoom and pan, brightness and contrast applied here to the server's grey
// bytes, and a readout of the voxel and the layer under the cursor.
//
// The view: at zoom 1 the whole B-scan fills the canvas, whose shape is the
// scan's true aspect (micrometres across against micrometres in depth),
// optionally stretched in depth. Pan is kept as a fraction of the canvas,
// so that resizing the window keeps the same part of the B-scan in view.

const kCacheSize = 24;  // B-scans kept (grey bytes and surfaces)
const kMostZoom = 40;
const kFallbackColours = ['#ff4d4d', '#ffa64d', '#ffff4d', '#4dff4d', '#4dffff', '#4d88ff', '#b84dff', '#ff4dd2'];

// A small least-recently-used map.
class Cache {
  constructor(size) {
    this.size = size;
    this.map = new Map();
  }
  get(key) {
    if (!this.map.has(key)) return undefined;
    const value = this.map.get(key);
    this.map.delete(key);
    this.map.set(key, value);
    return value;
  }
  set(key, value) {
    this.map.delete(key);
    this.map.set(key, value);
    if (this.map.size > this.size) this.map.delete(this.map.keys().next().value);
  }
  delete(key) {
    this.map.delete(key);
  }
}

// 256 grey levels after brightness (added, -128..128) and contrast (a factor
// about mid-grey).
function greyTable(brightness, contrast) {
  const table = new Uint8ClampedArray(256);
  for (let v = 0; v < 256; ++v) table[v] = Math.round((v - 128) * contrast + 128 + brightness);
  return table;
}

// The layers between neighbouring surfaces (the thickness readout names the
// one the cursor is in); every other entry of info.layers (total) spans more.
function adjacentLayers(info) {
  const layers = (info.layers || []).filter((layer) => layer.lower === layer.upper + 1);
  if (layers.length > 0) return layers;
  return info.surfaces.slice(1).map((name, i) => ({name: `${info.surfaces[i]} to ${name}`, upper: i, lower: i + 1}));
}

export class BscanViewer {
  // elements: {canvas, pane, readout}; on: {moved(bscan) once the current
  // B-scan changes (before it is drawn), drawn(bscan) once it is drawn}.
  constructor(api, info, elements, on) {
    this.api = api;
    this.info = info;
    this.canvas = elements.canvas;
    this.pane = elements.pane;
    this.readout = elements.readout;
    this.on = on;
    this.context = this.canvas.getContext('2d');
    this.colours = info.surfaceColours || info.surfaces.map((_, s) => kFallbackColours[s % kFallbackColours.length]);
    this.layers = adjacentLayers(info);
    this.greyCache = new Cache(kCacheSize);
    this.surfaceCache = new Cache(kCacheSize);
    this.current = Math.floor(info.bscans / 2);
    this.shown = null;  // {bscan, grey, surfaces} drawn now
    this.tickets = 0;   // show() calls made; only the latest draws
    this.picture = document.createElement('canvas');  // the shown B-scan after the grey table
    this.picture.width = info.ascans;
    this.picture.height = info.depth;
    this.table = greyTable(0, 1);
    this.stretch = 1;
    this.zoom = 1;
    this.panX = 0;  // the image's left edge, as a fraction of the canvas width
    this.panY = 0;
    this.hidden = new Set();
    this.highlight = null;  // {bscan, first, last}: a flag's place
    this.place = null;      // {bscan, first, last}: a flag's place to zoom on once shown
    this.marked = null;     // {bscan, ascan}: an A-scan chosen on the map
    this.clamps = [];       // [{surface, bscan, first, last}]: where the last correction stopped
    this.stroke = null;     // [{x, z}]: a surface being drawn, in image coordinates
    this.waiting = [];      // performance.now() of moves not yet drawn
    this.drawTool = null;   // {active(), begin(point), end(points, bscan)}: draw mode's
    this.listen();
    new ResizeObserver(() => this.layout()).observe(this.pane);
    this.layout();
  }

  // ---------------------------------------------------------------- moving

  // Opens B-scan `bscan`. `since`: the time of the input that asked for it,
  // to time the move (window.reviewTimings).
  open(bscan, since = null) {
    const next = Math.min(this.info.bscans - 1, Math.max(0, Math.round(bscan)));
    if (next === this.current && this.shown && this.shown.bscan === next) return;  // no move (at an end)
    if (since !== null) this.waiting.push(since);
    this.current = next;
    this.on.moved(next);
    this.show();
  }

  move(step, since = null) {
    this.open(this.current + step, since);
  }

  // Forgets the surfaces of B-scans an edit changed, and redraws the current
  // one if it is among them.
  invalidate(bscans) {
    for (const y of bscans) this.surfaceCache.delete(y);
    if (bscans.includes(this.current)) this.show();
  }

  async load(bscan) {
    let grey = this.greyCache.get(bscan);
    let surfaces = this.surfaceCache.get(bscan);
    if (!grey) {
      grey = this.api.bytes(`/api/bscan/${bscan}`);
      this.greyCache.set(bscan, grey);
    }
    if (!surfaces) {
      surfaces = this.api.json(`/api/surfaces/${bscan}`).then((answer) => answer.surfaces);
      this.surfaceCache.set(bscan, surfaces);
    }
    try {
      return {bscan, grey: await grey, surfaces: await surfaces};
    } catch (error) {
      this.greyCache.delete(bscan);
      this.surfaceCache.delete(bscan);
      throw error;
    }
  }

  async show() {
    const bscan = this.current;
    const ticket = ++this.tickets;
    let loaded;
    try {
      loaded = await this.load(bscan);
    } catch (error) {
      this.readout.textContent = String(error.message);
      return;
    }
    // The reviewer has moved on meanwhile, or an edit asked for newer surfaces.
    if (ticket !== this.tickets) return;
    const newGrey = !this.shown || this.shown.grey !== loaded.grey;
    this.shown = loaded;
    if (newGrey) this.paintPicture();
    if (this.place && this.place.bscan === bscan) this.zoomOnPlace();
    this.render();
    this.finishTimings();
    this.on.drawn(bscan);
    this.prefetch(bscan);
  }

  prefetch(bscan) {
    for (const y of [bscan + 1, bscan - 1]) {
      if (y >= 0 && y < this.info.bscans) this.load(y).catch(() => {});
    }
  }

  // Every move waiting for a B-scan ends when one is drawn: a key held down
  // may ask for B-scans faster than they can be drawn, and the wait it feels
  // is until the screen catches up.
  finishTimings() {
    const now = performance.now();
    for (const since of this.waiting) window.reviewTimings.moves.push(now - since);
    this.waiting = [];
  }

  // ---------------------------------------------------------------- view

  setStretch(stretch) {
    this.stretch = stretch;
    this.layout();
  }

  setGrey(brightness, contrast) {
    this.table = greyTable(brightness, contrast);
    if (this.shown) {
      this.paintPicture();
      this.render();
    }
  }

  setHidden(surface, hidden) {
    if (hidden) this.hidden.add(surface);
    else this.hidden.delete(surface);
    this.render();
  }

  setHighlight(bscan, first, last) {
    this.highlight = {bscan, first, last};
    this.centreOn((first + last + 1) / 2);
  }

  setClamps(runs) {
    this.clamps = runs;
    this.render();
  }

  // Opens a flag's place: the pane filled, zoomed on the retina there with
  // A-scans first..last highlighted and in view (once the B-scan is in).
  openPlace(bscan, first, last) {
    this.highlight = {bscan, first, last};
    this.place = {bscan, first, last};
    this.stretch = 0;
    this.layout();
    if (this.shown && this.shown.bscan === bscan && this.current === bscan) this.zoomOnPlace();
    else this.open(bscan);
  }

  // The zoom that shows the surfaces' depths about the place with a margin,
  // as long as the place's A-scans and some beside them stay in view.
  zoomOnPlace() {
    const {first, last} = this.place;
    this.place = null;
    const {ascans, depth} = this.info;
    const run = last - first + 1;
    const from = Math.max(0, first - run - 8);
    const to = Math.min(ascans - 1, last + run + 8);
    let top = Infinity;
    let bottom = -Infinity;
    for (const surface of this.shown.surfaces) {
      for (let x = from; x <= to; ++x) {
        const z = surface.depths[x];
        if (z === null || z === undefined) continue;
        top = Math.min(top, z);
        bottom = Math.max(bottom, z);
      }
    }
    if (top > bottom) {
      top = 0;
      bottom = depth - 1;
    }
    const margin = 0.25 * (bottom - top) + 6;
    const byDepth = depth / (bottom - top + 2 * margin);
    const byWidth = ascans / (run + 16);
    this.zoom = Math.min(kMostZoom, Math.max(1, Math.min(byDepth, byWidth)));
    this.panX = 0.5 - ((first + last + 1) / 2 / ascans) * this.zoom;
    this.panY = 0.5 - ((top + bottom + 1) / 2 / depth) * this.zoom;
    this.clampPan();
    this.render();
  }

  mark(bscan, ascan) {
    this.marked = {bscan, ascan};
    this.centreOn(ascan + 0.5);
  }

  // Puts column `x` (image coordinates) in the middle when zoomed in.
  centreOn(x) {
    this.panX = 0.5 - (x / this.info.ascans) * this.zoom;
    this.clampPan();
    this.render();
  }

  zoomBy(factor, atX = 0.5, atY = 0.5) {
    const zoom = Math.min(kMostZoom, Math.max(1, this.zoom * factor));
    // Keep the point under (atX, atY), fractions of the canvas, in place.
    this.panX = atX - (atX - this.panX) * (zoom / this.zoom);
    this.panY = atY - (atY - this.panY) * (zoom / this.zoom);
    this.zoom = zoom;
    this.clampPan();
    this.render();
  }

  resetView() {
    this.zoom = 1;
    this.panX = this.panY = 0;
    this.render();
  }

  // The image always covers the canvas.
  clampPan() {
    const least = 1 - this.zoom;
    this.panX = Math.min(0, Math.max(least, this.panX));
    this.panY = Math.min(0, Math.max(least, this.panY));
  }

  layout() {
    const {ascans, depth, voxelSizeUm} = this.info;
    // Stretch 0 fills the pane, whatever the aspect.
    const fill = this.pane.clientHeight / Math.max(1, this.pane.clientWidth);
    const aspect = this.stretch > 0 ? (depth * voxelSizeUm.z * this.stretch) / (ascans * voxelSizeUm.x) : fill;
    const width = Math.max(1, Math.min(this.pane.clientWidth, this.pane.clientHeight / aspect));
    const ratio = window.devicePixelRatio || 1;
    this.canvas.style.width = `${width}px`;
    this.canvas.style.height = `${width * aspect}px`;
    this.canvas.width = Math.max(1, Math.round(width * ratio));
    this.canvas.height = Math.max(1, Math.round(width * aspect * ratio));
    this.render();
  }

  // Image coordinates (A-scans, voxels in depth) of a point given in the
  // canvas's own pixels, and back.
  screenScale() {
    return {
      x: (this.canvas.width * this.zoom) / this.info.ascans,
      z: (this.canvas.height * this.zoom) / this.info.depth,
      left: this.panX * this.canvas.width,
      top: this.panY * this.canvas.height,
    };
  }

  toImage(event) {
    const box = this.canvas.getBoundingClientRect();
    const fx = (event.clientX - box.left) / box.width;
    const fy = (event.clientY - box.top) / box.height;
    return {
      x: ((fx - this.panX) / this.zoom) * this.info.ascans,
      z: ((fy - this.panY) / this.zoom) * this.info.depth,
      fx,
      fy,
    };
  }

  // ---------------------------------------------------------------- drawing

  paintPicture() {
    const grey = this.shown.grey;
    const image = new ImageData(this.info.ascans, this.info.depth);
    const pixels = new Uint32Array(image.data.buffer);
    const table = this.table;
    for (let i = 0; i < grey.length; ++i) {
      const v = table[grey[i]];
      pixels[i] = 0xff000000 | (v << 16) | (v << 8) | v;  // little-endian RGBA
    }
    this.picture.getContext('2d').putImageData(image, 0, 0);
  }

  render() {
    const c = this.context;
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.fillStyle = '#000';
    c.fillRect(0, 0, this.canvas.width, this.canvas.height);
    if (!this.shown) return;
    const s = this.screenScale();
    c.imageSmoothingEnabled = false;
    c.drawImage(this.picture, s.left, s.top, this.info.ascans * s.x, this.info.depth * s.z);
    this.drawHighlight(s);
    this.drawSurfaces(s);
    this.drawMark(s);
    this.drawClamps(s);
    this.drawStroke(s);
    this.canvas.dataset.bscan = String(this.shown.bscan);
    // The part of the B-scan in view, in A-scans and voxels (for tests).
    const seen = (pan, size) => [(-pan / this.zoom) * size, ((1 - pan) / this.zoom) * size].map((v) => v.toFixed(1));
    this.canvas.dataset.view = [...seen(this.panX, this.info.ascans), ...seen(this.panY, this.info.depth)].join(' ');
  }

  drawSurfaces(s) {
    const c = this.context;
    c.lineWidth = Math.max(1, (window.devicePixelRatio || 1) * 1.25);
    this.shown.surfaces.forEach((surface, index) => {
      if (this.hidden.has(index)) return;
      c.strokeStyle = this.colours[index];
      c.beginPath();
      let drawing = false;
      surface.depths.forEach((z, x) => {
        if (z === null) {
          drawing = false;
          return;
        }
        const px = s.left + (x + 0.5) * s.x;
        const pz = s.top + (z + 0.5) * s.z;
        if (drawing) c.lineTo(px, pz);
        else c.moveTo(px, pz);
        drawing = true;
      });
      c.stroke();
    });
  }

  drawHighlight(s) {
    const h = this.highlight;
    if (!h || h.bscan !== this.shown.bscan) return;
    const c = this.context;
    const left = s.left + h.first * s.x;
    const width = (h.last - h.first + 1) * s.x;
    c.fillStyle = 'rgba(255, 230, 0, 0.14)';
    c.fillRect(left, 0, width, this.canvas.height);
    c.strokeStyle = 'rgba(255, 230, 0, 0.8)';
    c.lineWidth = 1;
    c.strokeRect(left, -1, width, this.canvas.height + 2);
  }

  // The neighbour's stretch a correction stopped on: a thick red line over
  // it, with a bar at each end.
  drawClamps(s) {
    const c = this.context;
    const width = Math.max(3, (window.devicePixelRatio || 1) * 3);
    for (const run of this.clamps) {
      if (run.bscan !== this.shown.bscan) continue;
      const depths = this.shown.surfaces[run.surface].depths;
      const point = (x) => [s.left + (x + 0.5) * s.x, s.top + (depths[x] + 0.5) * s.z];
      c.strokeStyle = '#ff2020';
      c.lineWidth = width;
      c.beginPath();
      for (let x = run.first; x <= run.last; ++x) {
        if (depths[x] === null) continue;
        const [px, pz] = point(x);
        if (x === run.first) c.moveTo(px - s.x / 2, pz);
        c.lineTo(px, pz);
        if (x === run.last) c.lineTo(px + s.x / 2, pz);
      }
      c.stroke();
      for (const x of [run.first, run.last]) {
        if (depths[x] === null) continue;
        const [px, pz] = point(x);
        c.fillStyle = '#ff2020';
        c.fillRect(px - width / 2, pz - 4 * width, width, 8 * width);
      }
    }
  }

  drawMark(s) {
    const m = this.marked;
    if (!m || m.bscan !== this.shown.bscan) return;
    const c = this.context;
    const x = s.left + (m.ascan + 0.5) * s.x;
    c.save();
    c.setLineDash([6, 4]);
    c.strokeStyle = '#ffffff';
    c.lineWidth = 1;
    c.beginPath();
    c.moveTo(x, 0);
    c.lineTo(x, this.canvas.height);
    c.stroke();
    c.restore();
  }

  drawStroke(s) {
    if (!this.stroke || this.stroke.length === 0) return;
    const c = this.context;
    c.strokeStyle = '#ffffff';
    c.lineWidth = Math.max(1.5, (window.devicePixelRatio || 1) * 2);
    c.beginPath();
    this.stroke.forEach((p, i) => {
      const px = s.left + p.x * s.x;
      const pz = s.top + p.z * s.z;
      if (i === 0) c.moveTo(px, pz);
      else c.lineTo(px, pz);
    });
    c.stroke();
  }

  // ---------------------------------------------------------------- readout

  describe(point) {
    const x = Math.floor(point.x);
    const z = Math.floor(point.z);
    if (!this.shown || x < 0 || x >= this.info.ascans || z < 0 || z >= this.info.depth) return '';
    const um = (z * this.info.voxelSizeUm.z).toFixed(1);
    let text = `B-scan ${this.shown.bscan}, A-scan ${x}, depth ${z} (${um} um)`;
    const depths = this.shown.surfaces.map((surface) => surface.depths[x]);
    for (const layer of this.layers) {
      const top = depths[layer.upper];
      const bottom = depths[layer.lower];
      if (top === null || bottom === null || top === undefined || bottom === undefined) continue;
      if (z >= top && z < bottom) {
        const thickness = ((bottom - top) * this.info.voxelSizeUm.z).toFixed(1);
        const bounds = layer.bounds || `${this.info.surfaces[layer.upper]} to ${this.info.surfaces[layer.lower]}`;
        text += ` | ${layer.name} (${bounds}): ${thickness} um`;
        break;
      }
    }
    return text;
  }

  // ---------------------------------------------------------------- input

  // Sends the keys to the viewer again (the page's shortcuts), out of any
  // menu or field that held them.
  takeKeys() {
    this.canvas.focus({preventScroll: true});
  }

  listen() {
    const canvas = this.canvas;
    let panning = null;  // {x, y, panX, panY} at the press
    canvas.addEventListener('pointerdown', (event) => {
      // The press is taken over below (preventDefault), which would keep the
      // focus where it was, in a menu that then eats the arrow keys.
      this.takeKeys();
      const point = this.toImage(event);
      if (event.button === 0 && this.drawTool && this.drawTool.active()) {
        event.preventDefault();
        canvas.setPointerCapture(event.pointerId);
        this.stroke = [point];
        this.drawTool.begin(point);
        this.render();
        return;
      }
      if (event.button === 0 || event.button === 1) {
        event.preventDefault();
        canvas.setPointerCapture(event.pointerId);
        panning = {x: event.clientX, y: event.clientY, panX: this.panX, panY: this.panY};
      }
    });
    canvas.addEventListener('pointermove', (event) => {
      const point = this.toImage(event);
      this.readout.textContent = this.describe(point);
      if (this.stroke) {
        // Every coalesced event, so that a fast stroke keeps its shape.
        const events = event.getCoalescedEvents ? event.getCoalescedEvents() : [event];
        for (const e of events.length ? events : [event]) this.stroke.push(this.toImage(e));
        this.render();
      } else if (panning) {
        const box = canvas.getBoundingClientRect();
        this.panX = panning.panX + (event.clientX - panning.x) / box.width;
        this.panY = panning.panY + (event.clientY - panning.y) / box.height;
        this.clampPan();
        this.render();
      }
    });
    const release = (event) => {
      if (this.stroke) {
        this.stroke.push(this.toImage(event));
        const stroke = this.stroke;
        this.stroke = null;
        this.drawTool.end(stroke, this.shown ? this.shown.bscan : this.current);
        this.render();
      }
      panning = null;
    };
    canvas.addEventListener('pointerup', release);
    canvas.addEventListener('pointercancel', () => {
      this.stroke = null;
      panning = null;
      this.render();
    });
    canvas.addEventListener('pointerleave', () => {
      if (!this.stroke) this.readout.textContent = '';
    });
    canvas.addEventListener('auxclick', (event) => event.preventDefault());
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      if (event.ctrlKey) {
        const point = this.toImage(event);
        this.zoomBy(event.deltaY < 0 ? 1.25 : 0.8, point.fx, point.fy);
      } else if (event.deltaY !== 0) {
        this.move(event.deltaY > 0 ? 1 : -1, event.timeStamp || performance.now());
      }
    }, {passive: false});
  }
}
