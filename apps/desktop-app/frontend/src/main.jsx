import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './App.jsx';
import { startFirstStatus } from './views/firstStatus.js';

// The query string is read once, at start.
const search = window.location.search;
const root = createRoot(document.getElementById('root'));
const show = () =>
  root.render(
    <StrictMode>
      <App search={search} />
    </StrictMode>,
  );

// The main window's first view depends on the status: the first frame waits for it (one message to
// the shell and back), or shows the spinner when the answer is slow.
const FIRST_STATUS_WAIT_MS = 300;
if (new URLSearchParams(search).get('view') === 'blocked') {
  show();
} else {
  Promise.race([startFirstStatus(), new Promise((resolve) => setTimeout(resolve, FIRST_STATUS_WAIT_MS))]).then(show);
}
