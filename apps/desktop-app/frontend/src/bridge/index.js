// The page's only way to the shell. Every message is one JSON text:
//   page to shell  {"id":N,"cmd":NAME,"args":{...}}
//   shell to page  {"id":N,"ok":true,"value":V} | {"id":N,"ok":false,"error":"sentence"} | {"event":NAME,"payload":P}
// A failed command rejects with the shell's sentence as a plain string, never wrapped in an Error:
// the views tell the two apart.

const NO_SHELL = 'The Tessaryn window shell is not available.';

let nextId = 1;
const pending = new Map();
const handlers = new Map();
let attachedWebview = null;

function onWebviewMessage(event) {
  receive(event.data);
}

function currentTransport() {
  const webview = window.chrome && window.chrome.webview;
  if (webview && typeof webview.postMessage === 'function') {
    if (attachedWebview !== webview) {
      if (attachedWebview) attachedWebview.removeEventListener('message', onWebviewMessage);
      webview.addEventListener('message', onWebviewMessage);
      attachedWebview = webview;
    }
    return (text) => webview.postMessage(text);
  }
  const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (ipc && typeof ipc.postMessage === 'function') return (text) => ipc.postMessage(text);
  return null;
}

// Replies and events from the shell: a JSON text, or an already parsed object (WebView2's JSON messages).
export function receive(message) {
  let data = message;
  if (typeof message === 'string') {
    try {
      data = JSON.parse(message);
    } catch {
      return;
    }
  }
  if (!data || typeof data !== 'object') return;
  if (typeof data.event === 'string') {
    const set = handlers.get(data.event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event: data.event, payload: data.payload });
      } catch (error) {
        console.error(error);
      }
    }
    return;
  }
  const call = pending.get(data.id);
  if (!call) return;
  pending.delete(data.id);
  if (data.ok === true) call.resolve(data.value === undefined ? null : data.value);
  else call.reject(typeof data.error === 'string' ? data.error : String(data.error ?? ''));
}

window.__tessaryn_receive = receive;

export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const send = currentTransport();
    if (!send) {
      reject(NO_SHELL);
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      send(JSON.stringify({ id, cmd, args }));
    } catch (error) {
      pending.delete(id);
      reject(error instanceof Error ? error.message : String(error));
    }
  });
}

// Resolves to a function that ends the subscription.
export async function listen(event, handler) {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const entry = (e) => handler(e);
  set.add(entry);
  let listener;
  try {
    listener = await invoke('shell:listen', { event });
  } catch (error) {
    set.delete(entry);
    throw error;
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    set.delete(entry);
    invoke('shell:unlisten', { listener }).catch(() => {});
  };
}

export const autostart = {
  isEnabled: () => invoke('shell:autostart_is_enabled').then((value) => value === true),
  enable: () => invoke('shell:autostart_enable').then(() => undefined),
};

export function closeWindow() {
  return invoke('shell:close_window').then(() => undefined);
}
