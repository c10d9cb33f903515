import { render } from '@testing-library/react';
import { StrictMode } from 'react';
import { App } from '../src/App.jsx';
import { installFakeBridge } from '../e2e/fake-bridge.js';

// The whole page as the main window shows it, against the fake shell. StrictMode runs every effect
// twice on mount, which catches subscriptions that leak.
export function renderApp(responses, options = {}) {
  const fake = installFakeBridge(window, { ...options, responses });
  const view = render(
    <StrictMode>
      <App search={options.search ?? ''} />
    </StrictMode>,
  );
  return { fake, ...view };
}

export const unconfigured = (state = 'EMPTY') => ({ value: { is_configured: false, credential_store_state: state } });
