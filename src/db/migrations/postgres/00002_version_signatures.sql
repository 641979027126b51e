-- migrate:up
ALTER TABLE versions ADD COLUMN sums_sha256 TEXT COLLATE "C" NOT NULL DEFAULT '';
ALTER TABLE versions ADD COLUMN signed_by TEXT COLLATE "C" NOT NULL DEFAULT '';

-- migrate:down
ALTER TABLE versions DROP COLUMN signed_by;
ALTER TABLE versions DROP COLUMN sums_sha256;
