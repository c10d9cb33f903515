import { describe, expect, it, vi } from 'vitest';
import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { render } from '@testing-library/react';
import { renderApp } from './render.jsx';
import { installFakeBridge } from '../e2e/fake-bridge.js';
import { ThemeProvider } from '../src/theme/ThemeProvider.jsx';
import { I18nProvider } from '../src/i18n/I18nProvider.jsx';
import { DashboardView } from '../src/views/DashboardView.jsx';
import { fixture } from './fixtures.js';

async function openDashboard(record = fixture('full'), responses = {}) {
  const rendered = renderApp({ check_status: { value: record }, ...responses });
  await screen.findByText('Universal Paste Protection');
  await waitFor(() => expect(rendered.fake.listenerCount('app-status')).toBe(1));
  // The answer to check_status is in by now, but React renders it in a task of its own, which a busy
  // machine can leave for after the test's next look: let it run.
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  return rendered;
}

const headline = () => screen.getByTestId('headline').textContent;
const tiles = () =>
  within(screen.getByRole('region', { name: 'Protection summary' }))
    .getAllByText(/./, { selector: 'p' })
    .map((p) => p.textContent);

describe('dashboard', () => {
  it('shows the full record', async () => {
    await openDashboard();
    expect(headline()).toBe('Policy synchronized');
    expect(tiles()).toEqual(['Policy', 'v42', 'Recent blocks', '7', 'Recent redactions', '12', 'Queued offline', '3']);
    expect(screen.getByTestId('paste-badge')).toHaveTextContent('Active');
    expect(screen.getByTestId('file-access')).toHaveTextContent(
      'File-access discovery: 128 observed, 0 inspected. Background file activity is counted, not read. Tessaryn does not hold or prevent native uploads.',
    );
    const rows = within(screen.getByTestId('recent')).getAllByRole('listitem').map((li) => li.textContent);
    expect(rows).toEqual([
      'API credential +1Blocked · ChatGPT09:26 AM',
      'password +2Redacted · chatgpt09:24 AM',
      'email addressRedacted · Claude09:20 AM',
      'Sensitive contentReview required · Desktop application09:12 AM',
    ]);
    expect(screen.getByText('Agent 0.4.1')).toBeInTheDocument();
    expect(screen.getByText('2 clients · 4 local · 1 remote')).toBeInTheDocument();
    expect(screen.getByText('Credential stored securely')).toBeInTheDocument();
    expect(screen.getByText('Enabled for desktop policy actions')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Protect local MCP tool calls' })).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('before the first record: stopped, zero counts and a dash for the policy', async () => {
    installFakeBridge(window, { responses: { check_status: 'deferred' } });
    render(
      <ThemeProvider>
        <I18nProvider>
          <DashboardView onDisconnect={() => {}} onReconnect={() => {}} />
        </I18nProvider>
      </ThemeProvider>,
    );
    expect(headline()).toBe('Protection stopped');
    expect(tiles()).toEqual(['Policy', '—', 'Recent blocks', '0', 'Recent redactions', '0', 'Queued offline', '0']);
    expect(screen.getByTestId('paste-badge')).toHaveTextContent('Unavailable');
    expect(screen.getByText('0 clients · 0 local · 0 remote')).toBeInTheDocument();
  });

  it('the no-supervisor record', async () => {
    await openDashboard(fixture('no-supervisor'));
    expect(headline()).toBe('Protection degraded');
    expect(screen.getByRole('alert')).toHaveTextContent(/^The packaged desktop-agent supervisor is unavailable\.$/);
    expect(tiles()).toEqual(['Policy', '—', 'Recent blocks', '0', 'Recent redactions', '0', 'Queued offline', '0']);
    expect(screen.getByText('No policy actions yet')).toBeInTheDocument();
    expect(screen.getByText('Agent unavailable')).toBeInTheDocument();
    expect(screen.getByText('Manage services in browser', { selector: 'p' })).toBeInTheDocument();
    expect(screen.getByTestId('paste-badge')).toHaveTextContent('Off');
    expect(screen.getByRole('button', { name: 'Turn on paste protection' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: /MCP/ })).toBeNull();
  });

  it('paste protection starting', async () => {
    await openDashboard(fixture('paste-starting'));
    expect(screen.getByTestId('paste-badge')).toHaveTextContent('Starting…');
    expect(
      screen.getByText('Starting protection services. Observations are discarded until the local inspection channel is ready.'),
    ).toBeInTheDocument();
    const states = ['Local policy service', 'File-access discovery', 'File dialog history', 'Clipboard protection'].map(
      (label) => screen.getByText(label).nextSibling.textContent,
    );
    expect(states).toEqual(['Starting', 'Starting', 'OK', 'Not running']);
    expect(screen.getByTestId('file-access')).toHaveTextContent(
      'File-access discovery: 9 observed, 3 inspected, 2 discarded before the inspection channel was ready. Background file activity is inspected.',
    );
  });

  it('blocked applications are listed by name, as text, each isolated', async () => {
    await openDashboard(fixture('blocked-applications'));
    expect(screen.getByText('Blocked by your organization')).toBeInTheDocument();
    const list = screen.getByTestId('blocked-apps');
    expect(list.textContent).toBe('DeepChat, FileDrop <Beta>, Notes AI');
    expect([...list.querySelectorAll('bdi')].map((bdi) => bdi.textContent)).toEqual(['DeepChat', 'FileDrop <Beta>', 'Notes AI']);
  });

  it('a running agent that is not protected is stopped, with a grey agent dot', async () => {
    const record = fixture('full');
    record.desktop_service.protection = 'unprotected';
    await openDashboard(record);
    expect(headline()).toBe('Protection stopped');
    const agentRow = screen.getByText('Desktop Protection Agent').closest('li');
    expect(agentRow.querySelector('span.rounded-full').className).toContain('bg-slate-400');
  });

  it('a failed load keeps the last record and warns; the next event clears it', async () => {
    const { fake } = await openDashboard();
    fake.respond('check_status', { error: 'anything' });
    act(() => window.dispatchEvent(new Event('focus')));
    const warning = await screen.findByRole('alert');
    expect(warning).toHaveTextContent('Local controller status is temporarily unavailable. Displayed values may be out of date.');
    expect(headline()).toBe('Status unavailable');
    expect(tiles()).toContain('v42');
    fake.emit('app-status', fixture('full'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(headline()).toBe('Policy synchronized');
  });

  it('asks for a new sign-in when the agent says so, unless the device is managed', async () => {
    const onReconnect = fixture('full');
    onReconnect.requires_sign_in = true;
    onReconnect.policy_sync_error = 'This device is no longer enrolled with Tessaryn. Sign in again to re-enroll.';
    const { fake } = await openDashboard(onReconnect, { legacy_raw_enrollment_available: { value: false } });
    expect(screen.getByRole('alert')).toHaveTextContent(/^This device is no longer enrolled/);
    fake.emit('app-status', { ...onReconnect, mdm_managed: true });
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Connect your Tessaryn account' })).toBeNull());
    fake.emit('app-status', onReconnect);
    await userEvent.click(await screen.findByRole('button', { name: 'Connect your Tessaryn account' }));
    expect(await screen.findByText('Continue in browser')).toBeInTheDocument();
  });

  it('interception banner: approval text, policy by version, dismiss', async () => {
    const { fake } = await openDashboard();
    await waitFor(() => expect(fake.listenerCount('desktop-interception')).toBe(1));
    const event = {
      occurred_at: '2025-03-14T10:00:00.000Z', action: 'redact', target_app: 'com.openai.chat',
      detector_types: ['PASSWORD', 'EMAIL', 'US_SSN'], reason_code: 'R', policy_version: 7, policy_name: null,
    };
    fake.emit('desktop-interception', event);
    const banner = await screen.findByTestId('banner');
    expect(banner).toHaveTextContent('Redacted · ChatGPT');
    expect(banner).toHaveTextContent('password +2 matched policy v7.');
    fake.emit('desktop-interception', { ...event, action: 'requireApproval', target_app: 'desktop-application.invalid' });
    await waitFor(() => expect(screen.getByTestId('banner')).toHaveTextContent('Approval requested · Desktop application'));
    expect(screen.getByTestId('banner')).toHaveTextContent('An approval request was sent. Paste again after your administrator approves it.');
    await userEvent.click(within(screen.getByTestId('banner')).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByTestId('banner')).toBeNull();
  });

  it('reloads on focus and when it becomes visible, and never by itself', async () => {
    const { fake } = await openDashboard();
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval'] });
    try {
      const loads = () => fake.callsOf('check_status').length;
      const before = loads();
      await act(async () => vi.advanceTimersByTime(10 * 60 * 1000));
      expect(loads()).toBe(before);
      act(() => window.dispatchEvent(new Event('focus')));
      expect(loads()).toBe(before + 1);
      const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
      act(() => document.dispatchEvent(new Event('visibilitychange')));
      expect(loads()).toBe(before + 1);
      visibility.mockReturnValue('visible');
      act(() => document.dispatchEvent(new Event('visibilitychange')));
      expect(loads()).toBe(before + 2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a language change subscribes again and reloads', async () => {
    const { fake } = await openDashboard();
    const before = fake.callsOf('check_status').length;
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Language' }), 'es');
    await waitFor(() => expect(fake.callsOf('check_status').length).toBeGreaterThanOrEqual(before + 1));
    expect(await screen.findByText('Directiva sincronizada')).toBeInTheDocument();
    await waitFor(() => expect(fake.listenerCount('app-status')).toBe(1));
    expect(fake.listenerCount('desktop-interception')).toBe(1);
  });

  it('turns on paste protection and reloads; a failure shows nothing of its own', async () => {
    const { fake } = await openDashboard(fixture('no-supervisor'), {
      enable_paste_protection: [{ error: 'The packaged desktop-agent supervisor is unavailable.' }, 'deferred'],
    });
    const button = screen.getByRole('button', { name: 'Turn on paste protection' });
    await userEvent.click(button);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Turn on paste protection' })).not.toHaveAttribute('aria-disabled'));
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    const loads = fake.callsOf('check_status').length;
    await userEvent.click(screen.getByRole('button', { name: 'Turn on paste protection' }));
    const busy = screen.getByRole('button', { name: 'Opening settings…' });
    expect(busy).toHaveAttribute('aria-disabled', 'true');
    await userEvent.click(busy);
    expect(fake.callsOf('enable_paste_protection')).toHaveLength(2);
    fake.settle('enable_paste_protection', { value: null });
    await waitFor(() => expect(fake.callsOf('check_status').length).toBe(loads + 1));
  });

  it.each([
    ['managed servers are removed', 'mcp-managed', 'Remove local MCP protection', 'disable_mcp_protection', { value: {} },
      'Restart supported coding clients to finish removing MCP protection.'],
    ['local servers are protected', 'full', 'Protect local MCP tool calls', 'enable_mcp_protection', { value: {} },
      'Restart supported coding clients to apply MCP protection.'],
    ['an empty rejection', 'full', 'Protect local MCP tool calls', 'enable_mcp_protection', { error: '' },
      'MCP protection could not be updated.'],
    ['a sentence', 'mcp-managed', 'Remove local MCP protection', 'disable_mcp_protection', { error: 'Codex configuration is locked.' },
      'Codex configuration is locked.'],
  ])('MCP button: %s', async (_, name, label, command, response, message) => {
    const { fake } = await openDashboard(fixture(name), { [command]: response });
    expect(screen.getByText(name === 'mcp-managed' ? '4 local servers protected · 2 remote inventory only' : '2 clients · 4 local · 1 remote')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: label }));
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(fake.callsOf(command)).toHaveLength(1);
    if ('error' in response) expect(screen.getByText(message)).toHaveAttribute('role', 'alert');
  });

  it('no MCP button when connected with no local and no managed servers', async () => {
    const record = fixture('full');
    record.mcp_local_servers_discovered = 0;
    await openDashboard(record);
    expect(screen.queryByRole('button', { name: /MCP/ })).toBeNull();
  });

  it.each([
    ['', 'Service management could not be opened.'],
    ['Tessaryn could not open service management in your browser.', 'Tessaryn could not open service management in your browser.'],
  ])('manage services failing with %j shows %s', async (error, shown) => {
    await openDashboard(fixture('full'), { open_service_management: { error } });
    await userEvent.click(screen.getByRole('button', { name: 'Manage services in browser' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
  });
});
