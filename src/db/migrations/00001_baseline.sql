-- migrate:up
CREATE TABLE apps (
  slug TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('apk', 'binary', 'wp-plugin')),
  access TEXT NOT NULL CHECK (access IN ('public', 'token')),
  gitlab_project TEXT NOT NULL DEFAULT '',
  gitlab_project_id TEXT NOT NULL DEFAULT '',
  tag_prefix TEXT NOT NULL DEFAULT '',
  apk_package TEXT NOT NULL DEFAULT '',
  apk_signer TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL
);

CREATE TABLE versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  app TEXT NOT NULL REFERENCES apps (slug),
  version TEXT NOT NULL,
  major INTEGER NOT NULL,
  minor INTEGER NOT NULL,
  patch INTEGER NOT NULL,
  version_code INTEGER NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT '',
  commit_sha TEXT NOT NULL DEFAULT '',
  pipeline_id TEXT NOT NULL DEFAULT '',
  tag TEXT NOT NULL DEFAULT '',
  published_by TEXT NOT NULL,
  published_at DATETIME NOT NULL,
  yanked_at DATETIME,
  yank_reason TEXT NOT NULL DEFAULT '',
  UNIQUE (app, version)
);

CREATE TABLE files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version_id INTEGER NOT NULL REFERENCES versions (id),
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  format TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  object_key TEXT NOT NULL,
  created_at DATETIME NOT NULL,
  UNIQUE (version_id, name),
  UNIQUE (version_id, platform, format)
);

CREATE TABLE channels (
  app TEXT NOT NULL REFERENCES apps (slug),
  name TEXT NOT NULL,
  version_id INTEGER REFERENCES versions (id),
  serial INTEGER NOT NULL DEFAULT 0,
  manifest_key TEXT NOT NULL DEFAULT '',
  expires_at DATETIME,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (app, name)
);

CREATE TABLE tokens (
  id TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  label TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('read', 'publish', 'admin')),
  apps TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL,
  expires_at DATETIME,
  revoked_at DATETIME,
  last_seen_at DATETIME,
  last_seen_app TEXT NOT NULL DEFAULT '',
  last_seen_version TEXT NOT NULL DEFAULT ''
);

CREATE TABLE domains (
  host TEXT NOT NULL,
  prefix TEXT NOT NULL,
  app TEXT NOT NULL REFERENCES apps (slug),
  mode TEXT NOT NULL CHECK (mode IN ('standard', 'apk-legacy', 'autoindex')),
  latest_path TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (host, prefix)
);

CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at DATETIME NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  app TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX events_at ON events (at);

CREATE TABLE download_counts (
  app TEXT,
  version TEXT,
  day TEXT,
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (app, version, day)
);

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
);

-- migrate:down
DROP TABLE settings;
DROP TABLE download_counts;
DROP INDEX events_at;
DROP TABLE events;
DROP TABLE domains;
DROP TABLE tokens;
DROP TABLE channels;
DROP TABLE files;
DROP TABLE versions;
DROP TABLE apps;
