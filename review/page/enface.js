// The en-face pane: a layer's thickness map (the total retina's at first)
// coloured as the report colours it, or the mean-intensity projection; a
// line across the current B-scan, and ticks beside the map for the B-scans
// edited and confirmed. A click opens the B-scan and A-scan under it.

const kStripWidth = 14;  // CSS pixels beside the map for the ticks
const kProjection = 'projection';
const kNoThickness = [34, 34, 34];  // columns without a thickness: disc, undefined, missing
const kEditedColour = '#ff9f1a';
const kConfirmedColour = '#3ddc84';

function put(data, i, rgb) {
  data[4 * i] = rgb[0];
  data[4 * i + 1] = rgb[1];
  data[4 * i + 2] = rgb[2];
  data[4 * i + 3] = 255;
}

function hexToRgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// Which range the map's colours run over, as the report's captions say: the
// layer's fixed one, or one fitted to this eye where the fixed one would
// draw most of the map in its end colours (the server chooses, by the
// report's rule).
function rangeSource(layer) {
  const fixed = layer.fixedRangeUm;
  if (!layer.rangeFitted) return fixed ? `the layer's fixed range` : 'no column measured';
  if (!fixed) return `this map's own range (no fixed range for this layer)`;
  return `fitted to this eye (the fixed range, ${fixed[0]} to ${fixed[1]} um, would show it in its end colours)`;
}

export class EnfacePane {
  // elements: {canvas, select, legend}; onPick(bscan, ascan) after a click.
  constructor(api, info, elements, onPick) {
    this.api = api;
    this.info = info;
    this.canvas = elements.canvas;
    this.select = elements.select;
    this.legend = elements.legend;
    this.onPick = onPick;
    this.map = document.createElement('canvas');
    this.map.width = info.ascans;
    this.map.height = info.bscans;
    this.colourMap = (info.colourMap || []).map(hexToRgb);
    if (this.colourMap.length === 0) {
      for (let i = 0; i < 256; ++i) this.colourMap.push([i, i, i]);
    }
    this.current = 0;
    this.edited = new Set();
    this.confirmed = new Set();
    this.loaded = false;
    this.generation = 0;
    this.fillSelect();
    this.select.addEventListener('change', () => this.refresh());
    this.canvas.addEventListener('click', (event) => this.pick(event));
  }

  fillSelect() {
    const layers = this.info.layers || [];
    layers.forEach((layer, index) => {
      const option = new Option(`${layer.name} thickness`, String(index));
      this.select.add(option);
    });
    this.select.add(new Option('intensity projection', kProjection));
    // The total retina (the last layer) first.
    this.select.value = layers.length > 0 ? String(layers.length - 1) : kProjection;
  }

  // Fetches the chosen map again (after edits, or another choice).
  async refresh() {
    const choice = this.select.value;
    const generation = ++this.generation;
    try {
      const pixels = choice === kProjection ? await this.projectionPixels() : await this.thicknessPixels(Number(choice));
      if (generation !== this.generation) return;
      this.map.getContext('2d').putImageData(pixels, 0, 0);
      this.loaded = true;
      this.render();
    } catch (error) {
      this.legend.textContent = String(error.message);
    }
  }

  async projectionPixels() {
    const grey = await this.api.bytes('/api/enface/projection');
    const image = new ImageData(this.info.ascans, this.info.bscans);
    for (let i = 0; i < grey.length; ++i) {
      put(image.data, i, [grey[i], grey[i], grey[i]]);
    }
    this.legend.textContent = 'mean intensity of each A-scan';
    return image;
  }

  async thicknessPixels(index) {
    const layer = this.info.layers[index];
    const thickness = await this.api.floats(`/api/enface/thickness/${index}`);
    const [low, high] = layer.rangeUm;
    const image = new ImageData(this.info.ascans, this.info.bscans);
    const last = this.colourMap.length - 1;
    for (let i = 0; i < thickness.length; ++i) {
      const t = thickness[i];
      let colour = kNoThickness;
      if (!Number.isNaN(t)) {
        const f = Math.min(1, Math.max(0, (t - low) / (high - low)));
        colour = this.colourMap[Math.round(f * last)];
      }
      put(image.data, i, colour);
    }
    this.legend.textContent =
      `${layer.name} (${layer.bounds}): ${low} to ${high} um, dark to light, ${rangeSource(layer)}`;
    return image;
  }

  setCurrent(bscan) {
    this.current = bscan;
    this.render();
  }

  setMarks(edited, confirmed) {
    this.edited = new Set(edited);
    this.confirmed = new Set(confirmed);
    this.render();
  }

  // The map at the grid's true aspect, the width of the pane less the strip.
  layout() {
    const {ascans, bscans, voxelSizeUm} = this.info;
    const pane = this.canvas.parentElement;
    const mapWidth = Math.max(60, pane.clientWidth - kStripWidth - 2);
    const mapHeight = (mapWidth * bscans * voxelSizeUm.y) / (ascans * voxelSizeUm.x);
    const ratio = window.devicePixelRatio || 1;
    this.canvas.style.width = `${mapWidth + kStripWidth}px`;
    this.canvas.style.height = `${mapHeight}px`;
    this.canvas.width = Math.round((mapWidth + kStripWidth) * ratio);
    this.canvas.height = Math.round(mapHeight * ratio);
    this.mapPixels = Math.round(mapWidth * ratio);
  }

  render() {
    if (!this.mapPixels) this.layout();
    const c = this.canvas.getContext('2d');
    const width = this.mapPixels;
    const height = this.canvas.height;
    const rowHeight = height / this.info.bscans;
    c.fillStyle = '#111';
    c.fillRect(0, 0, this.canvas.width, height);
    if (this.loaded) {
      c.imageSmoothingEnabled = false;
      c.drawImage(this.map, 0, 0, width, height);
    }
    const ratio = window.devicePixelRatio || 1;
    const strip = this.canvas.width - width;
    // Edited ticks on the strip's left half, confirmed on its right half.
    const tick = Math.max(ratio, rowHeight);
    c.fillStyle = kEditedColour;
    for (const y of this.edited) c.fillRect(width + 1, y * rowHeight, strip / 2 - 1, tick);
    c.fillStyle = kConfirmedColour;
    for (const y of this.confirmed) c.fillRect(width + strip / 2, y * rowHeight, strip / 2, tick);
    // The current B-scan.
    c.strokeStyle = '#ffffff';
    c.lineWidth = Math.max(1, ratio);
    c.beginPath();
    const y = (this.current + 0.5) * rowHeight;
    c.moveTo(0, y);
    c.lineTo(this.canvas.width, y);
    c.stroke();
  }

  pick(event) {
    const box = this.canvas.getBoundingClientRect();
    const mapWidth = (box.width * this.mapPixels) / this.canvas.width;
    const x = event.clientX - box.left;
    const bscan = Math.floor(((event.clientY - box.top) / box.height) * this.info.bscans);
    const ascan = Math.min(this.info.ascans - 1, Math.floor((x / mapWidth) * this.info.ascans));
    if (bscan < 0 || bscan >= this.info.bscans) return;
    this.onPick(bscan, x < mapWidth ? ascan : null);
  }
}

export const enfaceColours = {edited: kEditedColour, confirmed: kConfirmedColour};
