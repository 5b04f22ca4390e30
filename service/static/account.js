// The account page at /signin and /signup: the form of the path posts to its data-action, and
// a visitor already signed in is offered to go on or to sign out instead.

// ---- Service calls ----

async function call(path, { body, csrf } = {}) {
  const init = { method: body === undefined ? 'GET' : 'POST', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (csrf) init.headers['X-CSRF-Token'] = csrf;
  const response = await fetch(path, init);
  const data = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(data.detail || `The service answered ${response.status}.`);
  return data;
}

// ---- Where to go after signing in ----

// Only a page of this origin: a crafted link must not lead the user elsewhere once signed in.
function nextPage() {
  const asked = new URLSearchParams(location.search).get('next');
  if (!asked) return '/';
  const url = new URL(asked, location.origin);
  return url.origin === location.origin ? url.pathname + url.search + url.hash : '/';
}

// ---- The page ----

const form = document.getElementById(location.pathname === '/signup' ? 'signup' : 'signin');
const error = form.querySelector('.error');
document.title = `Corvia Files · ${form.dataset.title}`;

function showError(text) {
  error.textContent = text;
  error.hidden = !text;
}

function showSignedIn(account) {
  document.getElementById('who').textContent = `${account.name} (${account.email})`;
  document.getElementById('continue').href = nextPage();
  document.getElementById('signout').addEventListener('click', async () => {
    await call('/api/account/signout', { body: {}, csrf: account.csrf_token }).catch(() => {});
    location.reload();
  });
  document.getElementById('signed-in').hidden = false;
}

// The invitation comes in the link an admin sent; it stays out of the browser's history once
// it is in the form.
async function fillInvitation() {
  const field = document.getElementById('invitation-field');
  const input = field.querySelector('input');
  const params = new URLSearchParams(location.search);
  const { invitation_required: required } = await call('/api/account/signup');
  input.value = params.get('invitation') || '';
  input.required = required;
  field.hidden = !required && !input.value;
  params.delete('invitation');
  const rest = params.toString();
  history.replaceState(null, '', location.pathname + (rest ? `?${rest}` : ''));
}

async function showForm() {
  if (form.id === 'signup') await fillInvitation();
  // Switching between the forms keeps where to go next.
  for (const link of document.querySelectorAll('a.switch')) link.search = location.search;
  form.hidden = false;
  form.querySelector('input').focus();
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = form.querySelector('button[type=submit]');
  button.disabled = true;
  showError('');
  try {
    await call(form.dataset.action, { body: Object.fromEntries(new FormData(form)) });
    location.assign(nextPage());
  } catch (failure) {
    showError(failure.message);
    button.disabled = false;
  }
});

call('/api/account/me').then(showSignedIn, () => showForm().catch((failure) => {
  form.hidden = false;
  showError(failure.message);
}));
