// Corrections: a surface drawn anew along the mouse's path on the B-scan,
// interpolated across the B-scans between two drawn ones, undo and redo,
// and the B-scan confirmed as reviewed. The server clamps every depth
// between the surface's neighbours; the page only sends what was drawn.

// One whole-voxel depth per A-scan over the columns a stroke crossed, from
// its points in image coordinates ({x, z}: A-scans and voxels, pixel centres
// at +0.5). Columns skipped between two points of a fast stroke take the
// depth on the straight line between them; where the stroke passes a column
// twice, the later pass wins. Returns {first, depths} or null.
export function strokeDepths(points, ascans, depth) {
  const column = (p) => Math.min(ascans - 1, Math.max(0, Math.floor(p.x)));
  const level = (z) => Math.min(depth - 1, Math.max(0, Math.round(z - 0.5)));
  const drawn = new Map();
  points.forEach((b, i) => {
    const a = i > 0 ? points[i - 1] : b;
    const ca = column(a);
    const cb = column(b);
    const step = cb >= ca ? 1 : -1;
    for (let c = ca; c !== cb + step; c += step) {
      const t = cb === ca ? 1 : (c - ca) / (cb - ca);
      drawn.set(c, level(a.z + t * (b.z - a.z)));
    }
  });
  if (drawn.size === 0) return null;
  const first = Math.min(...drawn.keys());
  const last = Math.max(...drawn.keys());
  const depths = [];
  for (let c = first; c <= last; ++c) depths.push(drawn.get(c));
  return {first, depths};
}

export class Editing {
  // elements: the controls (see index.html); review: {send(path, body),
  // current(), state()}.
  constructor(info, elements, review) {
    this.info = info;
    this.e = elements;
    this.review = review;
    this.drawn = info.surfaces.map(() => []);  // per surface: [{bscan, first, last}], oldest first
    info.surfaces.forEach((name, index) => this.e.surface.add(new Option(`${index + 1} ${name}`, String(index))));
    this.e.surface.addEventListener('change', () => this.chooseSurface(this.surface()));
    this.e.undo.addEventListener('click', () => this.undo());
    this.e.redo.addEventListener('click', () => this.redo());
    this.e.interpolate.addEventListener('click', () => this.interpolate());
    this.e.interpolateDrawn.addEventListener('click', () => this.interpolateDrawn());
    this.e.confirm.addEventListener('change', () =>
      this.review.send('/api/confirm', {bscan: this.review.current(), confirmed: this.e.confirm.checked}));
  }

  surface() {
    return Number(this.e.surface.value);
  }

  chooseSurface(index) {
    if (index < 0 || index >= this.info.surfaces.length) return;
    this.e.surface.value = String(index);
    this.prefillInterpolation();
    this.update(this.review.state(), this.review.current());
  }

  drawing() {
    return this.e.drawMode.checked;
  }

  toggleDrawing() {
    this.e.drawMode.checked = !this.e.drawMode.checked;
    this.e.drawMode.dispatchEvent(new Event('change'));
  }

  toggleFollowing() {
    this.e.follow.checked = !this.e.follow.checked;
  }

  // The viewer's tool while draw mode is on.
  tool() {
    return {
      active: () => this.drawing(),
      begin: () => this.review.showClamps([]),
      end: (points, bscan) => this.sendStroke(points, bscan),
    };
  }

  async sendStroke(points, bscan) {
    const stroke = strokeDepths(points, this.info.ascans, this.info.depth);
    if (!stroke) return;
    const surface = this.surface();
    const answer = await this.review.send('/api/draw', {surface, bscan, first: stroke.first, depths: stroke.depths,
                                                        follow: this.e.follow.checked});
    if (!answer) return;
    this.tellClamps(answer.clamped || [], true);
    this.drawn[surface].push({bscan, first: stroke.first, last: stroke.first + stroke.depths.length - 1});
    this.prefillInterpolation();
  }

  // From and to: the last two B-scans drawn on the chosen surface; first and
  // last: the union of the A-scans drawn on them.
  prefillInterpolation() {
    const strokes = this.drawn[this.surface()];
    const bscans = [];
    for (let i = strokes.length - 1; i >= 0 && bscans.length < 2; --i) {
      if (!bscans.includes(strokes[i].bscan)) bscans.push(strokes[i].bscan);
    }
    if (bscans.length < 2) return;
    const mine = strokes.filter((s) => bscans.includes(s.bscan));
    this.e.from.value = String(Math.min(...bscans));
    this.e.to.value = String(Math.max(...bscans));
    this.e.first.value = String(Math.min(...mine.map((s) => s.first)));
    this.e.last.value = String(Math.max(...mine.map((s) => s.last)));
  }

  async interpolate() {
    const fields = [this.e.from, this.e.to, this.e.first, this.e.last].map((field) => field.value.trim());
    if (fields.some((text) => !/^\d+$/.test(text))) {
      this.review.say('Interpolation needs whole numbers: from and to B-scan, first and last A-scan.');
      return;
    }
    const [from, to, first, last] = fields.map(Number);
    const answer = await this.review.send('/api/interpolate', {surface: this.surface(), from, to, first, last});
    if (answer) this.tellClamps(answer.clamped || [], false);
  }

  // Says, and shows on the B-scan, where a correction stopped on a
  // neighbour, and what to do instead: a stroke can take the surfaces below
  // with it, an interpolation cannot.
  tellClamps(runs, byStroke) {
    this.review.showClamps(runs);
    if (runs.length === 0) return;
    const places = runs.slice(0, 4).map((r) =>
      `${r.name} at A-scans ${r.first === r.last ? r.first : `${r.first}-${r.last}`} of B-scan ${r.bscan}`);
    const more = runs.length - 4;
    if (more > 0) places.push(`${more} more place${more === 1 ? '' : 's'}`);
    const below = runs.some((r) => r.surface > this.surface());
    let advice = ' Correct the surface above first.';
    if (below && byStroke) advice = ' To move the surfaces below with it, tick "surfaces below follow" (F) and draw again.';
    else if (below) advice = ' An interpolation moves no other surface: correct the one below first, or draw with "surfaces below follow" (F).';
    this.review.say(`Stopped on ${places.join(', ')}: a correction never pushes a neighbour.${advice}`);
  }

  async interpolateDrawn() {
    const surface = this.surface();
    const answer = await this.review.send('/api/interpolate-drawn', {surface});
    if (!answer) return;
    if ((answer.changedBscans || []).length === 0) {
      this.review.say(`Nothing to interpolate: draw ${this.info.surfaces[surface]} on two B-scans or more first.`);
    }
    this.tellClamps(answer.clamped || [], false);
  }

  undo() {
    this.review.send('/api/undo', {});
  }

  redo() {
    this.review.send('/api/redo', {});
  }

  // The controls that follow the state and the B-scan shown.
  update(state, bscan) {
    const drawn = ((state.drawnBscans || [])[this.surface()] || []);
    this.e.drawnBscans.textContent = drawn.length ? `drawn: ${drawn.join(', ')}` : '';
    this.e.undo.disabled = !state.canUndo;
    this.e.redo.disabled = !state.canRedo;
    this.e.confirm.checked = (state.confirmed || []).includes(bscan);
  }
}
