-- Accounts: users, their web sessions, and invitations to sign up.
-- Times are Unix seconds. Secrets are kept only as SHA-256 digests (sessions, invitations) or
-- argon2id hashes (passwords).

CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  -- As typed at sign-up; email_key (lower case) is what makes an address unique.
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  admin INTEGER NOT NULL DEFAULT 0 CHECK (admin IN (0, 1)),
  created_at INTEGER NOT NULL
);

CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_by_user ON sessions (user_id);
CREATE INDEX sessions_by_expiry ON sessions (expires_at);

CREATE TABLE invitations (
  id INTEGER PRIMARY KEY,
  code_hash BLOB NOT NULL UNIQUE,
  created_by INTEGER REFERENCES users (id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_by INTEGER REFERENCES users (id) ON DELETE SET NULL,
  used_at INTEGER
);
CREATE INDEX invitations_by_expiry ON invitations (expires_at);
