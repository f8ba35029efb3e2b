-- The default tenant and its active administrator, as the back end's own
-- set-up creates them (slug "default", role code "admin", the configured
-- administrator "admin" / 管理员). seed-pet-doctor needs both and never
-- creates them. Safe to apply again: every row is added only when missing.
-- The password hash is a value no password matches: the demo's
-- administrator cannot log in.

INSERT INTO tenants (created_at, updated_at, name, slug, status)
SELECT NOW(3), NOW(3), '默认租户', 'default', 'active' FROM DUAL
WHERE NOT EXISTS (SELECT 1 FROM tenants WHERE slug = 'default');

INSERT INTO roles (created_at, updated_at, tenant_id, name, code, permissions)
SELECT NOW(3), NOW(3), t.id, '管理员', 'admin', '["*"]' FROM tenants t
WHERE t.slug = 'default'
  AND NOT EXISTS (SELECT 1 FROM roles r WHERE r.tenant_id = t.id AND r.code = 'admin');

INSERT INTO users (created_at, updated_at, username, password_hash, display_name, status)
SELECT NOW(3), NOW(3), 'admin', '!', '管理员', 'active' FROM DUAL
WHERE NOT EXISTS (SELECT 1 FROM users WHERE username = 'admin');

INSERT INTO tenant_members (created_at, updated_at, tenant_id, user_id, role_id, status)
SELECT NOW(3), NOW(3), t.id, u.id, r.id, 'active'
FROM tenants t JOIN roles r ON r.tenant_id = t.id AND r.code = 'admin'
JOIN users u ON u.username = 'admin'
WHERE t.slug = 'default'
  AND NOT EXISTS (SELECT 1 FROM tenant_members m WHERE m.tenant_id = t.id AND m.user_id = u.id);
