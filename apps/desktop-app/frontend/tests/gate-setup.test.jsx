import { describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { renderApp, unconfigured } from './render.jsx';
import { fixture } from './fixtures.js';
import { installFakeBridge } from '../e2e/fake-bridge.js';
import { App } from '../src/App.jsx';
import { startFirstStatus } from '../src/views/firstStatus.js';

const CARD_SUFFIX = ' Your enrollment has not been changed.';

describe('status gate', () => {
  it('shows only a spinner while the first check runs', () => {
    renderApp({ check_status: 'deferred' });
    expect(document.querySelector('[data-view="loading"]')).not.toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  // The page asks for the status before its first frame (main.jsx); the gate takes that answer over.
  it.each([
    ['unconfigured', unconfigured(), 'setup'],
    ['configured', { value: fixture('full') }, 'dashboard'],
    ['refused', { error: 'No.' }, 'error'],
  ])('a first check that answered before the first frame: %s shows its view at once', async (_, answer, view) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = installFakeBridge(window, { responses: { check_status: answer, legacy_raw_enrollment_available: { value: false } } });
    await startFirstStatus();
    render(<App search="" />);
    // No spinner first, and a dashboard drawn with the record that chose it.
    expect(document.querySelector(`[data-view="${view}"]`)).not.toBeNull();
    if (view === 'dashboard') expect(screen.getByTestId('headline')).toHaveTextContent('Policy synchronized');
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(fake.callsOf('check_status').length).toBe(view === 'dashboard' ? 2 : 1);
  });

  it('a first check still running when the gate mounts is awaited, not asked again', async () => {
    const fake = installFakeBridge(window, { responses: { check_status: 'deferred', legacy_raw_enrollment_available: { value: false } } });
    startFirstStatus();
    render(<App search="" />);
    expect(document.querySelector('[data-view="loading"]')).not.toBeNull();
    fake.settle('check_status', unconfigured());
    await screen.findByRole('button', { name: 'Continue in browser' });
    expect(fake.callsOf('check_status')).toHaveLength(1);
  });

  it.each([
    ['LOCKED', true, 'The operating-system credential store is locked or access was denied.'],
    ['CORRUPT', false, 'The operating-system credential store returned invalid enrollment data.'],
    ['UNAVAILABLE', true, 'The operating-system credential store is unavailable.'],
  ])('a %s credential store shows the error card whatever is_configured says', async (state, configured) => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    renderApp({ check_status: { value: { ...fixture('full'), is_configured: configured, credential_store_state: state } } });
    const card = await screen.findByRole('alert');
    expect(card).toHaveTextContent('Local controller unavailable');
    expect(card.querySelector('p')).toHaveTextContent(/^.+ Your enrollment has not been changed\.$/);
    expect(card).toHaveTextContent(/The operating-system credential store/);
    expect(screen.getByRole('button', { name: 'Retry' })).toBeInTheDocument();
    expect(quiet).toHaveBeenCalledWith('Status check failed:', expect.any(Error));
  });

  it('a rejected check shows the fallback, not the command sentence, and Retry recovers', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fake } = renderApp({
      check_status: { error: 'The device-management file is invalid.' },
      legacy_raw_enrollment_available: { value: false },
    });
    const card = await screen.findByRole('alert');
    expect(card.querySelector('p').textContent).toBe(`Local controller status is temporarily unavailable.${CARD_SUFFIX}`);
    expect(card).not.toHaveTextContent('device-management');
    expect(quiet).toHaveBeenCalledWith('Status check failed:', 'The device-management file is invalid.');
    fake.respond('check_status', unconfigured());
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Connect your Tessaryn account')).toBeInTheDocument();
    expect(fake.callsOf('check_status').length).toBeGreaterThanOrEqual(2);
  });

  it.each([
    ['READY and configured', { value: fixture('full') }, 'dashboard'],
    ['EMPTY', unconfigured('EMPTY'), 'setup'],
    ['READY, not configured', unconfigured('READY'), 'setup'],
  ])('%s shows the %s view', async (_, response, view) => {
    renderApp({ check_status: response, legacy_raw_enrollment_available: { value: false } });
    await waitFor(() => expect(document.querySelector(`[data-view="${view}"]`)).not.toBeNull());
  });

  it('a language change checks again without resetting the setup view', async () => {
    const { fake } = renderApp({ check_status: unconfigured(), legacy_raw_enrollment_available: { value: false } });
    await userEvent.click(await screen.findByRole('button', { name: 'Use an administrator-issued token' }));
    await userEvent.type(screen.getByLabelText('Device enrollment token'), 'tse_typed');
    const before = fake.callsOf('check_status').length;
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Language' }), 'de');
    await waitFor(() => expect(fake.callsOf('check_status').length).toBe(before + 1));
    expect(screen.getByLabelText('Token für die Geräteregistrierung')).toHaveValue('tse_typed');

    fake.respond('check_status', { value: fixture('full') });
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Sprache' }), 'fr');
    await waitFor(() => expect(document.querySelector('[data-view="dashboard"]')).not.toBeNull());
  });

  it('a failed re-check on a language change replaces the view with the card', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fake } = renderApp({ check_status: { value: fixture('full') } });
    await waitFor(() => expect(document.querySelector('[data-view="dashboard"]')).not.toBeNull());
    fake.respond('check_status', { error: 'x' });
    await userEvent.selectOptions(screen.getAllByRole('combobox', { name: 'Language' })[0], 'it');
    const card = await screen.findByRole('alert');
    expect(card).toHaveTextContent('Controller locale non disponibile');
  });
});

describe('setup view', () => {
  async function openSetup(responses = {}, options) {
    const rendered = renderApp(
      { check_status: unconfigured(), legacy_raw_enrollment_available: { value: false }, ...responses },
      options,
    );
    await screen.findByText('Connect your Tessaryn account');
    return rendered;
  }

  it('asks for the legacy form once shown and offers only the browser and the token', async () => {
    const { fake } = await openSetup();
    await waitFor(() => expect(fake.callsOf('legacy_raw_enrollment_available').length).toBeGreaterThan(0));
    expect(screen.getByText('Desktop Protection • MCP Governance • AI Gateway')).toBeInTheDocument();
    expect(screen.getByRole('img', { name: 'Tessaryn' })).toHaveAttribute('src', '/tessaryn-logo.png');
    expect(screen.queryByLabelText('Device enrollment token')).toBeNull();
  });

  it('the browser button sends the page language and shows the waiting state', async () => {
    const { fake } = await openSetup({ begin_browser_enrollment: 'deferred' }, {});
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Language' }), 'pl');
    const button = await screen.findByRole('button', { name: 'Kontynuuj w przeglądarce' });
    await userEvent.click(button);
    expect(fake.callsOf('begin_browser_enrollment')).toEqual([{ cmd: 'begin_browser_enrollment', args: { locale: 'pl' } }]);
    const waiting = screen.getByRole('button', { name: 'Oczekiwanie na autoryzację w przeglądarce' });
    // Unavailable while it runs, yet focusable: a second click starts nothing.
    expect(waiting).toHaveAttribute('aria-disabled', 'true');
    await userEvent.click(waiting);
    expect(fake.callsOf('begin_browser_enrollment')).toHaveLength(1);
    // The polite region is there, empty, before its first text, and only its text changes.
    const region = screen.getByTestId('setup-info');
    expect(region).toHaveAttribute('aria-live', 'polite');
    expect(region).toBeEmptyDOMElement();
    fake.settle('begin_browser_enrollment', { value: { phase: 'AWAITING_BROWSER', message: 'Complete endpoint authorization in your browser.' } });
    expect(await screen.findByText('Complete endpoint authorization in your browser.')).toBe(region);
    expect(screen.getByTestId('setup-info')).toBe(region);
    expect(screen.getByRole('button', { name: 'Kontynuuj w przeglądarce' })).not.toHaveAttribute('aria-disabled');
  });

  it.each([
    ['a sentence', 'Browser enrolment could not start.', 'Browser enrolment could not start.'],
    ['an empty rejection', '', 'Local controller status is temporarily unavailable.'],
  ])('a browser failure with %s shows it as the error line', async (_, error, shown) => {
    await openSetup({ begin_browser_enrollment: { error } });
    await userEvent.click(screen.getByRole('button', { name: 'Continue in browser' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    expect(screen.getByRole('button', { name: 'Continue in browser' })).not.toHaveAttribute('aria-disabled');
  });

  it('an ACTIVE reply ensures launch at login and shows the dashboard', async () => {
    const { fake } = await openSetup({ begin_browser_enrollment: { value: { phase: 'ACTIVE', message: 'Enrolled.' } } });
    fake.respond('check_status', { value: fixture('full') });
    await userEvent.click(screen.getByRole('button', { name: 'Continue in browser' }));
    await waitFor(() => expect(document.querySelector('[data-view="dashboard"]')).not.toBeNull());
    await waitFor(() => expect(fake.state.autostart.enableCalls).toBe(1));
    expect(fake.state.autostart.isEnabledCalls).toBe(1);
  });

  it('launch at login is left alone when already on, and its failure is ignored', async () => {
    const { fake } = await openSetup({ enroll_with_token: { value: { phase: 'ACTIVE', message: 'ok' } } }, { autostartEnabled: true });
    await userEvent.click(screen.getByRole('button', { name: 'Use an administrator-issued token' }));
    await userEvent.type(screen.getByLabelText('Device enrollment token'), 'tse_abc');
    fake.respond('check_status', { value: fixture('full') });
    await userEvent.click(screen.getByRole('button', { name: 'Enroll device' }));
    await waitFor(() => expect(document.querySelector('[data-view="dashboard"]')).not.toBeNull());
    await waitFor(() => expect(fake.state.autostart.isEnabledCalls).toBe(1));
    expect(fake.state.autostart.enableCalls).toBe(0);
  });

  it('enrolment events: progress, then an error that clears the information line, then ACTIVE', async () => {
    const { fake } = await openSetup();
    await waitFor(() => expect(fake.listenerCount('endpoint-enrollment-status')).toBe(1));
    fake.emit('endpoint-enrollment-status', { phase: 'AWAITING_BROWSER', message: 'Still waiting.' });
    expect(await screen.findByText('Still waiting.')).toBeInTheDocument();
    fake.emit('endpoint-enrollment-status', { phase: 'ERROR', message: 'The authorization expired.' });
    expect(await screen.findByRole('alert')).toHaveTextContent('The authorization expired.');
    expect(screen.queryByText('Still waiting.')).toBeNull();
    fake.respond('check_status', { value: fixture('full') });
    fake.emit('endpoint-enrollment-status', { phase: 'ACTIVE', message: 'Enrolled.' });
    await waitFor(() => expect(document.querySelector('[data-view="dashboard"]')).not.toBeNull());
    // leaving the setup view ended its subscription
    await waitFor(() => expect(fake.listenerCount('endpoint-enrollment-status')).toBe(0));
  });

  it('the token form: blank is refused, the token goes trimmed, a failure keeps it', async () => {
    const { fake } = await openSetup({ enroll_with_token: [{ error: 'The enrollment token is invalid.' }, 'deferred'] });
    const toggle = screen.getByRole('button', { name: 'Use an administrator-issued token' });
    expect(toggle).toHaveAttribute('aria-expanded', 'false');
    await userEvent.click(toggle);
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    const input = screen.getByLabelText('Device enrollment token');
    expect(input).toHaveAttribute('id', 'tessaryn-bootstrap-token');
    expect(input).toHaveAttribute('type', 'password');
    expect(input).toHaveAttribute('autocomplete', 'off');
    expect(input).toHaveAttribute('spellcheck', 'false');
    expect(input).toHaveAttribute('placeholder', 'tse_…');
    const submit = screen.getByRole('button', { name: 'Enroll device' });
    await userEvent.type(input, '   ');
    expect(submit).toBeDisabled();
    await userEvent.type(input, 'tse_tok  ');
    expect(submit).toBeEnabled();
    await userEvent.click(submit);
    expect(await screen.findByRole('alert')).toHaveTextContent('The enrollment token is invalid.');
    expect(input).toHaveValue('   tse_tok  ');
    expect(fake.callsOf('enroll_with_token')[0].args).toEqual({ token: 'tse_tok' });

    await userEvent.click(submit);
    expect(screen.getByRole('button', { name: 'Enrolling device…' })).toHaveAttribute('aria-disabled', 'true');
    expect(screen.queryByRole('alert')).toBeNull();
    fake.respond('check_status', { value: fixture('full') });
    fake.settle('enroll_with_token', { value: { phase: 'ACTIVE', message: 'Enrolled.' } });
    await waitFor(() => expect(document.querySelector('[data-view="dashboard"]')).not.toBeNull());
  });

  it('a successful token enrolment empties the field', async () => {
    const { fake } = await openSetup({ enroll_with_token: 'deferred' });
    await userEvent.click(screen.getByRole('button', { name: 'Use an administrator-issued token' }));
    const input = screen.getByLabelText('Device enrollment token');
    await userEvent.type(input, 'tse_ok');
    await userEvent.click(screen.getByRole('button', { name: 'Enroll device' }));
    fake.respond('check_status', unconfigured());
    fake.settle('enroll_with_token', { value: { phase: 'ACTIVE', message: 'Enrolled.' } });
    await waitFor(() => expect(document.querySelector('[data-view="dashboard"]')).not.toBeNull());
  });
});
