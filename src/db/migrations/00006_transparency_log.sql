-- migrate:up
CREATE TABLE log_leaves (
  idx BIGINT PRIMARY KEY,
  record TEXT NOT NULL,
  record_hash TEXT NOT NULL
);
CREATE INDEX log_leaves_record_hash ON log_leaves (record_hash);

CREATE TABLE log_hashes (
  idx BIGINT PRIMARY KEY,
  level BIGINT NOT NULL,
  n BIGINT NOT NULL,
  hash TEXT NOT NULL
);
CREATE UNIQUE INDEX log_hashes_level_n ON log_hashes (level, n);

-- migrate:down
DROP TABLE log_hashes;
DROP TABLE log_leaves;
