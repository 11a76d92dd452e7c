CREATE TABLE schema_version (
    version INTEGER NOT NULL
);
CREATE TABLE identities (
    hash TEXT PRIMARY KEY,
    lxmf_hash TEXT,
    nickname TEXT DEFAULT '',
    display_name TEXT DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL,
    last_used REAL,
    is_active INTEGER DEFAULT 0,
    propagation_node TEXT DEFAULT '',
    propagation_enabled INTEGER DEFAULT 0,
    propagation_mode TEXT NOT NULL DEFAULT 'auto',
    propagation_auto_favor_static INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE contacts (
    dest_hash TEXT NOT NULL,
    identity_id TEXT DEFAULT '',
    display_name TEXT,
    identity_pubkey TEXT,
    first_seen REAL,
    last_seen REAL,
    trust TEXT DEFAULT 'pending',
    notes TEXT DEFAULT '',
    UNIQUE(dest_hash, identity_id)
);
CREATE TABLE messages (
    id TEXT NOT NULL,
    source TEXT NOT NULL,
    destination TEXT NOT NULL,
    content TEXT DEFAULT '',
    title TEXT DEFAULT '',
    timestamp REAL NOT NULL,
    state TEXT DEFAULT 'unknown',
    direction TEXT DEFAULT 'outbound',
    rtt_ms REAL,
    hops INTEGER,
    path TEXT,
    identity_id TEXT NOT NULL DEFAULT '',
    attachment_name TEXT DEFAULT '',
    attachment_stored_name TEXT DEFAULT '',
    image_name TEXT DEFAULT '',
    image_stored_name TEXT DEFAULT '',
    reply_to_id TEXT DEFAULT '',
    reply_to_preview TEXT DEFAULT '',
    game_id TEXT DEFAULT '',
    game_action TEXT DEFAULT '',
    game_move_san TEXT DEFAULT '',
    delivery_method TEXT,
    PRIMARY KEY (id, identity_id)
);
CREATE INDEX idx_messages_dest ON messages(destination);
CREATE INDEX idx_messages_source ON messages(source);
CREATE INDEX idx_messages_timestamp ON messages(timestamp);
CREATE INDEX idx_messages_identity ON messages(identity_id);
CREATE INDEX idx_messages_identity_ts ON messages(identity_id, timestamp DESC);
CREATE INDEX idx_messages_unread ON messages(identity_id, direction, state, source);
CREATE INDEX idx_contacts_dest_identity ON contacts(dest_hash, identity_id);
CREATE INDEX idx_messages_identity_state ON messages(identity_id, state);
CREATE INDEX idx_messages_source_identity ON messages(source, identity_id, timestamp ASC);
CREATE INDEX idx_messages_dest_identity ON messages(destination, identity_id, timestamp ASC);
CREATE TABLE hidden_conversations (
    dest_hash TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    hidden_at REAL,
    PRIMARY KEY (dest_hash, identity_id)
);
CREATE TABLE blocked_contacts (
    dest_hash TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    display_name TEXT DEFAULT '',
    blocked_at REAL,
    PRIMARY KEY (dest_hash, identity_id)
);
CREATE TABLE pending_blackholes (
    dest_hash TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    reason_label TEXT DEFAULT NULL,
    ttl_seconds REAL DEFAULT NULL,
    queued_at REAL NOT NULL,
    PRIMARY KEY (dest_hash, identity_id)
);
CREATE INDEX idx_pending_blackholes_dest ON pending_blackholes(dest_hash);
CREATE INDEX idx_pending_blackholes_identity ON pending_blackholes(identity_id);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE connection_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    name TEXT DEFAULT '',
    last_used REAL NOT NULL,
    times_used INTEGER DEFAULT 1,
    UNIQUE(host, port)
);
CREATE TABLE sqlite_sequence(name,seq);
CREATE VIRTUAL TABLE messages_fts USING fts5(
    content,
    title,
    id UNINDEXED,
    identity_id UNINDEXED,
    content='messages',
    content_rowid='rowid'
);
CREATE TABLE 'messages_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE 'messages_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE 'messages_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE 'messages_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, content, title, id, identity_id)
    VALUES (new.rowid, new.content, new.title, new.id, new.identity_id);
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content, title, id, identity_id)
    VALUES ('delete', old.rowid, old.content, old.title, old.id, old.identity_id);
END;
CREATE TRIGGER messages_au AFTER UPDATE OF content, title ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content, title, id, identity_id)
    VALUES ('delete', old.rowid, old.content, old.title, old.id, old.identity_id);
    INSERT INTO messages_fts(rowid, content, title, id, identity_id)
    VALUES (new.rowid, new.content, new.title, new.id, new.identity_id);
END;
CREATE TABLE reactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT NOT NULL,
    sender TEXT NOT NULL,
    emoji TEXT NOT NULL,
    timestamp REAL NOT NULL,
    identity_id TEXT DEFAULT '',
    UNIQUE(message_id, sender, emoji, identity_id)
);
CREATE INDEX idx_reactions_msg ON reactions(message_id);
CREATE TABLE games (
    game_id TEXT NOT NULL,
    game TEXT NOT NULL,
    contact_hash TEXT NOT NULL,
    identity_id TEXT DEFAULT '',
    challenger TEXT NOT NULL,
    state TEXT DEFAULT '',
    status TEXT DEFAULT 'pending',
    winner TEXT DEFAULT '',
    turn TEXT DEFAULT '',
    first_turn TEXT DEFAULT '',
    move_count INTEGER DEFAULT 0,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    PRIMARY KEY (game_id, identity_id)
);
CREATE INDEX idx_games_contact ON games(contact_hash, identity_id);
CREATE INDEX idx_games_status ON games(status);
CREATE TABLE app_sessions (
    session_id TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    app_id TEXT NOT NULL,
    app_version INTEGER NOT NULL DEFAULT 1,
    contact_hash TEXT NOT NULL,
    initiator TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    metadata TEXT NOT NULL DEFAULT '{}',
    unread INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL DEFAULT 0,
    updated_at REAL NOT NULL DEFAULT 0,
    last_action_at REAL NOT NULL DEFAULT 0,
    PRIMARY KEY (session_id, identity_id)
);
CREATE INDEX idx_app_sessions_contact ON app_sessions(contact_hash, identity_id);
CREATE INDEX idx_app_sessions_status ON app_sessions(status);
CREATE INDEX idx_app_sessions_app ON app_sessions(app_id);
CREATE TABLE app_actions (
    session_id TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    action_num INTEGER NOT NULL,
    command TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    sender TEXT NOT NULL,
    timestamp REAL NOT NULL DEFAULT 0,
    envelope_mp BLOB,
    UNIQUE(session_id, identity_id, action_num)
);
CREATE TABLE identity_activity (
    dest_hash TEXT PRIMARY KEY,
    identity_hash TEXT NOT NULL DEFAULT '',
    last_seen REAL NOT NULL,
    first_seen REAL NOT NULL,
    announce_count INTEGER NOT NULL DEFAULT 1,
    display_name TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    last_interface TEXT NOT NULL DEFAULT '',
    services TEXT NOT NULL DEFAULT '',
    lxmf_compression_support TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_identity_activity_last_seen ON identity_activity(last_seen);
CREATE INDEX idx_contacts_identity ON contacts(identity_id);
CREATE INDEX idx_contacts_identity_name ON contacts(identity_id, display_name);
CREATE INDEX idx_blocked_identity ON blocked_contacts(identity_id);
CREATE INDEX idx_identities_active ON identities(is_active) WHERE is_active = 1;
CREATE TABLE handled_messages (
    id TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    handled_at REAL NOT NULL,
    PRIMARY KEY (id, identity_id)
) WITHOUT ROWID;
CREATE INDEX idx_handled_messages_at ON handled_messages(handled_at);
CREATE INDEX idx_reactions_sender ON reactions(sender, identity_id);
CREATE TABLE unread_counts (
    identity_id TEXT NOT NULL,
    source TEXT NOT NULL,
    unread INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (identity_id, source)
) WITHOUT ROWID;
CREATE TRIGGER messages_unread_ai AFTER INSERT ON messages
WHEN new.direction = 'inbound' AND new.state != 'read' BEGIN
    INSERT INTO unread_counts (identity_id, source, unread) VALUES (new.identity_id, new.source, 1)
    ON CONFLICT (identity_id, source) DO UPDATE SET unread = unread + 1;
END;
CREATE TRIGGER messages_unread_ad AFTER DELETE ON messages
WHEN old.direction = 'inbound' AND old.state != 'read' BEGIN
    UPDATE unread_counts SET unread = unread - 1 WHERE identity_id = old.identity_id AND source = old.source;
END;
CREATE TRIGGER messages_unread_au AFTER UPDATE OF direction, state, source, identity_id ON messages
WHEN coalesce(old.direction = 'inbound' AND old.state != 'read', 0)
         != coalesce(new.direction = 'inbound' AND new.state != 'read', 0)
    OR (coalesce(new.direction = 'inbound' AND new.state != 'read', 0)
        AND (old.source != new.source OR old.identity_id != new.identity_id)) BEGIN
    UPDATE unread_counts SET unread = unread - 1
    WHERE old.direction = 'inbound' AND old.state != 'read' AND identity_id = old.identity_id AND source = old.source;
    INSERT INTO unread_counts (identity_id, source, unread)
    SELECT new.identity_id, new.source, 1 WHERE new.direction = 'inbound' AND new.state != 'read'
    ON CONFLICT (identity_id, source) DO UPDATE SET unread = unread + 1;
END;
CREATE INDEX idx_messages_conversation ON messages(identity_id, (CASE WHEN direction = 'inbound' THEN source ELSE destination END), timestamp);
