// Calls and notices between the device page and its frame over a MessagePort: call(name, ...args)
// resolves with what the other side's handler returned (or rejects with its error), notify(name,
// ...args) expects nothing back. The other side may be a page we do not trust: what it sends is
// only ever passed to the handlers given here, by name.

const MAX_PENDING = 64;

export class PortPeer {
  constructor(port, handlers) {
    Object.assign(this, { port, handlers, next: 1, pending: new Map(), closed: false });
    port.onmessage = (e) => this.take(e.data);
  }

  notify(name, ...args) {
    if (!this.closed) this.port.postMessage({ kind: "notice", name, args });
  }

  call(name, ...args) {
    if (this.closed) return Promise.reject(new Error("the page went away"));
    if (this.pending.size >= MAX_PENDING) return Promise.reject(new Error("too many calls under way"));
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.port.postMessage({ kind: "call", id, name, args });
    });
  }

  close() {
    this.closed = true;
    this.port.close();
    for (const { reject } of this.pending.values()) reject(new Error("the page went away"));
    this.pending.clear();
  }

  handler(name) {
    return typeof name === "string" && Object.hasOwn(this.handlers, name) ? this.handlers[name] : null;
  }

  async take(message) {
    if (this.closed || !message || typeof message !== "object") return;
    const { kind, id, name } = message;
    const args = Array.isArray(message.args) ? message.args : [];
    if (kind === "reply") {
      const waiting = this.pending.get(id);
      this.pending.delete(id);
      if (waiting && "error" in message) waiting.reject(new Error(String(message.error)));
      else waiting?.resolve(message.value);
      return;
    }
    const handler = this.handler(name);
    if (kind === "notice") {
      try {
        handler?.(...args);
      } catch (error) {
        console.error(`notice ${name}:`, error);
      }
      return;
    }
    if (kind !== "call") return;
    try {
      if (!handler) throw new Error("no such call: " + name);
      const value = await handler(...args);
      if (!this.closed) this.port.postMessage({ kind: "reply", id, value });
    } catch (error) {
      if (!this.closed) this.port.postMessage({ kind: "reply", id, error: String(error?.message ?? error) });
    }
  }
}
