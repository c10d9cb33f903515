// Web storage can throw (disabled storage, quota, a broken profile); a preference is never worth a blank page.

export function readPreference(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writePreference(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // the choice still applies for this page
  }
}
