// Re-segmentation from the page: the button (and key R) starts it, the
// header shows its step, steps done and seconds while it runs, polling the
// state; B-scans stay browsable meanwhile. When it is done the page takes
// the new surfaces in (every B-scan, the maps, the flags) and says how many
// columns changed; when it fails it says why and, for pins that cannot all
// hold, offers to open the place.

const kPollInterval = 500;  // ms between looks at a re-segmentation under way

export class Resegment {
  // elements: {button, status, goTo, notes, noteList}; review: {api, say, state(),
  // applyResegmented(state), goTo(surface, bscan, ascan)}.
  constructor(elements, review) {
    this.e = elements;
    this.review = review;
    this.tracking = false;  // a run of this page's (or found running) is followed
    this.conflict = null;
    this.e.button.addEventListener('click', () => this.start());
    this.e.goTo.addEventListener('click', () => {
      if (this.conflict) this.review.goTo(this.conflict.surface, this.conflict.bscan, this.conflict.ascan);
    });
    this.e.notes.addEventListener('click', () => this.showNotes(this.e.noteList.hidden));
  }

  // What the searches did to follow the corrections (widened separations,
  // pins they went round): a button with their count opens the list under
  // the header, so that the outcome line stays one line.
  setNotes(notes) {
    this.e.noteList.replaceChildren(
        ...notes.map((note) => Object.assign(document.createElement('li'), {textContent: note})));
    this.e.notes.hidden = notes.length === 0;
    this.e.notes.textContent = `${notes.length} note${notes.length === 1 ? '' : 's'}`;
    this.showNotes(false);
  }

  showNotes(open) {
    this.e.noteList.hidden = !open || this.e.notes.hidden;
    this.e.notes.setAttribute('aria-expanded', String(!this.e.noteList.hidden));
  }

  async start() {
    if (this.tracking) return;
    this.tracking = true;
    this.e.button.disabled = true;
    this.show({state: 'running', step: 'starting', done: 0, total: 0, seconds: 0});
    try {
      const answer = await this.review.api.post('/api/resegment', {});
      this.show(answer.resegment);
    } catch (error) {
      this.tracking = false;
      this.e.button.disabled = false;
      this.e.status.textContent = '';
      this.review.say(String(error.message));
      return;
    }
    this.poll();
  }

  // Picks up a run that was under way when the page loaded.
  follow(state) {
    if (!this.tracking && state.resegment && state.resegment.state === 'running') {
      this.tracking = true;
      this.e.button.disabled = true;
      this.show(state.resegment);
      this.poll();
    }
  }

  async poll() {
    let now;
    try {
      now = await this.review.api.json('/api/state');
    } catch (error) {
      this.review.say(String(error.message));
      setTimeout(() => this.poll(), kPollInterval);
      return;
    }
    const run = now.resegment;
    this.show(run);
    if (run.state === 'running') {
      setTimeout(() => this.poll(), kPollInterval);
      return;
    }
    this.tracking = false;
    this.e.button.disabled = false;
    this.review.applyResegmented(now);
    document.documentElement.dataset.resegment = run.state;
  }

  show(run) {
    if (!run) return;
    this.conflict = run.state === 'failed' ? run.conflict : null;
    this.e.goTo.hidden = !this.conflict;
    if (this.conflict) this.e.goTo.textContent = `Open B-scan ${this.conflict.bscan}`;
    this.e.status.dataset.state = run.state;
    if (run.state !== 'done' && run.state !== 'failed') this.setNotes([]);
    if (run.state === 'running') {
      const steps = run.total > 0 ? ` (${run.done}/${run.total})` : '';
      this.e.status.textContent = `Re-segmenting: ${run.step}${steps}, ${Math.round(run.seconds || 0)} s`;
    } else if (run.state === 'idle') {
      this.e.status.textContent = '';
    } else {
      this.e.status.textContent = `${run.message}.`.replace(/\.\.$/, '.');
      this.setNotes(run.notes || []);
    }
  }
}
