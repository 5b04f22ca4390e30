-- Public links to files of a device, release archives for the appliances, and what the devices
-- report while they install one.
-- A link's token is the link's whole secret: only its SHA-256 digest is kept.

CREATE TABLE shares (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
  -- The file name the browser saves under.
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX shares_by_device ON shares (device_id);

-- A device that changes hands (given up, linked by someone else) stops serving the links its
-- former owner made, whichever code path changed the owner.
CREATE TRIGGER shares_leave_with_the_owner AFTER UPDATE OF owner_id ON devices
WHEN OLD.owner_id IS NOT NEW.owner_id
BEGIN
  DELETE FROM shares WHERE device_id = NEW.id;
END;

-- The archive itself is releases/<version>.zip in the data directory.
CREATE TABLE releases (
  version TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  includes_agent INTEGER NOT NULL CHECK (includes_agent IN (0, 1)),
  created_at INTEGER NOT NULL
);

-- Reports name any version a device was told of, released here or not.
CREATE TABLE firmware_reports (
  id INTEGER PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  status TEXT NOT NULL,
  error_message TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX firmware_reports_by_device ON firmware_reports (device_id, id);
CREATE INDEX firmware_reports_by_version ON firmware_reports (version, id);
