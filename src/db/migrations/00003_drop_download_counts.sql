-- migrate:up
DROP TABLE download_counts;

-- migrate:down
CREATE TABLE download_counts (
  app TEXT,
  version TEXT,
  day TEXT,
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (app, version, day)
);
