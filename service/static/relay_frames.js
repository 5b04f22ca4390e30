// The byte-level pieces of the agent's data-channel request protocol: request ids in text and
// in frames, body frames out, and the reassembly of a striped reply by offset. No DOM here, so
// the tests can load it in Node.

export const FRAME_HEADER = 16;
export const STRIPE_HEADER = 24;
// Body bytes per outgoing frame: with the header a frame stays below the channels' 64 KiB
// message limit.
export const FRAME_PAYLOAD = 61440;

// A random UUID in the lower-case canonical form the agent looks frames up by.
export function uuid() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return idText(b);
}

export function idBytes(requestId) {
  const hex = requestId.replace(/-/g, "");
  const out = new Uint8Array(16);
  for (let i = 0; i < 16; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
  return out;
}

export function idText(bytes) {
  const hex = Array.from(bytes.subarray(0, 16), (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The frames of `body` (bytes) for the request, each the id followed by at most FRAME_PAYLOAD bytes.
export function* bodyFrames(requestId, body) {
  const head = idBytes(requestId);
  for (let at = 0; at < body.length; at += FRAME_PAYLOAD) {
    const piece = body.subarray(at, Math.min(at + FRAME_PAYLOAD, body.length));
    const frame = new Uint8Array(FRAME_HEADER + piece.length);
    frame.set(head, 0);
    frame.set(piece, FRAME_HEADER);
    yield frame;
  }
}

// The offset of a striped frame: bytes 16-23, unsigned, least significant byte first.
export function stripeOffset(frame) {
  return Number(new DataView(frame.buffer, frame.byteOffset, frame.byteLength).getBigUint64(FRAME_HEADER, true));
}

// Puts a striped body back in order. Pieces arrive on several channels in any order; `deliver`
// gets the bytes in body order as soon as they are contiguous. The body is complete when every
// byte up to the declared length is held; it has fallen short when every channel has reported
// its end without that.
export class StripedBody {
  constructor(length, channels, deliver) {
    Object.assign(this, { length, channels, deliver, next: 0, waiting: new Map(), ended: new Set() });
  }

  put(offset, bytes) {
    if (!bytes.length || offset < this.next || this.waiting.has(offset)) return;  // nothing new
    this.waiting.set(offset, bytes);
    for (let piece; (piece = this.waiting.get(this.next));) {
      this.waiting.delete(this.next);
      this.next += piece.length;
      this.deliver(piece);
    }
  }

  channelEnded(ch) {
    this.ended.add(ch);
  }

  get complete() {
    if (Number.isFinite(this.length)) return this.next >= this.length;
    return this.ended.size >= this.channels && this.waiting.size === 0;
  }

  get fellShort() {
    return !this.complete && this.ended.size >= this.channels;
  }
}
