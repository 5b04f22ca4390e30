-- Devices: each bound to the first secret it presented, perhaps linked to an owner, with the
-- one-time codes that link it and the addresses its owner let in.
-- Device secrets and link codes are kept only as SHA-256 digests.

CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  secret_hash BLOB NOT NULL,
  owner_id INTEGER REFERENCES users (id) ON DELETE SET NULL,
  name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  -- The LAN addresses of its last heartbeat, as a JSON list.
  lan_ips TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX devices_by_owner ON devices (owner_id);

CREATE TABLE link_codes (
  code_hash BLOB PRIMARY KEY,
  device_id TEXT NOT NULL UNIQUE REFERENCES devices (id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);

CREATE TABLE grants (
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
  -- As typed by the owner; email_key (lower case) is what a signed-in user is matched by.
  email TEXT NOT NULL,
  email_key TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (device_id, email_key)
);
CREATE INDEX grants_by_email ON grants (email_key);
