// What the device page carries, per request id: bytes moved, total when known, speed over the
// last seconds, and how each transfer ended. The status strip draws it; tests read it.

const SPEED_WINDOW_MS = 3000;
const SPEED_MIN_SPAN_MS = 200;
const HISTORY = 50;

class Transfer {
  constructor(id, { name, url, direction }) {
    Object.assign(this, { id, name, url, direction, status: 0, lane: "", total: NaN, bytes: 0, stream: false,
                          outcome: "", startedAt: performance.now(), samples: [] });
  }

  add(n) {
    this.bytes += n;
    const now = performance.now();
    this.samples.push([now, this.bytes]);
    while (this.samples.length > 2 && now - this.samples[0][0] > SPEED_WINDOW_MS) this.samples.shift();
  }

  // Bytes per second over the samples of the last few seconds; 0 until they span long enough.
  get speed() {
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    if (!first || performance.now() - first[0] > 2 * SPEED_WINDOW_MS) return 0;
    const span = last[0] - first[0];
    return span >= SPEED_MIN_SPAN_MS ? (last[1] - first[1]) * 1000 / span : 0;
  }

  summary() {
    const { id, name, url, direction, status, lane, bytes, stream, outcome } = this;
    return { id, name, url, direction, status, lane, bytes, total: Number.isFinite(this.total) ? this.total : null, stream, outcome };
  }
}

export class Transfers {
  constructor(onChange) {
    this.onChange = onChange;
    this.active = new Map();
    this.history = [];
  }

  open(id, details) {
    if (!this.active.has(id)) this.active.set(id, new Transfer(id, details));
    this.onChange();
    return this.active.get(id);
  }

  // The reply's head: its status, declared length, whether it is an event stream, and the
  // channel it came on.
  started(id, { status, headers, lane }) {
    const transfer = this.active.get(id);
    if (!transfer) return;
    const header = (name) => Object.entries(headers).find(([key]) => key.toLowerCase() === name)?.[1];
    Object.assign(transfer, { status, lane });
    if (transfer.direction === "down") transfer.total = Number(header("content-length") ?? NaN);
    transfer.stream = /^text\/event-stream/i.test(header("content-type") ?? "");
    this.onChange();
  }

  // Body bytes that came in for a download, or went out for an upload.
  moved(id, direction, n) {
    const transfer = this.active.get(id);
    if (transfer?.direction !== direction) return;
    transfer.add(n);
    this.onChange();
  }

  close(id, outcome) {
    const transfer = this.active.get(id);
    if (!transfer) return;
    this.active.delete(id);
    transfer.outcome = outcome;
    this.history.push(transfer.summary());
    if (this.history.length > HISTORY) this.history.shift();
    this.onChange();
  }

  // Transfers worth showing: not event streams, which stay open for as long as a folder is.
  visible() {
    return [...this.active.values()].filter((t) => !t.stream);
  }

  get streams() {
    return [...this.active.values()].filter((t) => t.stream).length;
  }
}
