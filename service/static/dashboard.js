// The dashboard of a signed-in user: their account, the computers they may open (their own and
// those shared with them), and linking a new one with the code its launcher shows.
import { DashboardApi } from './dashboard_api.js';
import { guarded, onSubmit, say } from './dashboard_dom.js';
import { DeviceEntry } from './device_entry.js';

const REFRESH_MS = 15000;

const api = new DashboardApi();
const byId = (id) => document.getElementById(id);

// ---- The account ----

function showAccount({ name, email }) {
  byId('user-name').textContent = name;
  byId('user-email').textContent = email;
  byId('password-username').value = email;
  byId('account').hidden = false;
}

byId('signout').addEventListener('click', (event) => guarded(event.currentTarget, byId('account-error'), async () => {
  await api.signOut();
  location.assign('/signin');
}));

const passwordForm = byId('password');
const passwordToggle = byId('password-toggle');

function showPasswordForm(shown) {
  passwordForm.hidden = !shown;
  passwordToggle.setAttribute('aria-expanded', String(shown));
  if (!shown) return;
  passwordForm.reset();
  say(passwordForm.querySelector('.error'), '');
  passwordForm.querySelector('input[name=current_password]').focus();
}

passwordToggle.addEventListener('click', () => {
  say(byId('password-done'), '');
  showPasswordForm(passwordForm.hidden);
});
byId('password-cancel').addEventListener('click', () => {
  showPasswordForm(false);
  passwordToggle.focus();
});
onSubmit(passwordForm, async () => {
  const fields = new FormData(passwordForm);
  await api.changePassword(fields.get('current_password'), fields.get('new_password'));
  showPasswordForm(false);
  say(byId('password-done'), 'Password changed. Other browsers signed in to your account were signed out.');
  passwordToggle.focus();
});

// ---- The computers ----

const list = byId('devices');
const entries = new Map();
// Bumped by every change made here, so a list fetched before it is not shown over it.
let changes = 0;

function showDevices(devices) {
  const shown = devices.map((device) => {
    let entry = entries.get(device.device_id);
    if (entry && entry.role === device.role) entry.update(device);
    else entries.set(device.device_id, entry = new DeviceEntry(device, api, { changed, removed }));
    return entry;
  });
  const keep = new Set(shown.map((entry) => entry.id));
  for (const id of entries.keys()) if (!keep.has(id)) entries.delete(id);
  // Moves only what is out of place: a moved node loses the focus inside it.
  shown.forEach(({ node }, index) => {
    if (list.children[index] !== node) list.insertBefore(node, list.children[index] || null);
  });
  while (list.children.length > shown.length) list.lastElementChild.remove();
  byId('count').textContent = devices.length === 1 ? '1 computer' : devices.length ? `${devices.length} computers` : '';
  byId('no-devices').hidden = devices.length > 0;
  byId('loading').hidden = true;
}

let refreshing = null;
let again = false;
let timer = 0;

async function fetchDevices() {
  for (;;) {
    const asked = changes;
    again = false;
    try {
      const devices = await api.devices();
      if (asked === changes && !again) {
        showDevices(devices);
        say(byId('list-error'), '');
      }
    } catch (failure) {
      byId('loading').hidden = true;
      say(byId('list-error'), `Could not load the list: ${failure.message}`);
    }
    if (asked === changes && !again) return;
  }
}

// One fetch at a time; asking during one fetches once more after it.
function refresh() {
  again = true;
  refreshing ??= fetchDevices().finally(() => {
    refreshing = null;
    schedule();
  });
  return refreshing;
}

function schedule() {
  clearTimeout(timer);
  if (document.visibilityState === 'visible') timer = setTimeout(refresh, REFRESH_MS);
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') refresh();
  else clearTimeout(timer);
});

function changed() {
  changes += 1;
  refresh();
}

function removed(deviceId) {
  entries.get(deviceId)?.node.remove();
  entries.delete(deviceId);
  // The focus was on the Remove button, which is gone: keep keyboard users in the list.
  byId('computers-title').focus();
  changed();
}

// ---- Link a PC ----

const linkForm = byId('link');
onSubmit(linkForm, async () => {
  say(byId('link-done'), '');
  const code = linkForm.elements.code.value.trim();
  const device = await api.link(code);
  linkForm.reset();
  say(byId('link-done'), `"${device.name}" is linked to your account.`);
  changed();
});

// ---- Start ----

api.me().then((account) => {
  showAccount(account);
  return refresh();
}, (failure) => {
  byId('loading').hidden = true;
  say(byId('list-error'), failure.message);
});
