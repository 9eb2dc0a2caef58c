// The review as a whole: the grade and the volume's note, a note per
// B-scan, saving, the report of the saved document, and the warning before
// leaving with unsaved changes. Notes are sent once typing pauses; a
// pending one is sent at once before a save or when the B-scan changes.

const kNoteDelay = 600;  // ms of no typing before a note is sent

export class Session {
  // elements: the controls (see index.html); review: {send(path, body),
  // state(), debounce(action, delay)}.
  constructor(elements, review) {
    this.e = elements;
    this.review = review;
    const debounce = review.debounce;
    this.noteBscan = null;  // the B-scan the note field shows
    this.sendGrade = debounce(() => this.review.send('/api/grade', {grade: this.grade(), note: this.e.volumeNote.value}),
                              kNoteDelay);
    this.sendBscanNote = debounce((bscan, note) => this.review.send('/api/bscan-note', {bscan, note}), kNoteDelay);
    for (const radio of this.e.grades) {
      radio.addEventListener('change', () => {
        this.sendGrade();
        this.sendGrade.flush();
      });
    }
    this.e.volumeNote.addEventListener('input', () => this.sendGrade());
    this.e.bscanNote.addEventListener('input', () => this.sendBscanNote(this.noteBscan, this.e.bscanNote.value));
    this.e.save.addEventListener('click', () => this.save());
    this.e.report.addEventListener('click', () => this.report());
    window.addEventListener('beforeunload', (event) => {
      const state = this.review.state();
      if (state && state.unsaved) {
        event.preventDefault();
        event.returnValue = '';
      }
    });
  }

  grade() {
    const chosen = this.e.grades.find((radio) => radio.checked);
    return chosen ? chosen.value : '';
  }

  // Fills the grade and the volume's note from the state (once, at the start:
  // afterwards the fields are the reviewer's).
  restore(state) {
    for (const radio of this.e.grades) radio.checked = radio.value === state.grade;
    this.e.volumeNote.value = state.note || '';
  }

  // The note field follows the B-scan shown.
  showBscan(bscan, state) {
    this.sendBscanNote.flush();
    this.noteBscan = bscan;
    this.e.bscanNoteLabel.textContent = `Note on B-scan ${bscan}`;
    this.e.bscanNote.value = (state && state.bscanNotes && state.bscanNotes[String(bscan)]) || '';
  }

  // Drops the notes typed but not sent: the review changed elsewhere, and
  // the fields show what it holds now.
  discardPending() {
    this.sendGrade.cancel();
    this.sendBscanNote.cancel();
  }

  async flushNotes() {
    await this.sendGrade.flush();
    await this.sendBscanNote.flush();
  }

  async save() {
    await this.flushNotes();
    this.e.saveStatus.textContent = 'saving...';
    const answer = await this.review.send('/api/save', {});
    if (!answer) this.e.saveStatus.textContent = 'not saved';
  }

  async report() {
    this.e.reportStatus.textContent = 'running the report...';
    const answer = await this.review.send('/api/report', {});
    if (!answer) this.e.reportStatus.textContent = 'no report';
  }

  // The indicators that follow the state.
  update(state) {
    this.e.unsaved.hidden = !state.unsaved;
    this.e.report.disabled = !state.lastSave;
    const save = state.lastSave;
    if (save) {
      this.e.saveStatus.replaceChildren(
          line('Saved ', save.document),
          line('edit log ', save.editLog),
          line('review table ', save.reviewTable),
          line('state ', save.state));
    }
    const report = state.report;
    if (report) {
      const raised = report.raised.length === 0 ? 'none' : report.raised.join(', ');
      this.e.reportStatus.replaceChildren(
          line('Report in ', report.folder),
          line('page ', report.page),
          line('flags still raised: ', raised));
    }
  }
}

function line(label, value) {
  const div = document.createElement('div');
  const code = document.createElement('code');
  code.textContent = value;
  div.append(label, code);
  return div;
}
