-- A database as an early installation left it: schema version 0, times in
-- several text forms and zones, unpinned history links, the old
-- last_seen_at column of web_sessions, and users without the later
-- session_version and revision columns. Rebuild the binary fixture with:
--   sqlite3 legacy_v0.sqlite3 < legacy_v0.sql
CREATE TABLE `databases` (`id` integer PRIMARY KEY AUTOINCREMENT, `version` integer);
INSERT INTO databases (version) VALUES (0);

CREATE TABLE `histories` (`id` integer PRIMARY KEY AUTOINCREMENT, `created_at` datetime, `updated_at` datetime,
  `deleted_at` datetime, `user_id` integer DEFAULT 0, `query` text);
CREATE UNIQUE INDEX `useridqueryidx` ON `histories` (`user_id`, `query`);
INSERT INTO histories VALUES (1, '2024-01-01T10:00:00Z', '2024-01-01 12:00:00+02:00', NULL, 0, 'weather');
INSERT INTO histories VALUES (2, '2024-01-01 10:00:00+00:00', '2024-01-02 08:30:00.250', NULL, 0, 'search engines');

CREATE TABLE `links` (`id` integer PRIMARY KEY AUTOINCREMENT, `created_at` datetime, `updated_at` datetime,
  `deleted_at` datetime, `url` text UNIQUE, `title` text);
INSERT INTO links VALUES (1, '2024-01-01', '2024-01-01T09:15', NULL, 'https://example.com/', 'Example');
INSERT INTO links VALUES (2, '2024-01-03 07:00', '2024-01-03 07:00:05', NULL, 'https://example.org/', 'Org');

CREATE TABLE `history_links` (`id` integer PRIMARY KEY AUTOINCREMENT, `created_at` datetime, `updated_at` datetime,
  `deleted_at` datetime, `history_id` integer, `link_id` integer, `count` uint, `pinned` numeric DEFAULT false,
  CONSTRAINT `fk_history_links_history` FOREIGN KEY (`history_id`) REFERENCES `histories`(`id`),
  CONSTRAINT `fk_history_links_link` FOREIGN KEY (`link_id`) REFERENCES `links`(`id`));
CREATE UNIQUE INDEX `historylinkuidx` ON `history_links` (`history_id`, `link_id`);
INSERT INTO history_links VALUES (1, '2024-01-01T10:00:00.5-01:30', '2024-01-01T10:00:00.5-01:30', NULL, 1, 1, 3, 0);
INSERT INTO history_links VALUES (2, '2024-01-02 08:30:00+00:00', '2024-01-02 08:30:00+00:00', NULL, 2, 2, 1, 0);

CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT, `created_at` datetime, `updated_at` datetime,
  `deleted_at` datetime, `username` text, `password` text, `token` text, `is_admin` numeric, `rules_json` text DEFAULT '{}',
  `o_auth_id` text);
CREATE UNIQUE INDEX `idx_users_username` ON `users` (`username`);
INSERT INTO users VALUES (1, '2023-12-31 23:59:59.999999999+00:00', '2023-12-31T23:59:59Z', NULL, 'admin', '',
  'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 1, '{}', '');

CREATE TABLE `web_sessions` (`id` integer PRIMARY KEY AUTOINCREMENT, `token_hash` text NOT NULL, `data` blob NOT NULL,
  `created_at` datetime, `updated_at` datetime, `expires_at` datetime NOT NULL, `last_seen_at` datetime);
CREATE UNIQUE INDEX `idx_web_sessions_token_hash` ON `web_sessions` (`token_hash`);
CREATE INDEX `idx_web_sessions_last_seen_at` ON `web_sessions` (`last_seen_at`);
INSERT INTO web_sessions VALUES (1, 'hash', x'0102', '2024-02-01T00:00:00+05:00', '2024-02-01T00:00:00+05:00',
  '2024-03-01T00:00:00Z', '2024-02-01T00:00:00Z');
