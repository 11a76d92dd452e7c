#include "corvanta-db/connection/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <utility>

namespace corvanta::db {

namespace {

// Bumped after any statement of this process changes a schema. A kept statement is prepared
// anew after that, so a statement that no longer applies (its table dropped) fails at prepare,
// where its callers look for failures, rather than at its first step.
std::atomic<uint64_t> g_schema_generation{0};

bool changes_schema(std::string_view sql) {
  const size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = sql.substr(start);
  for (std::string_view word : {"CREATE", "DROP", "ALTER"}) {
    if (rest.size() < word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(rest[i])) == word[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

// A connection's statements not in use, by their text. Statements are reset before they come
// here. Past kLimit texts (built texts can vary, as with a list's placeholders), the one
// returned longest ago is finalized.
class StatementCache {
 public:
  static constexpr size_t kLimit = 256;

  ~StatementCache() { close(); }

  // The idle statement of `text`, its key moved into `key`; null when there is none.
  sqlite3_stmt* take(std::string_view text, std::string& key) {
    auto it = idle_.find(text);
    if (it == idle_.end()) return nullptr;
    auto node = idle_.extract(it);
    if (node.mapped().generation != g_schema_generation.load(std::memory_order_acquire)) {
      sqlite3_finalize(node.mapped().stmt);
      return nullptr;
    }
    key = std::move(node.key());
    return node.mapped().stmt;
  }

  // False when it is not kept: the connection is closed, or the text already has one.
  bool keep(std::string&& text, sqlite3_stmt* stmt) {
    if (closed_ || idle_.contains(text)) return false;
    if (idle_.size() >= kLimit) {
      auto oldest = idle_.begin();
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if (it->second.returned < oldest->second.returned) oldest = it;
      sqlite3_finalize(oldest->second.stmt);
      idle_.erase(oldest);
    }
    idle_.emplace(std::move(text), Entry{stmt, ++returned_, g_schema_generation.load(std::memory_order_acquire)});
    return true;
  }

  // Finalizes every idle statement; statements in use are finalized when they are dropped.
  void close() {
    closed_ = true;
    for (auto& [text, entry] : idle_) sqlite3_finalize(entry.stmt);
    idle_.clear();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Entry {
    sqlite3_stmt* stmt;
    uint64_t returned;
    uint64_t generation;  // g_schema_generation when it was kept
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> idle_;
  uint64_t returned_ = 0;
  bool closed_ = false;
};

namespace {

SqlError error_of(sqlite3* db, int code) {
  // sqlite3_errmsg describes the most recent failure on the connection; fall back to the
  // generic text of the code when the connection is gone.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqlError{code, message != nullptr ? message : "unknown error"};
}

}  // namespace

// ---- Statement ----

Statement::~Statement() { release(); }

void Statement::release() {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  std::shared_ptr<StatementCache> home = std::move(home_);
  if (stmt == nullptr) return;
  if (home) {
    // Reset ends any read it left open, so an idle statement holds no snapshot.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (home->keep(std::move(text_), stmt)) return;
  }
  sqlite3_finalize(stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, 0)),
      changes_schema_(std::exchange(other.changes_schema_, false)),
      home_(std::move(other.home_)),
      text_(std::move(other.text_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, 0);
    changes_schema_ = std::exchange(other.changes_schema_, false);
    home_ = std::move(other.home_);
    text_ = std::move(other.text_);
  }
  return *this;
}

SqlError Statement::last_error(int code) const { return error_of(db_, code); }

namespace {
void keep_first(int& slot, int rc) {
  if (rc != SQLITE_OK && slot == 0) slot = rc;
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  // A default-constructed view has no data pointer, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  keep_first(bind_error_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  keep_first(bind_error_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  keep_first(bind_error_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // A zero-length span may carry a null pointer, which SQLite would bind as NULL.
  static const uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  keep_first(bind_error_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  keep_first(bind_error_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

std::expected<bool, SqlError> Statement::step() {
  if (bind_error_ != 0) return std::unexpected(last_error(bind_error_));
  const int rc = sqlite3_step(stmt_);
  if (changes_schema_) g_schema_generation.fetch_add(1, std::memory_order_acq_rel);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

std::expected<void, SqlError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
}

ValueType Statement::column_type(int col) const {
  return static_cast<ValueType>(sqlite3_column_type(stmt_, col));
}

std::optional<std::string> Statement::column_text(int col) const {
  if (column_type(col) != ValueType::Text) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  return text != nullptr ? std::string(text, static_cast<size_t>(size)) : std::string();
}

std::optional<int64_t> Statement::column_int(int col) const {
  if (column_type(col) != ValueType::Integer) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<double> Statement::column_number(int col) const {
  const ValueType type = column_type(col);
  if (type != ValueType::Real && type != ValueType::Integer) return std::nullopt;
  return sqlite3_column_double(stmt_, col);
}

std::optional<std::vector<uint8_t>> Statement::column_blob(int col) const {
  if (column_type(col) != ValueType::Blob) return std::nullopt;
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr) return std::vector<uint8_t>{};
  return std::vector<uint8_t>(data, data + size);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// ---- Connection ----

std::expected<Connection, SqlError> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), idle_(std::make_shared<StatementCache>()) {}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements first: sqlite3_close_v2 would otherwise linger as a zombie.
  cache_.clear();
  if (idle_) idle_->close();
  idle_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), idle_(std::move(other.idle_)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    idle_ = std::move(other.idle_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqlError Connection::last_error(int code) const { return error_of(db_, code); }

namespace {
bool only_separators(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}
}  // namespace

std::expected<void, SqlError> Connection::exec(std::string_view sql) {
  // One statement (a BEGIN, a COMMIT, the pool's check) is kept like a prepared one; a batch
  // goes to sqlite3_exec.
  if (idle_) {
    std::string key;
    if (sqlite3_stmt* idle = idle_->take(sql, key)) {
      Statement stmt(db_, idle);
      stmt.changes_schema_ = changes_schema(key);
      stmt.home_ = idle_;
      stmt.text_ = std::move(key);
      return stmt.run();
    }
    const char* tail = nullptr;
    auto stmt = prepare_new(sql, &tail);
    if (stmt && only_separators(std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail)))) {
      stmt->home_ = idle_;
      stmt->text_ = std::string(sql);
      return stmt->run();
    }
  }
  // sqlite3_exec needs a terminated string; batches are constants, so the copy is cheap.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  g_schema_generation.fetch_add(1, std::memory_order_acq_rel);  // batches are mostly migrations
  if (rc == SQLITE_OK) return {};
  SqlError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::expected<Statement, SqlError> Connection::prepare_new(std::string_view sql, const char** tail) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  if (stmt == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "empty statement"});
  Statement out(db_, stmt);
  out.changes_schema_ = changes_schema(sql);
  return out;
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  std::string key;
  if (sqlite3_stmt* idle = idle_ ? idle_->take(sql, key) : nullptr) {
    Statement stmt(db_, idle);
    stmt.changes_schema_ = changes_schema(key);
    stmt.home_ = idle_;
    stmt.text_ = std::move(key);
    return stmt;
  }
  auto stmt = prepare_new(sql, nullptr);
  if (!stmt) return stmt;
  stmt->home_ = idle_;
  stmt->text_ = std::string(sql);
  return stmt;
}

std::expected<Statement*, SqlError> Connection::prepare_cached(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    it->second->reset();
    return it->second.get();
  }
  auto stmt = prepare_new(sql, nullptr);
  if (!stmt) return std::unexpected(stmt.error());
  auto [it, inserted] = cache_.emplace(sql, std::make_unique<Statement>(std::move(*stmt)));
  return it->second.get();
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
void Connection::set_busy_timeout_ms(int ms) { sqlite3_busy_timeout(db_, ms); }

// ---- Transaction ----

std::expected<Transaction, SqlError> Transaction::begin(Connection& conn, Mode mode) {
  auto begun = conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::unexpected(begun.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)rollback();
}

std::expected<void, SqlError> Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return {};
  auto committed = conn->exec("COMMIT");
  if (!committed && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return committed;
}

std::expected<void, SqlError> Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  // SQLite may already have rolled back on its own (after some errors); a second ROLLBACK
  // would only fail with "no transaction is active".
  if (conn == nullptr || !conn->in_transaction()) return {};
  return conn->exec("ROLLBACK");
}

std::string placeholders(size_t count) {
  std::string out;
  out.reserve(count * 5);
  for (size_t i = 1; i <= count; ++i) {
    if (i > 1) out += ", ";
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

}  // namespace corvanta::db
