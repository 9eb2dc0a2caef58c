// The review server's API as the page uses it: every request carries the
// token, and a refusal becomes an Error holding the server's one line.

export function makeApi(token) {
  async function request(path, options = {}) {
    const headers = {'X-Review-Token': token, ...(options.headers || {})};
    const response = await fetch(path, {...options, headers});
    if (!response.ok) throw new Error(`${path}: ${(await response.text()).trim()}`);
    return response;
  }

  return {
    json: async (path) => (await request(path)).json(),
    bytes: async (path) => new Uint8Array(await (await request(path)).arrayBuffer()),
    floats: async (path) => new Float32Array(await (await request(path)).arrayBuffer()),
    // Every change answers the review's state with "changedBscans".
    post: async (path, body = {}) =>
      (await request(path, {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(body),
      })).json(),
  };
}

// Calls `action` once `delay` ms have passed without another call; flush()
// runs a pending call at once (before a save, or when its subject changes).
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
