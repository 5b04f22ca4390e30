// What the owner of a computer does with it on the dashboard: rename it, share it with others
// by e-mail address and take their access back, and remove it from the account.
import { button, el, errorLine, guarded, onSubmit, say } from './dashboard_dom.js';

// The service's limits, so that the browser stops longer input before it is sent.
const MAX_NAME = 80;
const MAX_EMAIL = 254;

let panels = 0;

function input(properties) {
  return Object.assign(el('input'), properties);
}

// A one-line form: the labelled input, its submit button, and the line for its errors.
function lineForm(className, labelText, field, submitText) {
  const label = el('label', 'field', labelText);
  label.append(field);
  const form = el('form', `line-form ${className}`);
  form.append(label, button(submitText, { type: 'submit' }), errorLine());
  return form;
}

export class ManagePanel {
  // device: {device_id, name}; hooks: renamed(name), removed().
  constructor(device, api, hooks) {
    this.deviceId = device.device_id;
    this.name = device.name;
    this.api = api;
    this.hooks = hooks;
    this.node = el('div', 'manage');
    this.node.id = `manage-${++panels}`;
    this.node.hidden = true;
    this.node.append(this.renaming(), this.sharing(), this.removal());
  }

  get isOpen() { return !this.node.hidden; }

  open() {
    this.node.hidden = false;
    this.nameInput.value = this.name;
    this.loadGrants();
  }

  close() { this.node.hidden = true; }

  // ---- Rename ----

  renaming() {
    this.nameInput = input({ name: 'name', required: true, maxLength: MAX_NAME, autocomplete: 'off' });
    const form = lineForm('rename', 'Name', this.nameInput, 'Save name');
    onSubmit(form, async () => {
      const { name } = await this.api.rename(this.deviceId, this.nameInput.value);
      this.name = name;
      this.nameInput.value = name;
      this.hooks.renamed(name);
    });
    return form;
  }

  // ---- Sharing ----

  sharing() {
    const section = el('section', 'sharing');
    this.grantList = el('ul', 'grants');
    this.grantList.setAttribute('aria-label', 'People with access');
    this.grantsNote = el('p', 'muted');
    this.grantsError = errorLine();
    this.emailInput = input({ name: 'email', type: 'email', required: true, maxLength: MAX_EMAIL,
                              autocomplete: 'off', placeholder: 'name@example.org' });
    const form = lineForm('share', 'Share with (e-mail address)', this.emailInput, 'Share');
    onSubmit(form, async () => {
      this.showGrants(await this.api.grant(this.deviceId, this.emailInput.value.trim()));
      this.emailInput.value = '';
    });
    section.append(el('h3', '', 'People with access'), this.grantList, this.grantsNote, this.grantsError, form);
    return section;
  }

  async loadGrants() {
    say(this.grantsError, '');
    say(this.grantsNote, 'Loading…');
    try {
      this.showGrants(await this.api.grants(this.deviceId));
    } catch (failure) {
      say(this.grantsNote, '');
      say(this.grantsError, failure.message);
    }
  }

  showGrants(emails) {
    say(this.grantsNote, emails.length ? '' : 'Only you can open this computer.');
    this.grantList.replaceChildren(...emails.map((email) => this.grantRow(email)));
  }

  grantRow(email) {
    const row = el('li', 'grant');
    row.dataset.email = email;
    const revoke = button('Revoke', { label: `Revoke access for ${email}` });
    const error = errorLine('span');
    revoke.addEventListener('click', () => guarded(revoke, error, async () => {
      this.showGrants(await this.api.revoke(this.deviceId, email));
    }));
    row.append(el('span', 'email', email), error, revoke);
    return row;
  }

  // ---- Removal ----

  removal() {
    const section = el('div', 'removal');
    const remove = button('Remove', { className: 'danger', label: 'Remove this computer from your account' });
    const error = errorLine();
    remove.addEventListener('click', () => {
      const question = `Remove "${this.name}" from your account? Everyone you shared it with loses access too. `
        + 'You can link it again with a new code from the computer.';
      if (!window.confirm(question)) return;
      guarded(remove, error, async () => {
        await this.api.unlink(this.deviceId);
        this.hooks.removed();
      });
    });
    section.append(el('p', 'muted', 'Removing it ends access for you and for everyone it is shared with.'),
                   remove, error);
    return section;
  }
}
