// Values the front end shares with the agent and the control plane.

export const LANGUAGE_STORAGE_KEY = 'tessaryn_lang';
export const THEME_STORAGE_KEY = 'tessaryn_theme';

// Issued enrolment tokens start with this prefix; the token field shows it as its example.
export const ENROLMENT_TOKEN_PREFIX = 'tse_';

// The local policy service names native desktop applications by this identifier.
export const NATIVE_APPLICATION_ID = 'desktop-application.invalid';
