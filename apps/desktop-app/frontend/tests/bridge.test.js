import { describe, expect, it, vi } from 'vitest';
import { autostart, closeWindow, invoke, listen, receive } from '../src/bridge/index.js';
import { subscribe } from '../src/common/ui.jsx';
import { installFakeBridge } from '../e2e/fake-bridge.js';

// A shell whose replies the test writes by hand.
function manualShell() {
  const sent = [];
  let deliver = null;
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (text) => sent.push(JSON.parse(text)),
    addEventListener: (type, handler) => {
      deliver = handler;
    },
    removeEventListener: () => {},
  };
  return { sent, deliver: (data) => deliver({ data }) };
}

describe('bridge', () => {
  it('sends one JSON text per call and routes replies by id, in any order', async () => {
    const shell = manualShell();
    const first = invoke('check_status');
    const second = invoke('begin_browser_enrollment', { locale: 'de' });
    expect(shell.sent.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['check_status', {}],
      ['begin_browser_enrollment', { locale: 'de' }],
    ]);
    const [a, b] = shell.sent;
    shell.deliver(JSON.stringify({ id: b.id, ok: true, value: { phase: 'AWAITING_BROWSER', message: 'm' } }));
    shell.deliver({ id: a.id, ok: true, value: { is_configured: true } });
    await expect(second).resolves.toEqual({ phase: 'AWAITING_BROWSER', message: 'm' });
    await expect(first).resolves.toEqual({ is_configured: true });
  });

  it('rejects with the raw sentence, never an Error', async () => {
    const shell = manualShell();
    const call = invoke('remove_configuration');
    shell.deliver({ id: shell.sent[0].id, ok: false, error: 'Tessaryn could not reach your organization.' });
    const failure = await call.catch((e) => e);
    expect(failure).toBe('Tessaryn could not reach your organization.');
    expect(failure instanceof Error).toBe(false);

    const empty = invoke('remove_configuration');
    shell.deliver({ id: shell.sent[1].id, ok: false, error: '' });
    await expect(empty).rejects.toBe('');
  });

  it('rejects with a sentence when no shell is there, and ignores stray or malformed replies', async () => {
    await expect(invoke('check_status')).rejects.toBe('The Tessaryn window shell is not available.');
    expect(() => receive('not json')).not.toThrow();
    expect(() => receive({ id: 987654, ok: true, value: 1 })).not.toThrow();
    expect(() => receive(null)).not.toThrow();
  });

  it('delivers events to listeners and stops after unlisten', async () => {
    const fake = installFakeBridge(window);
    const seen = [];
    const unlisten = await listen('app-status', (event) => seen.push(event));
    expect(fake.listenerCount('app-status')).toBe(1);
    fake.emit('app-status', { is_configured: true });
    await vi.waitFor(() => expect(seen).toEqual([{ event: 'app-status', payload: { is_configured: true } }]));
    unlisten();
    await vi.waitFor(() => expect(fake.listenerCount('app-status')).toBe(0));
    window.__tessaryn_receive(JSON.stringify({ event: 'app-status', payload: 2 }));
    expect(seen).toHaveLength(1);
  });

  it('ends at once a subscription that resolves after its view is gone, and never runs its handler', async () => {
    const fake = installFakeBridge(window, { responses: {} });
    const handler = vi.fn();
    const end = subscribe(listen, 'desktop-interception', handler);
    end(); // the view goes before the shell acknowledged the listener
    await vi.waitFor(() => expect(fake.callsOf('shell:unlisten')).toHaveLength(1));
    expect(fake.listenerCount('desktop-interception')).toBe(0);
    window.__tessaryn_receive({ event: 'desktop-interception', payload: {} });
    expect(handler).not.toHaveBeenCalled();
  });

  it('asks the shell about launch at login and closes the window through its built-ins', async () => {
    const fake = installFakeBridge(window);
    await expect(autostart.isEnabled()).resolves.toBe(false);
    await autostart.enable();
    await expect(autostart.isEnabled()).resolves.toBe(true);
    await closeWindow();
    expect(fake.state.autostart.enableCalls).toBe(1);
    expect(fake.state.closeCalls).toBe(1);
  });

  it('in the notice window only closing is granted', async () => {
    const fake = installFakeBridge(window, { mode: 'blocked-app' });
    await expect(autostart.isEnabled()).rejects.toBe('shell:autostart_is_enabled is not allowed in this window.');
    await expect(listen('app-status', () => {})).rejects.toMatch(/not allowed/);
    await closeWindow();
    expect(fake.state.closeCalls).toBe(1);
  });
});
