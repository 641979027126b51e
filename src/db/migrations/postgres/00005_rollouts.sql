-- migrate:up
ALTER TABLE channels ADD COLUMN rollout BIGINT NOT NULL DEFAULT 0;
ALTER TABLE channels ADD COLUMN rollout_from_id BIGINT REFERENCES versions (id);

-- migrate:down
ALTER TABLE channels DROP COLUMN rollout_from_id;
ALTER TABLE channels DROP COLUMN rollout;
