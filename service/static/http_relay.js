// HTTP over the session's data channels: sends a request as a head, body frames and an end
// message, and turns the agent's streamed replies back into responses. Replies may come on any
// channel of the session (the data plane moves after an upgrade; striped replies use several),
// so every channel's messages come here. Replies to requests the framed page sent itself go to
// the receivers it registered in the host window's `_dlReceivers`.
import { FRAME_HEADER, STRIPE_HEADER, StripedBody, bodyFrames, idText, stripeOffset, uuid } from "./relay_frames.js";

// Pause sending while this much waits in the channel: a dedicated data channel may hold more
// than the control channel, whose small messages must not queue behind bulk data.
const BUFFER_LIMIT_DATA = 2 * 1024 * 1024;
const BUFFER_LIMIT_SHARED = 256 * 1024;
const BUFFER_POLL_MS = 5;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function headerValue(headers, name) {
  return Object.entries(headers ?? {}).find(([key]) => key.toLowerCase() === name)?.[1];
}

async function drained(channel, limit) {
  while (channel.bufferedAmount > limit) {
    if (channel.readyState !== "open") throw new Error("channel closed while sending");
    await sleep(BUFFER_POLL_MS);
  }
  if (channel.readyState !== "open") throw new Error("channel closed while sending");
}

// A response body fed as the reply arrives; `head` resolves at the reply's start.
function streamSink(onCancel) {
  let controller = null;
  let open = true;
  let settle;
  const head = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  head.catch(() => {});
  const body = new ReadableStream({
    start(c) { controller = c; },
    cancel() {
      if (open) { open = false; onCancel(); }
    },
  });
  const finish = (action) => {
    if (!open) return;
    open = false;
    action();
  };
  return {
    head,
    start(meta) { settle.resolve({ ...meta, body }); },
    data(bytes) { if (open) controller.enqueue(bytes); },
    end() { finish(() => controller.close()); },
    fail(error) {
      settle.reject(error);
      finish(() => controller.error(error));
    },
  };
}

// The framed page's own receiver ({onStart, onData, onEnd}); it has no failure callback, so a
// reply cut short ends it as it stands and the page judges the bytes it got.
function receiverSink(receiver) {
  let started = false;
  return {
    start(meta) { started = true; receiver.onStart(meta); },
    data(bytes) { receiver.onData(bytes); },
    end() { receiver.onEnd(); },
    fail() { if (started) receiver.onEnd(); },
  };
}

// One reply on its way: ordinary (frames in order, then "http_stream_end") or striped (frames
// with offsets on several channels, one "dl_chan_end" per channel).
class Reply {
  constructor(sink, done) {
    Object.assign(this, { sink, done, started: false, striped: null, channels: new Set() });
  }

  start(message, channel) {
    this.channels.add(channel);
    if (this.started) return;  // a striped reply starts on each of its channels
    this.started = true;
    const meta = { status: message.status, statusText: message.statusText ?? "", headers: message.headers ?? {}, lane: channel.label };
    const lanes = message.dl_stripe?.channels;
    if (Number.isInteger(lanes) && lanes > 0) {
      const length = Number(headerValue(meta.headers, "content-length") ?? NaN);
      this.striped = new StripedBody(length, lanes, (bytes) => this.sink.data(bytes));
    }
    this.sink.start(meta);
  }

  frame(frame) {
    if (!this.started) return;
    if (!this.striped) return this.sink.data(frame.subarray(FRAME_HEADER));
    if (frame.length < STRIPE_HEADER) return;
    this.striped.put(stripeOffset(frame), frame.subarray(STRIPE_HEADER));
    if (this.striped.complete) this.finish("done");
  }

  end(message) {
    if (message.incomplete) this.finish("incomplete", new Error(`reply cut short: ${message.sent} of ${message.expected} bytes`));
    else this.finish("done");
  }

  channelEnd(ch) {
    if (!this.striped) return;
    this.striped.channelEnded(ch);
    if (this.striped.complete) this.finish("done");
    else if (this.striped.fellShort) this.finish("incomplete", new Error(`striped reply cut short at ${this.striped.next} bytes`));
  }

  finish(outcome, error = null) {
    this.done(outcome);
    if (error) this.sink.fail(error);
    else this.sink.end();
  }
}

export class RelayClient {
  // lanes(): {control, data} of the open session, or null; receivers: the `_dlReceivers` map;
  // transfers: the Transfers meter.
  constructor({ lanes, receivers, transfers }) {
    Object.assign(this, { lanes, receivers, transfers, replies: new Map(), strayFrames: 0 });
  }

  // Sends one request; `head` resolves with {status, statusText, headers, body} (a stream).
  request({ method, url, headers = {}, body = null, stripe = 0, name = url }) {
    const id = uuid();
    const sink = streamSink(() => this.cancel(id));
    this.transfers.open(id, { name, url, direction: body?.length ? "up" : "down" });
    this.replies.set(id, this.reply(id, sink));
    this.send(id, { method, url, headers, body, stripe }).catch((error) => this.fail(id, error));
    return { id, head: sink.head };
  }

  reply(id, sink) {
    const metered = {
      start: (meta) => { this.transfers.started(id, meta); sink.start(meta); },
      data: (bytes) => { this.transfers.moved(id, "down", bytes.length); sink.data(bytes); },
      end: () => sink.end(),
      fail: (error) => sink.fail(error),
    };
    return new Reply(metered, (outcome) => this.forget(id, outcome));
  }

  async send(id, { method, url, headers, body, stripe }) {
    const lanes = this.lanes();
    if (!lanes) throw new Error("not connected to the computer");
    const { control, data } = lanes;
    const head = { type: "http_request_stream_start", requestId: id, method, url, headers };
    if (stripe > 1) head.dl_stripe = { v: 1, channels: stripe };
    control.send(JSON.stringify(head));
    // The end follows the frames on their channel, so that it cannot overtake them.
    let lane = control;
    if (body?.length) {
      lane = data;
      const limit = data === control ? BUFFER_LIMIT_SHARED : BUFFER_LIMIT_DATA;
      for (const frame of bodyFrames(id, body)) {
        await drained(lane, limit);
        if (!this.replies.has(id)) return;  // cancelled meanwhile
        lane.send(frame);
      }
    }
    lane.send(JSON.stringify({ type: "http_request_stream_end", requestId: id }));
  }

  // The reader has gone: tell the agent to stop.
  cancel(id) {
    if (!this.replies.has(id)) return;
    this.forget(id, "cancelled");
    const control = this.lanes()?.control;
    if (control) control.send(JSON.stringify({ type: "http_cancel_request", requestId: id }));
  }

  fail(id, error) {
    const reply = this.replies.get(id);
    if (!reply) return;
    this.forget(id, "failed");
    reply.sink.fail(error);
  }

  forget(id, outcome) {
    this.replies.delete(id);
    this.transfers.close(id, outcome);
  }

  // Every message of every channel of the session.
  take(channel, data) {
    if (typeof data !== "string") return this.takeFrame(new Uint8Array(data));
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    const id = typeof message?.requestId === "string" ? message.requestId : "";
    if (message.type === "http_stream_start") this.replyFor(id)?.start(message, channel);
    else if (message.type === "http_stream_end") this.replies.get(id)?.end(message);
    else if (message.type === "dl_chan_end") this.replies.get(id)?.channelEnd(message.ch);
  }

  takeFrame(frame) {
    if (frame.length < FRAME_HEADER) return;
    const reply = this.replies.get(idText(frame));
    if (reply) reply.frame(frame);
    else this.strayFrames += 1;
  }

  // A reply of ours, or of a receiver the framed page registered for it.
  replyFor(id) {
    if (!this.replies.has(id)) {
      const receiver = typeof this.receivers.get === "function" ? this.receivers.get(id) : this.receivers[id];
      if (!receiver) return null;
      this.transfers.open(id, { name: "upload reply", url: "", direction: "up" });
      this.replies.set(id, this.reply(id, receiverSink(receiver)));
    }
    return this.replies.get(id);
  }

  // A channel has gone: replies that were coming on it cannot finish. When it was a primary
  // channel the agent drops every request of the session, so nothing still waiting can finish.
  channelClosed(channel, primary) {
    for (const [id, reply] of this.replies) {
      if (reply.channels.has(channel) || (primary && !reply.started)) this.fail(id, new Error("the connection to the computer closed"));
    }
  }

  failAll(error) {
    for (const id of [...this.replies.keys()]) this.fail(id, error);
  }

  get active() {
    return this.replies.size;
  }
}
