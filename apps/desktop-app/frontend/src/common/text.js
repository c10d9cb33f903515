// The pieces of a text around every occurrence of a placeholder, taken literally.
export function splitAtPlaceholder(text, placeholder) {
  return String(text).split(placeholder);
}

// Replaces every occurrence of a placeholder literally: no escaping, no replacement patterns.
export function fillPlaceholder(text, placeholder, value) {
  return splitAtPlaceholder(text, placeholder).join(String(value));
}

// What an action shows for a failed command: an error object's message, otherwise the rejection as
// text (the shell rejects with the sentence itself), or the fallback when that is empty.
export function failureText(failure, fallback) {
  let text;
  if (failure instanceof Error) text = failure.message;
  else if (failure === undefined || failure === null) text = '';
  else text = String(failure);
  return text === '' ? fallback : text;
}
