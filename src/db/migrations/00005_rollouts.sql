-- migrate:up
ALTER TABLE channels ADD COLUMN rollout INTEGER NOT NULL DEFAULT 0;
ALTER TABLE channels ADD COLUMN rollout_from_id INTEGER REFERENCES versions (id);

-- migrate:down
ALTER TABLE channels DROP COLUMN rollout_from_id;
ALTER TABLE channels DROP COLUMN rollout;
