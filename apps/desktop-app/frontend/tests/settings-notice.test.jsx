import { describe, expect, it } from 'vitest';
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { renderApp, unconfigured } from './render.jsx';
import { fixture } from './fixtures.js';
import { installFakeBridge } from '../e2e/fake-bridge.js';
import { I18nProvider } from '../src/i18n/I18nProvider.jsx';
import { BlockedNoticeView } from '../src/views/BlockedNoticeView.jsx';

async function openSettings(record = fixture('full'), responses = {}) {
  const rendered = renderApp({ check_status: { value: record }, legacy_raw_enrollment_available: { value: false }, ...responses });
  const gear = await screen.findByRole('button', { name: 'Agent Settings' });
  await userEvent.click(gear);
  const dialog = screen.getByRole('dialog', { name: 'Agent Settings' });
  return { ...rendered, gear, dialog };
}

describe('settings dialog', () => {
  it('is a labelled modal that takes the focus and gives it back on Escape', async () => {
    const { gear, dialog } = await openSettings();
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(dialog).toHaveAttribute('aria-labelledby', 'desktop-settings-title');
    expect(screen.getByRole('button', { name: 'Close settings' })).toHaveFocus();
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(gear).toHaveFocus();
  });

  it('Tab and Shift+Tab wrap inside the dialog', async () => {
    const { dialog } = await openSettings();
    const close = screen.getByRole('button', { name: 'Close settings' });
    const last = within(dialog).getByRole('button', { name: 'Sign out of this device' });
    await userEvent.tab({ shift: true });
    expect(last).toHaveFocus();
    await userEvent.tab();
    expect(close).toHaveFocus();
  });

  it('a click outside does nothing', async () => {
    await openSettings();
    await userEvent.click(document.querySelector('.backdrop-blur-sm'));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('shows the enrolment and policy rows', async () => {
    const { dialog, fake } = await openSettings();
    expect(within(dialog).getByTestId('organization')).toHaveTextContent('org_8f2c41');
    expect(within(dialog).getByText('Yes')).toBeInTheDocument();
    expect(within(dialog).getByTestId('policy-version')).toHaveTextContent('v42');
    expect(within(dialog).getByTestId('queued')).toHaveTextContent('3');
    expect(within(dialog).getByText('Set by your organization')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: 'Dark' })).toHaveAttribute('aria-pressed', 'true');

    fake.emit('app-status', { ...fixture('no-supervisor'), organization_id: '', queued_offline_events: 0, mdm_managed: true });
    await waitFor(() => expect(within(dialog).getByTestId('policy-version')).toHaveTextContent('Not loaded'));
    expect(within(dialog).getByTestId('organization')).toHaveTextContent('Enrolled');
    expect(within(dialog).queryByTestId('queued')).toBeNull();
    expect(within(dialog).getByText('Managed configuration')).toBeInTheDocument();
    expect(within(dialog).getByRole('alert')).toHaveTextContent('The packaged desktop-agent supervisor is unavailable.');
    expect(within(dialog).getByText(/This endpoint is managed/)).toBeInTheDocument();
    expect(within(dialog).queryByRole('button', { name: 'Sign out of this device' })).toBeNull();
  });

  it('theme and language apply at once, also to the dashboard behind', async () => {
    const { dialog } = await openSettings();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Light' }));
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(within(dialog).getByRole('button', { name: 'Light' })).toHaveAttribute('aria-pressed', 'true');
    const select = within(dialog).getByRole('combobox', { name: 'Language' });
    expect([...select.options].map((o) => o.textContent)).toEqual(['English', 'Español', 'Deutsch', 'Français', 'Italiano', 'Polski']);
    await userEvent.selectOptions(select, 'fr');
    expect(await screen.findByRole('dialog', { name: 'Paramètres de l’agent'.replace('’', "'") })).toBeInTheDocument();
    expect(screen.getByText('Stratégie synchronisée')).toBeInTheDocument();
    expect(window.localStorage.getItem('tessaryn_lang')).toBe('fr');
  });

  it('sign-out: confirmation focuses Cancel, success shows the setup view', async () => {
    const { dialog, fake } = await openSettings(fixture('full'), { remove_configuration: { value: true } });
    await userEvent.click(within(dialog).getByRole('button', { name: 'Sign out of this device' }));
    const confirmation = within(dialog).getByRole('alert');
    expect(confirmation).toHaveTextContent(/^Sign out\? This device will stop being protected/);
    expect(within(confirmation).getByRole('button', { name: 'Cancel' })).toHaveFocus();
    fake.respond('check_status', unconfigured());
    await userEvent.click(within(confirmation).getByRole('button', { name: 'Sign out of this device' }));
    expect(await screen.findByText('Continue in browser')).toBeInTheDocument();
    expect(fake.callsOf('remove_configuration')).toHaveLength(1);
  });

  it('while signing out every sign-out button shows the busy label and is disabled', async () => {
    const { dialog, fake } = await openSettings(fixture('full'), {
      remove_configuration: [{ error: 'Tessaryn could not reach your organization.' }, 'deferred'],
      sign_out_on_this_device: 'deferred',
    });
    const confirm = async () =>
      userEvent.click(within(within(dialog).getByText(/^Sign out\?/).parentElement).getByRole('button', { name: 'Sign out of this device' }));
    await userEvent.click(within(dialog).getByRole('button', { name: 'Sign out of this device' }));
    await confirm();
    await within(dialog).findByRole('button', { name: 'Sign out on this device anyway' });

    for (const [label, command] of [
      ['Sign out of this device', 'remove_configuration'],
      ['Sign out on this device anyway', 'sign_out_on_this_device'],
    ]) {
      if (label === 'Sign out of this device') await confirm();
      else await userEvent.click(within(dialog).getByRole('button', { name: label }));
      // The opener and the confirming button; the local offer goes with the cleared error.
      const busy = within(dialog).getAllByRole('button', { name: 'Signing out...' });
      expect(busy).toHaveLength(2);
      for (const button of busy) expect(button).toHaveAttribute('aria-disabled', 'true');
      expect(within(dialog).queryByRole('button', { name: /^Sign out/ })).toBeNull();
      fake.settle(command, { error: 'Still failing.' });
      await within(dialog).findByText('Still failing.');
    }
    expect(within(dialog).getAllByRole('button', { name: /^Sign out/ }).every((button) => !button.hasAttribute('aria-disabled'))).toBe(true);
  });

  it.each([
    ['a sentence', 'Tessaryn could not reach your organization.', 'Tessaryn could not reach your organization.'],
    ['an empty rejection', '', 'Local controller status is temporarily unavailable.'],
  ])('a failed sign-out with %s shows it and offers signing out locally', async (_, error, shown) => {
    const { dialog, fake } = await openSettings(fixture('full'), {
      remove_configuration: { error },
      sign_out_on_this_device: [{ error: 'The vault could not be cleared.' }, { value: null }],
    });
    await userEvent.click(within(dialog).getByRole('button', { name: 'Sign out of this device' }));
    await userEvent.click(within(within(dialog).getByText(/^Sign out\?/).parentElement).getByRole('button', { name: 'Sign out of this device' }));
    expect(await within(dialog).findByText(shown)).toHaveAttribute('role', 'alert');
    expect(within(dialog).getByText(/Tessaryn could not reach your organization to confirm this/)).toBeInTheDocument();
    // the confirmation stays open after the failure
    expect(within(dialog).getByText(/^Sign out\?/)).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Sign out on this device anyway' }));
    expect(await within(dialog).findByText('The vault could not be cleared.')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: 'Sign out on this device anyway' })).toBeInTheDocument();
    fake.respond('check_status', unconfigured());
    await userEvent.click(within(dialog).getByRole('button', { name: 'Sign out on this device anyway' }));
    expect(await screen.findByText('Continue in browser')).toBeInTheDocument();
  });

  it('a device that turns managed after a failed sign-out offers neither sign-out', async () => {
    const { dialog, fake } = await openSettings(fixture('full'), { remove_configuration: { error: 'x' } });
    await userEvent.click(within(dialog).getByRole('button', { name: 'Sign out of this device' }));
    await userEvent.click(within(within(dialog).getByText(/^Sign out\?/).parentElement).getByRole('button', { name: 'Sign out of this device' }));
    await within(dialog).findByRole('button', { name: 'Sign out on this device anyway' });
    fake.emit('app-status', { ...fixture('full'), mdm_managed: true });
    await waitFor(() => expect(within(dialog).queryByRole('button', { name: 'Sign out on this device anyway' })).toBeNull());
    expect(within(dialog).queryByRole('button', { name: 'Sign out of this device' })).toBeNull();
    expect(within(dialog).queryByText(/^Sign out\?/)).toBeNull();
  });
});

describe('blocked-application notice', () => {
  function showNotice(query, { language } = {}) {
    if (language) window.localStorage.setItem('tessaryn_lang', language);
    const fake = installFakeBridge(window, { mode: 'blocked-app' });
    render(
      <I18nProvider>
        <BlockedNoticeView params={new URLSearchParams(query)} />
      </I18nProvider>,
    );
    return fake;
  }

  it.each([
    ['app=ChatGPT&reason=upload', 'Uploading files to ChatGPT is blocked by your organization, so ChatGPT was closed.'],
    ['app=ChatGPT&reason=launch', 'ChatGPT is blocked by your organization, so it was closed.'],
    ['app=ChatGPT', 'ChatGPT is blocked by your organization, so it was closed.'],
    ['reason=upload', 'Uploading files to This application is blocked by your organization, so This application was closed.'],
    ['app=&reason=other', 'This application is blocked by your organization, so it was closed.'],
    ['app=Visual+Studio', 'Visual Studio is blocked by your organization, so it was closed.'],
    ['app=%24%26+%7Balternative%7D', '$& {alternative} is blocked by your organization, so it was closed.'],
  ])('%s reads %s', (query, text) => {
    showNotice(query);
    expect(screen.getByTestId('notice-text').textContent).toBe(text);
    expect(screen.getByRole('heading', { name: 'Blocked by your organization' })).toBeInTheDocument();
  });

  it('shows markup in the message as text and the alternative line', () => {
    showNotice('app=X&message=%3Cb%3Ex%3C%2Fb%3E%3Cimg+src%3Dx+onerror%3Dalert(1)%3E&alternative=%3Ci%3EClaude%3C%2Fi%3E');
    expect(screen.getByTestId('notice-message').textContent).toBe('<b>x</b><img src=x onerror=alert(1)>');
    expect(screen.getByTestId('notice-message').querySelector('b, img')).toBeNull();
    expect(screen.getByTestId('notice-alternative').textContent).toBe('Use <i>Claude</i> instead.');
  });

  it('isolates each inserted name, so that direction marks in it stay inside it', () => {
    showNotice(`app=${encodeURIComponent('Chat\u202e')}&reason=upload&alternative=${encodeURIComponent('\u202bNotes')}`);
    const text = screen.getByTestId('notice-text');
    expect([...text.querySelectorAll('bdi')].map((bdi) => bdi.textContent)).toEqual(['Chat\u202e', 'Chat\u202e']);
    expect(text.textContent).toBe('Uploading files to Chat\u202e is blocked by your organization, so Chat\u202e was closed.');
    const alternative = screen.getByTestId('notice-alternative');
    expect([...alternative.querySelectorAll('bdi')].map((bdi) => bdi.textContent)).toEqual(['\u202bNotes']);
    expect(alternative.textContent).toBe('Use \u202bNotes instead.');
  });

  it('has no message box or alternative line without them', () => {
    showNotice('app=X');
    expect(screen.queryByTestId('notice-message')).toBeNull();
    expect(screen.queryByTestId('notice-alternative')).toBeNull();
  });

  it('speaks the stored language and OK only closes the window', async () => {
    const fake = showNotice('app=ChatGPT&reason=upload&alternative=Claude', { language: 'de' });
    expect(screen.getByTestId('notice-text').textContent).toBe(
      'Das Hochladen von Dateien in ChatGPT ist von Ihrer Organisation blockiert, deshalb wurde ChatGPT geschlossen.',
    );
    expect(screen.getByTestId('notice-alternative').textContent).toBe('Verwenden Sie stattdessen Claude.');
    await userEvent.click(screen.getByRole('button', { name: 'OK' }));
    await waitFor(() => expect(fake.state.closeCalls).toBe(1));
    expect(fake.calls.map((c) => c.cmd)).toEqual(['shell:close_window']);
  });

  it('the page picks the notice from its address and keeps the dark colours whatever theme is stored', async () => {
    window.localStorage.setItem('tessaryn_theme', 'light');
    const { fake } = renderApp({}, { search: '?view=blocked&app=Notes+AI', mode: 'blocked-app' });
    expect(screen.getByTestId('notice-text').textContent).toBe('Notes AI is blocked by your organization, so it was closed.');
    expect(document.documentElement.className).toBe('dark');
    expect(fake.calls).toEqual([]);
  });
});
