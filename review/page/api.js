// The review server's API as the page uses it: every request carries the
// token, and a refusal becomes an Error holding the server's one line and
// the HTTP status (409: the review changed since the revision a change
// was sent with).

export function makeApi(token) {
  async function request(path, options = {}) {
    const headers = {'X-Review-Token': token, ...(options.headers || {})};
    const response = await fetch(path, {...options, headers});
    if (!response.ok) {
      const error = new Error(`${path}: ${(await response.text()).trim()}`);
      error.status = response.status;
      throw error;
    }
    return response;
  }

  return {
    json: async (path) => (await request(path)).json(),
    bytes: async (path) => new Uint8Array(await (await request(path)).arrayBuffer()),
    floats: async (path) => new Float32Array(await (await request(path)).arrayBuffer()),
    // Every change answers the review's state with "changedBscans". With a
    // revision, the server makes the change only if the review is still at
    // that revision.
    post: async (path, body = {}, revision = null) =>
      (await request(path, {
        method: 'POST',
        headers: {'Content-Type': 'application/json',
                  ...(revision === null ? {} : {'X-Review-Revision': String(revision)})},
        body: JSON.stringify(body),
      })).json(),
  };
}

// Calls `action` once `delay` ms have passed without another call; flush()
// runs a pending call at once (before a save, or when its subject changes),
// cancel() drops it.
export function debounce(action, delay) {
  let timer = null;
  let pending = null;
  const run = () => {
    timer = null;
    const args = pending;
    pending = null;
    if (args) return action(...args);
  };
  const call = (...args) => {
    pending = args;
    clearTimeout(timer);
    timer = setTimeout(run, delay);
  };
  call.flush = () => {
    clearTimeout(timer);
    return run();
  };
  call.cancel = () => {
    clearTimeout(timer);
    timer = null;
    pending = null;
  };
  return call;
}

// True when keys typed belong to a field rather than to the page.
export function typingInField(event) {
  const target = event.target;
  if (!target || !target.tagName) return false;
  const tag = target.tagName.toLowerCase();
  return tag === 'textarea' || tag === 'select' || (tag === 'input' && target.type !== 'checkbox' &&
                                                    target.type !== 'radio' && target.type !== 'range');
}
