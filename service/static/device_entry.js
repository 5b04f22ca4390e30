// One computer in the dashboard's list: its name, whether it is online (or when it was last
// seen), whose it is, the link to its page, and for its owner the panel to manage it. Updated
// in place by each refresh, so an open panel and what is typed in it survive.
import { button, el, since } from './dashboard_dom.js';
import { ManagePanel } from './device_manage.js';

const ROLES = { owner: 'Yours', guest: 'Shared with you' };

export class DeviceEntry {
  // hooks: changed() after a rename, removed(deviceId) once it left the account.
  constructor(device, api, hooks) {
    this.id = device.device_id;
    this.role = device.role;
    this.node = el('li', 'device');
    this.node.dataset.device = this.id;
    this.node.dataset.role = this.role;

    this.nameText = el('span', 'device-name');
    this.pill = el('span', 'pill');
    this.stateText = el('span', 'state');
    this.pill.append(el('span', 'dot'), this.stateText);
    const meta = el('span', 'device-meta');
    meta.append(this.pill, el('span', 'role', ROLES[this.role] || this.role), el('span', 'device-id', this.id));
    const text = el('div', 'device-text');
    text.append(this.nameText, meta);

    this.openLink = el('a', 'button primary', 'Open');
    // The dashboard's own query (ICE settings, say) goes on to the device page.
    this.openLink.href = `/device/${encodeURIComponent(this.id)}${location.search}`;
    const actions = el('div', 'device-actions');
    if (this.role === 'owner') {
      this.panel = new ManagePanel(device, api, {
        renamed: (name) => { this.showName(name); hooks.changed(); },
        removed: () => hooks.removed(this.id),
      });
      this.manageButton = button('Manage');
      this.manageButton.setAttribute('aria-expanded', 'false');
      this.manageButton.setAttribute('aria-controls', this.panel.node.id);
      this.manageButton.addEventListener('click', () => this.toggle());
      actions.append(this.manageButton);
    }
    actions.append(this.openLink);

    const main = el('div', 'device-main');
    main.append(text, actions);
    this.node.append(main);
    if (this.panel) this.node.append(this.panel.node);
    this.update(device);
  }

  update({ name, online, last_seen_at: lastSeen }) {
    this.showName(name);
    this.pill.dataset.state = online ? 'online' : 'offline';
    this.stateText.textContent = online ? 'Online' : `Offline · last seen ${lastSeen ? since(lastSeen) : 'never'}`;
    this.pill.title = !online && lastSeen ? new Date(lastSeen * 1000).toLocaleString() : '';
  }

  showName(name) {
    this.nameText.textContent = name;
    this.openLink.setAttribute('aria-label', `Open ${name}`);
    this.manageButton?.setAttribute('aria-label', `Manage ${name}`);
    if (this.panel) this.panel.name = name;
  }

  toggle() {
    const opening = !this.panel.isOpen;
    if (opening) this.panel.open();
    else this.panel.close();
    this.manageButton.setAttribute('aria-expanded', String(opening));
    this.node.classList.toggle('open', opening);
  }
}
