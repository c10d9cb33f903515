import { autostart } from '../bridge/index.js';

// After an enrolment the agent should start with the device; this runs in the background and a
// failure changes nothing the user can act on.
export function ensureLaunchAtLogin() {
  autostart
    .isEnabled()
    .then((enabled) => (enabled ? undefined : autostart.enable()))
    .catch(() => {});
}
