// The sign-in and sign-up pages: the form posts to its data-action, and a signed-in visitor
// is offered to go on or to sign out instead.

// ---- Service calls ----

async function call(path, { body, csrf } = {}) {
  const init = { method: body === undefined ? 'GET' : 'POST', headers: {}, credentials: 'same-origin' };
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

const form = document.getElementById('account-form');
const error = form.querySelector('.error');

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

async function showForm() {
  const invitationField = document.getElementById('invitation-field');
  if (invitationField) {
    const { invitation_required: required } = await call('/api/account/signup');
    const input = invitationField.querySelector('input');
    const params = new URLSearchParams(location.search);
    input.value = params.get('invitation') || '';
    input.required = required;
    invitationField.hidden = !required && !input.value;
    // The code stays out of the browser's history once it is in the form.
    params.delete('invitation');
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + (rest ? `?${rest}` : ''));
  }
  form.hidden = false;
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
