// Small DOM helpers of the dashboard. Text from the service only ever goes in as text.

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function button(text, { className = '', type = 'button', label } = {}) {
  const node = el('button', className, text);
  node.type = type;
  if (label) node.setAttribute('aria-label', label);
  return node;
}

// A hidden line for a control's errors, read out by screen readers when it shows.
export function errorLine(tag = 'p') {
  const line = el(tag, 'error');
  line.setAttribute('role', 'alert');
  line.hidden = true;
  return line;
}

// Shows `text` in a message line, or hides the line when there is none.
export function say(line, text) {
  line.textContent = text;
  line.hidden = !text;
}

// Runs `action` for a button: the button is disabled meanwhile, so a double click sends one
// request, and a failure's message shows in `errorLine` next to it.
export async function guarded(button, errorLine, action) {
  if (button.disabled) return;
  button.disabled = true;
  say(errorLine, '');
  try {
    await action();
  } catch (failure) {
    say(errorLine, failure.message);
  } finally {
    button.disabled = false;
  }
}

// A form whose submit runs `action` guarded by its submit button and its own .error line.
export function onSubmit(form, action) {
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    guarded(form.querySelector('button[type=submit]'), form.querySelector('.error'), action);
  });
}

// "just now", "5 min ago", "3 h ago", "yesterday", or the date, for a Unix time in seconds.
export function since(unixSeconds, now = Date.now()) {
  const seconds = Math.max(0, Math.round(now / 1000 - unixSeconds));
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ago`;
  if (seconds < 2 * 86400) return 'yesterday';
  return new Date(unixSeconds * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}
