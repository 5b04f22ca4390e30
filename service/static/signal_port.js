// Signalling for the frame on the content origin, which holds the session with the computer but
// has no account power: the device page on the account origin dials the service's browser socket
// for its own computer only, and passes its messages to and from the frame. The frame's end
// looks like a WebSocket to the session's signalling.

const MAX_SOCKETS = 4;
const MAX_MESSAGE = 256 * 1024;  // the service's own bound on a frame

// The device page's end. `peer` is the PortPeer to the frame; handlers() are for its calls.
export class SignalRelay {
  constructor(deviceId) {
    Object.assign(this, { deviceId, sockets: new Map(), peer: null });
  }

  // A new frame (a reload) starts from no sockets.
  attach(peer) {
    for (const ws of this.sockets.values()) ws.close();
    this.sockets.clear();
    this.peer = peer;
  }

  handlers() {
    return {
      dial: (sock, session) => this.dial(sock, session),
      send: (sock, text) => {
        if (typeof text === "string" && text.length <= MAX_MESSAGE) this.sockets.get(sock)?.send(text);
      },
      hangup: (sock) => this.sockets.get(sock)?.close(),
      turn: () => this.turnCredentials(),
    };
  }

  dial(sock, session) {
    const peer = this.peer;
    if (!Number.isSafeInteger(sock) || this.sockets.has(sock) || this.sockets.size >= MAX_SOCKETS) {
      peer.notify("socket", sock, "close", 1008);
      return;
    }
    const query = new URLSearchParams({ device_id: this.deviceId });
    if (typeof session === "string" && session) query.set("session", session);
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${location.host}/ws/signal/browser?${query}`);
    this.sockets.set(sock, ws);
    ws.onopen = () => peer.notify("socket", sock, "open");
    ws.onmessage = (e) => peer.notify("socket", sock, "message", e.data);
    ws.onerror = () => peer.notify("socket", sock, "error");
    ws.onclose = (e) => {
      if (this.sockets.get(sock) === ws) this.sockets.delete(sock);
      peer.notify("socket", sock, "close", e.code);
    };
  }

  async turnCredentials() {
    const response = await fetch("/api/browser/turn/credentials?device_id=" + encodeURIComponent(this.deviceId));
    if (!response.ok) throw new Error("TURN credentials: status " + response.status);
    const { username, credential, urls } = await response.json();
    return { username, credential, urls };
  }
}

// The frame's end: dial() gives the session's signalling a socket carried by the device page.
export class SignalPort {
  constructor() {
    Object.assign(this, { peer: null, sockets: new Map(), next: 1 });
  }

  attach(peer) {
    this.peer = peer;
  }

  handlers() {
    return { socket: (sock, event, data) => this.sockets.get(sock)?.deliver(event, data) };
  }

  // `query` as the service's browser socket takes it; only the session id is the frame's to say.
  dial(query) {
    const socket = new PortSocket(this, this.next++);
    this.sockets.set(socket.sock, socket);
    this.peer.notify("dial", socket.sock, query.get("session") ?? "");
    return socket;
  }

  turnCredentials() {
    return this.peer.call("turn");
  }
}

class PortSocket {
  constructor(owner, sock) {
    Object.assign(this, { owner, sock, readyState: WebSocket.CONNECTING,
                          onopen: null, onmessage: null, onerror: null, onclose: null });
  }

  send(text) {
    if (this.readyState !== WebSocket.OPEN) throw new Error("signalling is not open");
    this.owner.peer.notify("send", this.sock, text);
  }

  close() {
    if (this.readyState >= WebSocket.CLOSING) return;
    this.readyState = WebSocket.CLOSING;
    this.owner.peer.notify("hangup", this.sock);
  }

  deliver(event, data) {
    if (this.readyState === WebSocket.CLOSED) return;
    if (event === "open") {
      this.readyState = WebSocket.OPEN;
      this.onopen?.({});
    } else if (event === "message" && typeof data === "string") {
      this.onmessage?.({ data });
    } else if (event === "error") {
      this.onerror?.({});
    } else if (event === "close") {
      this.readyState = WebSocket.CLOSED;
      this.owner.sockets.delete(this.sock);
      this.onclose?.({ code: Number(data) || 1006 });
    }
  }
}
