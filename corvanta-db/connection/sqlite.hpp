#pragma once
// A thin RAII layer over SQLite's C API: a connection, prepared statements with bound values,
// and transactions that roll back unless committed. Caller text only ever reaches SQLite as a
// bound value; statement texts are constants of this module.
//
//   auto stmt = conn.prepare("SELECT value FROM settings WHERE key = ?1");
//   if (!stmt) return std::nullopt;
//   stmt->bind(1, key);
//   if (auto row = stmt->step(); row && *row) return stmt->column_text(0);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvanta::db {

class StatementCache;

// An SQLite failure: the result code and the message SQLite gave for it.
struct SqlError {
  int code = 0;
  std::string message;
};

// SQLite's fundamental value types (the SQLITE_INTEGER ... SQLITE_NULL codes).
enum class ValueType : int { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...). Binding fails only on a programming error
  // (an index out of range), which the next step() reports.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind_blob(int index, std::span<const uint8_t> bytes);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Runs one step: true when a row is ready, false when the statement is done.
  std::expected<bool, SqlError> step();
  // Steps until done, for statements that return no rows.
  std::expected<void, SqlError> run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  // Column readers look at the current row; columns are numbered from 0.
  ValueType column_type(int col) const;
  // The value when the column holds that type, else nothing (no conversions).
  std::optional<std::string> column_text(int col) const;
  std::optional<int64_t> column_int(int col) const;
  // A real, or an integer read as a real.
  std::optional<double> column_number(int col) const;
  std::optional<std::vector<uint8_t>> column_blob(int col) const;
  int column_count() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqlError last_error(int code) const;
  // Back to its connection's idle statements when it came from there, else finalized.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;  // first failed bind, reported by step()
  bool changes_schema_ = false;
  std::shared_ptr<StatementCache> home_;
  std::string text_;  // the text it was prepared from, its key in `home_`
};

class Connection {
 public:
  // Opens `path` read-write, creating it when missing, with URI names allowed and without
  // SQLite's per-connection mutex (a connection is used by one thread at a time).
  static std::expected<Connection, SqlError> open(const std::filesystem::path& path);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements separated by semicolons; stops at the first failure.
  std::expected<void, SqlError> exec(std::string_view sql);
  // A statement of one text is parsed once per connection: a dropped statement is reset and
  // kept, and the next prepare of the same text takes it back (with no bindings). Two held at
  // once are two statements.
  std::expected<Statement, SqlError> prepare(std::string_view sql);
  // A statement kept for reuse on this connection (reset when returned to the cache by the
  // next call for the same text). The pointer stays valid while the connection lives.
  std::expected<Statement*, SqlError> prepare_cached(const std::string& sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // True inside an explicit transaction.
  bool in_transaction() const;
  void set_busy_timeout_ms(int ms);
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  SqlError last_error(int code) const;
  void close();
  std::expected<Statement, SqlError> prepare_new(std::string_view sql, const char** tail);

  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> idle_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// BEGIN on construction of begin(); ROLLBACK on destruction unless commit() succeeded. A
// failed COMMIT rolls back too, so the connection never goes back to a pool mid-transaction.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static std::expected<Transaction, SqlError> begin(Connection& conn, Mode mode = Mode::Deferred);

  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  std::expected<void, SqlError> commit();
  // Rolls back now; the error of the ROLLBACK, if any.
  std::expected<void, SqlError> rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Binds `hashes` as ?1..?N: the caller splices `placeholders(n)` into its statement text.
// Lists longer than kMaxPlaceholders go through in chunks of that size.
inline constexpr size_t kMaxPlaceholders = 500;
std::string placeholders(size_t count);

}  // namespace corvanta::db
