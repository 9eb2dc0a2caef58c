// The flags pane: the report's checks on the current surfaces, the raised
// ones first, each opening onto the places it counted; a click on a place
// opens its B-scan with its A-scans highlighted. Above them, when raised
// flags catch the default outer band's failures, the report's first line:
// the command that segments again with the adaptive band, or that it made
// these surfaces already.

const kPlacesShown = 300;  // places listed per check; the rest are counted

function formatValue(value) {
  return Math.abs(value) >= 10 ? value.toFixed(1) : value.toPrecision(3);
}

export class FlagsPane {
  // onPlace(bscan, first, last) after a click on a place.
  constructor(api, list, onPlace) {
    this.api = api;
    this.list = list;
    this.onPlace = onPlace;
    this.open = new Set();  // checks expanded, kept across refreshes
    this.generation = 0;
    this.advice = document.createElement('p');
    this.advice.id = 'flags-advice';
    this.advice.hidden = true;
    this.shownAdvice = 'null';
    list.before(this.advice);
  }

  // Rebuilt only when it changes, so that a refresh after each correction
  // leaves a selection or the focus on the command where it is.
  showAdvice(advice) {
    const text = JSON.stringify(advice || null);
    if (text === this.shownAdvice) return;
    this.shownAdvice = text;
    this.advice.hidden = !advice;
    this.advice.replaceChildren();
    if (!advice) return;
    this.advice.dataset.kind = advice.kind;
    this.advice.append(advice.text);
    if (advice.command) {
      // Tab reaches the command and selects it whole, for Ctrl+C; a click
      // selects it whole too (user-select: all).
      const command = document.createElement('code');
      command.tabIndex = 0;
      command.title = 'Tab or click selects the command';
      command.textContent = advice.command;
      command.addEventListener('focus', () => window.getSelection().selectAllChildren(command));
      this.advice.append(':', command);
    } else {
      this.advice.append('.');
    }
  }

  async refresh() {
    const generation = ++this.generation;
    let answer;
    try {
      answer = await this.api.json('/api/flags');
    } catch (error) {
      this.list.textContent = String(error.message);
      return;
    }
    if (generation !== this.generation) return;
    this.showAdvice(answer.advice);
    // Raised first; otherwise in the report's order.
    const flags = answer.flags.map((flag, order) => ({flag, order}))
                      .sort((a, b) => (b.flag.flagged - a.flag.flagged) || (a.order - b.order))
                      .map((entry) => entry.flag);
    this.list.replaceChildren(...flags.map((flag, index) => this.entry(flag, index)));
  }

  entry(flag, index) {
    const details = document.createElement('details');
    details.className = flag.flagged ? 'flag raised' : 'flag';
    details.dataset.check = flag.check;
    details.id = `flag-${index}`;
    details.open = this.open.has(flag.check);
    details.addEventListener('toggle', () => {
      if (details.open) this.open.add(flag.check);
      else this.open.delete(flag.check);
    });
    const summary = document.createElement('summary');
    const name = document.createElement('b');
    name.textContent = flag.check;
    summary.append(name, ` ${formatValue(flag.value)} (threshold ${formatValue(flag.threshold)})`,
                   flag.flagged ? ' raised' : '');
    const reason = document.createElement('div');
    reason.className = 'reason';
    reason.textContent = flag.reason;
    details.append(summary, reason, this.places(flag.places));
    return details;
  }

  places(places) {
    const list = document.createElement('div');
    list.className = 'places';
    if (places.length === 0) list.textContent = 'no places';
    // The longest runs of A-scans first (a stable sort keeps the report's
    // order among runs of one length).
    const ordered = [...places].sort((a, b) => (b[2] - b[1]) - (a[2] - a[1]));
    for (const [bscan, first, last] of ordered.slice(0, kPlacesShown)) {
      const button = document.createElement('button');
      button.className = 'place';
      button.dataset.bscan = String(bscan);
      button.dataset.first = String(first);
      button.dataset.last = String(last);
      button.textContent = first === last ? `B ${bscan}: A ${first}` : `B ${bscan}: A ${first}-${last}`;
      button.addEventListener('click', () => this.onPlace(bscan, first, last));
      list.append(button);
    }
    if (places.length > kPlacesShown) list.append(` and ${places.length - kPlacesShown} more`);
    return list;
  }
}
