// Every call the dashboard makes to the service: the signed-in account and its computers.
// Changes carry the session's CSRF token; a reply of 401 means the session is gone, so the
// user is sent to sign in again and the caller's promise never settles.

const SIGN_IN_PAGE = '/signin?next=/';
const UNREACHABLE = 'Could not reach the service. Check your connection and try again.';

function devicePath(deviceId, tail = '') {
  return `/api/devices/${encodeURIComponent(deviceId)}${tail}`;
}

export class DashboardApi {
  constructor() {
    this.csrf = '';
  }

  // ---- The account ----

  async me() {
    const account = await this.call('GET', '/api/account/me');
    this.csrf = account.csrf_token;
    return account;
  }

  signOut() { return this.call('POST', '/api/account/signout', {}); }

  changePassword(current, next) {
    return this.call('POST', '/api/account/password', { current_password: current, new_password: next });
  }

  // ---- Computers ----

  async devices() { return (await this.call('GET', '/api/devices')).devices; }

  link(code) { return this.call('POST', '/api/devices/link', { code }); }

  rename(deviceId, name) { return this.call('POST', devicePath(deviceId, '/name'), { name }); }

  unlink(deviceId) { return this.call('POST', devicePath(deviceId, '/unlink'), {}); }

  async grants(deviceId) { return (await this.call('GET', devicePath(deviceId, '/grants'))).emails; }

  async grant(deviceId, email) { return (await this.call('POST', devicePath(deviceId, '/grants'), { email })).emails; }

  async revoke(deviceId, email) {
    return (await this.call('POST', devicePath(deviceId, '/grants/revoke'), { email })).emails;
  }

  // ---- Transport ----

  async call(method, path, body) {
    const init = { method, cache: 'no-store', credentials: 'same-origin', headers: {} };
    if (method !== 'GET') {
      init.headers['Content-Type'] = 'application/json';
      init.headers['X-CSRF-Token'] = this.csrf;
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch {
      throw new Error(UNREACHABLE);
    }
    if (response.status === 401) {
      location.assign(SIGN_IN_PAGE);
      return new Promise(() => {});
    }
    const data = await response.json().catch(() => null);
    if (!response.ok) throw new Error(data?.detail || `The service answered ${response.status}.`);
    if (data === null) throw new Error('The service sent a reply this page cannot read.');
    return data;
  }
}
