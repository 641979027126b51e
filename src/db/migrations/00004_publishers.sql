-- migrate:up
CREATE TABLE publishers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  app TEXT NOT NULL REFERENCES apps (slug),
  provider TEXT NOT NULL CHECK (provider IN ('gitlab')),
  issuer TEXT NOT NULL,
  gitlab_project TEXT NOT NULL DEFAULT '',
  gitlab_project_id TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL
);
CREATE INDEX publishers_app ON publishers (app);

INSERT INTO publishers (app, provider, issuer, gitlab_project, gitlab_project_id, created_at)
SELECT slug, 'gitlab', 'https://gitlab.com', gitlab_project, gitlab_project_id, CURRENT_TIMESTAMP
FROM apps WHERE gitlab_project <> '' ORDER BY slug;

ALTER TABLE apps DROP COLUMN gitlab_project;
ALTER TABLE apps DROP COLUMN gitlab_project_id;

-- migrate:down
ALTER TABLE apps ADD COLUMN gitlab_project TEXT NOT NULL DEFAULT '';
ALTER TABLE apps ADD COLUMN gitlab_project_id TEXT NOT NULL DEFAULT '';
UPDATE apps SET
  gitlab_project = COALESCE((SELECT p.gitlab_project FROM publishers p
    WHERE p.app = apps.slug AND p.provider = 'gitlab' ORDER BY p.id LIMIT 1), ''),
  gitlab_project_id = COALESCE((SELECT p.gitlab_project_id FROM publishers p
    WHERE p.app = apps.slug AND p.provider = 'gitlab' ORDER BY p.id LIMIT 1), '');
DROP INDEX publishers_app;
DROP TABLE publishers;
