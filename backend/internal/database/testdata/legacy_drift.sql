-- Tables of the current schema that drifted from their declaration, as an
-- older back end or a hand edit may leave them. Load into a database that
-- has no tenants, users or scenario_fields tables.
--   tenants.name          stale default and comment
--   tenants.slug          varchar(32) (declared 64), unique index named "slug"
--   tenants.status        nullable (declared NOT NULL: stays nullable)
--   users.username        unique constraint uni_users_username
--   users.display_name    datetime precision not applicable; declared varchar(128), stored text
--   scenario_fields.required    stored boolean: already matches
--   scenario_fields.sort_order  stored int (declared bigint)
--   scenario_fields.validation  missing
--   scenario_fields.created_at  NOT NULL (declared NULL)

CREATE TABLE tenants (
  id bigint unsigned NOT NULL AUTO_INCREMENT,
  created_at datetime(3) NULL,
  updated_at datetime(3) NULL,
  name varchar(128) NOT NULL DEFAULT 'it''s' COMMENT 'display name',
  slug varchar(32) NOT NULL,
  status varchar(24) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY slug (slug)
);
INSERT INTO tenants (id, name, slug, status) VALUES (1, 'Default', 'default', 'active');

CREATE TABLE users (
  id bigint unsigned NOT NULL AUTO_INCREMENT,
  created_at datetime(3) NULL,
  updated_at datetime(3) NULL,
  username varchar(64) NOT NULL,
  password_hash varchar(255) NOT NULL,
  display_name text NOT NULL,
  status varchar(24) NOT NULL,
  PRIMARY KEY (id),
  CONSTRAINT uni_users_username UNIQUE (username)
);

CREATE TABLE scenario_fields (
  id bigint unsigned NOT NULL AUTO_INCREMENT,
  created_at datetime(3) NOT NULL,
  updated_at datetime NULL,
  tenant_id bigint unsigned NOT NULL,
  scenario_id bigint unsigned NOT NULL,
  field_key varchar(64) NOT NULL,
  field_name varchar(128) NOT NULL,
  source_path varchar(255) NOT NULL,
  field_type varchar(32) NOT NULL,
  required boolean NOT NULL,
  options json NOT NULL,
  sort_order int NOT NULL,
  PRIMARY KEY (id),
  INDEX idx_scenario_fields_tenant_id (tenant_id)
);
