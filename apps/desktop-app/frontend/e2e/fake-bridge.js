// A stand-in for the window shell: it plays WebView2's page-side object (window.chrome.webview), so the
// page's own bridge runs unchanged. Used by the unit tests in jsdom and, through its source text, as an
// init script in Chromium; it must therefore stay self-contained.
//
// Responses per command: { value } | { error } | 'deferred' (settled later by the test), a list of those
// taken one per call (the last one repeats), or a function of the arguments returning one.
export function installFakeBridge(win, options = {}) {
  const state = {
    mode: options.mode || 'main',
    calls: [],
    responses: Object.assign({}, options.responses || {}),
    deferred: [],
    listeners: new Map(),
    nextListener: 1,
    autostart: { enabled: options.autostartEnabled === true, isEnabledCalls: 0, enableCalls: 0 },
    closeCalls: 0,
  };
  const handlers = new Set();

  function deliver(data) {
    Promise.resolve().then(() => {
      for (const handler of [...handlers]) handler({ data });
    });
  }

  function reply(id, spec) {
    if (spec && Object.prototype.hasOwnProperty.call(spec, 'error')) deliver({ id, ok: false, error: spec.error });
    else deliver({ id, ok: true, value: spec && spec.value !== undefined ? spec.value : null });
  }

  function builtin(message) {
    const args = message.args || {};
    if (state.mode === 'blocked-app' && message.cmd !== 'shell:close_window') {
      reply(message.id, { error: `${message.cmd} is not allowed in this window.` });
      return;
    }
    switch (message.cmd) {
      case 'shell:listen': {
        const id = state.nextListener++;
        state.listeners.set(id, args.event);
        reply(message.id, { value: id });
        return;
      }
      case 'shell:unlisten':
        state.listeners.delete(args.listener);
        reply(message.id, { value: null });
        return;
      case 'shell:autostart_is_enabled':
        state.autostart.isEnabledCalls++;
        reply(message.id, { value: state.autostart.enabled });
        return;
      case 'shell:autostart_enable':
        state.autostart.enableCalls++;
        state.autostart.enabled = true;
        reply(message.id, { value: null });
        return;
      case 'shell:close_window':
        state.closeCalls++;
        reply(message.id, { value: null });
        return;
      default:
        reply(message.id, { error: `Command ${message.cmd} not found.` });
    }
  }

  function handle(text) {
    const message = JSON.parse(text);
    state.calls.push({ cmd: message.cmd, args: message.args });
    if (message.cmd.startsWith('shell:')) {
      builtin(message);
      return;
    }
    let spec = state.responses[message.cmd];
    if (typeof spec === 'function') spec = spec(message.args);
    if (Array.isArray(spec)) spec = spec.length > 1 ? spec.shift() : spec[0];
    if (spec === undefined) {
      reply(message.id, { error: `Command ${message.cmd} not found.` });
      return;
    }
    if (spec === 'deferred') {
      state.deferred.push(message);
      return;
    }
    reply(message.id, spec);
  }

  const api = {
    state,
    calls: state.calls,
    callsOf: (cmd) => state.calls.filter((call) => call.cmd === cmd),
    respond(cmd, spec) {
      state.responses[cmd] = spec;
    },
    settle(cmd, spec) {
      const index = state.deferred.findIndex((message) => message.cmd === cmd);
      if (index < 0) throw new Error(`no deferred call of ${cmd}`);
      const [message] = state.deferred.splice(index, 1);
      reply(message.id, spec);
    },
    pendingOf: (cmd) => state.deferred.filter((message) => message.cmd === cmd).length,
    listenerCount: (event) => [...state.listeners.values()].filter((name) => name === event).length,
    // Like the shell, events reach a page only while it listens to them.
    emit(event, payload) {
      if (api.listenerCount(event) > 0) deliver({ event, payload });
    },
  };

  win.chrome = win.chrome || {};
  win.chrome.webview = {
    postMessage: (text) => handle(text),
    addEventListener: (type, handler) => {
      if (type === 'message') handlers.add(handler);
    },
    removeEventListener: (type, handler) => {
      if (type === 'message') handlers.delete(handler);
    },
  };
  win.__fakeBridge = api;
  return api;
}
