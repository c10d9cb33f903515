import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './App.jsx';

// The query string is read once, at start.
createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App search={window.location.search} />
  </StrictMode>,
);
