-- Tables of the template job store "storage.dat" (the build runs this through the sqlite3 shell).
-- Defaults matter: inserts leave these columns out and rely on them. This is schema version 0 (user_version 0):
-- the engine creates custom_servers and climbs its version ladder (helper indexes, the download jobs' running
-- totals and their triggers) when it opens a store.

CREATE TABLE upload_jobs (
    job_id       INTEGER PRIMARY KEY,
    uid          INTEGER NOT NULL,
    status       INTEGER NOT NULL DEFAULT 1,
    priority     INTEGER NOT NULL DEFAULT 2147483647,
    create_time  INTEGER NOT NULL DEFAULT 0,
    file_count   INTEGER NOT NULL DEFAULT 0,
    total_bytes  INTEGER NOT NULL DEFAULT 0,
    upload_bytes INTEGER NOT NULL DEFAULT 0
);

-- AUTOINCREMENT: a file id is never handed out again after a delete, so a late result for a deleted file
-- cannot land on a newer job's file.
CREATE TABLE upload_files (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    path_hash   TEXT NOT NULL DEFAULT '',
    job_id      INTEGER NOT NULL,
    uid         INTEGER NOT NULL,
    local_path  TEXT NOT NULL DEFAULT '',
    remote_path TEXT NOT NULL DEFAULT '',
    create_time INTEGER NOT NULL DEFAULT 0,
    file_type   INTEGER NOT NULL DEFAULT 0,
    status      INTEGER NOT NULL DEFAULT 0,
    error       INTEGER NOT NULL DEFAULT 0,
    file_size   INTEGER NOT NULL DEFAULT 0,
    digest      TEXT NOT NULL DEFAULT ''
);

CREATE TABLE download_jobs (
    job_id          INTEGER PRIMARY KEY,
    uid             INTEGER NOT NULL,
    download_dir    TEXT NOT NULL DEFAULT '',
    dir_count       INTEGER NOT NULL DEFAULT 0,
    render_status   INTEGER NOT NULL DEFAULT 0,
    download_status INTEGER NOT NULL DEFAULT 1,
    priority        INTEGER NOT NULL DEFAULT 2147483647,
    total_bytes     INTEGER NOT NULL DEFAULT 0,
    download_bytes  INTEGER NOT NULL DEFAULT 0,
    last_update     INTEGER NOT NULL DEFAULT 0,
    job_type        INTEGER NOT NULL DEFAULT 0,
    create_time     INTEGER NOT NULL DEFAULT 0
);

-- digest defaults to empty text: a file added by path has none, and completion compares it with the empty
-- digest of the finished download.
CREATE TABLE download_files (
    id            INTEGER NOT NULL,
    uid           INTEGER NOT NULL,
    job_id        INTEGER NOT NULL,
    file_size     INTEGER NOT NULL DEFAULT 0,
    url           TEXT NOT NULL DEFAULT '',
    modify_time   INTEGER NOT NULL DEFAULT 0,
    path          TEXT NOT NULL DEFAULT '',
    digest        TEXT NOT NULL DEFAULT '',
    digest_time   INTEGER NOT NULL DEFAULT 0,
    update_time   INTEGER NOT NULL DEFAULT 0,
    downloading   INTEGER NOT NULL DEFAULT 0,
    is_downloaded INTEGER NOT NULL DEFAULT 0,
    download_time INTEGER NOT NULL DEFAULT 0,
    error         INTEGER NOT NULL DEFAULT 0
);
-- The list import's upsert conflicts on this pair (the engine also creates it on older stores).
CREATE UNIQUE INDEX download_files_id_uid ON download_files(id, uid);

CREATE TABLE download_dirs (
    job_id      INTEGER NOT NULL,
    uid         INTEGER NOT NULL,
    dir_name    TEXT NOT NULL DEFAULT '',
    status      INTEGER NOT NULL DEFAULT 0,
    create_time INTEGER NOT NULL DEFAULT 0
);
