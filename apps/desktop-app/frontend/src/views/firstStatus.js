import { invoke } from '../bridge/index.js';

// The first status check starts with the page, before the view library draws anything, so that its
// first frame can be the real view rather than a spinner. The check's outcome is readable at once
// when it has answered.
let first = null;

// Resolves once the check has answered, whatever the answer.
export function startFirstStatus() {
  const entry = { settled: false, ok: false, value: undefined, promise: invoke('check_status') };
  first = entry;
  return entry.promise.then(
    (value) => Object.assign(entry, { settled: true, ok: true, value }),
    (value) => Object.assign(entry, { settled: true, ok: false, value }),
  );
}

// The started check, to one taker: later checks ask the shell again.
export function takeFirstStatus() {
  const entry = first;
  first = null;
  return entry;
}
