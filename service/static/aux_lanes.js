// The session's auxiliary connections ("d2".."d4"), opened on demand: by the framed page's
// striped uploads through `corvosPC2`, or by the user. Once nobody holds them they close after
// a while, unless the user asked for them.
import { AUX_NUMBERS } from "./rtc_session.js";

const ACQUIRE_BUDGET_MS = 9000;
const IDLE_CLOSE_MS = 60000;
const SLOT_WAIT_MS = 30000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class AuxLanes {
  // session(): the current RemoteSession or null; busy(): true while replies are under way.
  constructor({ session, busy, onChange }) {
    Object.assign(this, { session, busy, onChange, users: 0, pinned: false, idleTimer: 0, starting: new Map() });
  }

  // The open auxiliary channels of the current session, in slot order.
  channels() {
    const session = this.session();
    if (!session) return [];
    return AUX_NUMBERS.map((n) => session.conns.get("d" + n)?.channels[0]).filter((c) => c?.readyState === "open");
  }

  // Opens the slots that are not open yet; resolves with the open channels once all have
  // settled or the budget has passed.
  async open() {
    const session = this.session();
    if (!session) return [];
    clearTimeout(this.idleTimer);
    const starts = AUX_NUMBERS.map((n) => this.startSlot(session, "d" + n));
    await Promise.race([Promise.allSettled(starts), sleep(ACQUIRE_BUDGET_MS)]);
    return this.channels();
  }

  startSlot(session, name) {
    if (session.conns.get(name)?.channels[0].readyState === "open") return null;
    const key = session.id + name;
    if (!this.starting.has(key)) {
      const expiry = sleep(SLOT_WAIT_MS).then(() => { throw new Error(name + " did not connect"); });
      const started = Promise.race([session.start(name), expiry])
        .catch((error) => {
          // Not left half open: a slot that never connects is given up.
          if (session.conns.get(name)?.channels[0].readyState !== "open") session.stop(name);
          throw error;
        })
        .finally(() => { this.starting.delete(key); this.onChange(); });
      started.catch(() => {});  // a slot that fails leaves the others to carry on
      this.starting.set(key, started);
    }
    return this.starting.get(key);
  }

  // The provider the framed page's striped uploads ask (`corvosPC2`).
  provider() {
    return {
      acquireAll: async () => {
        this.users += 1;
        return (await this.open()).map((dc) => ({ dc }));
      },
      release: () => {
        this.users = Math.max(0, this.users - 1);
        this.closeWhenIdle();
      },
    };
  }

  // The user's switch: opened lanes stay until switched off.
  async pin() {
    this.pinned = true;
    this.onChange();
    await this.open();
  }

  // Closes them at once unless an upload still holds them.
  unpin() {
    this.pinned = false;
    if (this.users) this.onChange();
    else this.closeAll();
  }

  closeWhenIdle() {
    clearTimeout(this.idleTimer);
    if (this.users || this.pinned) return;
    this.idleTimer = setTimeout(() => {
      if (this.busy()) return this.closeWhenIdle();
      this.closeAll();
    }, IDLE_CLOSE_MS);
  }

  closeAll() {
    const session = this.session();
    for (const n of AUX_NUMBERS) session?.stop("d" + n);
    this.onChange();
  }

  get opening() {
    return this.starting.size > 0;
  }
}
