// RAII owners of a SQLite connection and its prepared statements, and the scoped use of a
// statement (bind, step, read columns, reset on leaving the scope).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/types.h"

namespace platform::registry {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// A statement prepared once for the life of its connection.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) {
      sqlite3_finalize(stmt_);
      stmt_ = other.stmt_;
      other.stmt_ = nullptr;
    }
    return *this;
  }
  ~Statement() { sqlite3_finalize(stmt_); }

  // Finalizes the statement now (before its connection closes).
  void Finalize() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }

  // SQLITE_OK or the error of sqlite3_prepare_v3.
  int Prepare(sqlite3* db, std::string_view sql);
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One execution of a prepared statement; the statement is reset and its bindings cleared when
// the scope ends, so a cached statement never keeps a read transaction open.
class StatementUse {
 public:
  explicit StatementUse(Statement& statement) : stmt_(statement.get()) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  StatementUse& Bind(int index, std::int64_t value) {
    Track(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  StatementUse& BindNull(int index) {
    Track(sqlite3_bind_null(stmt_, index));
    return *this;
  }
  // Text and blobs are bound without copying: the caller keeps them alive for the scope.
  StatementUse& Bind(int index, std::string_view text) {
    // A null pointer would bind SQL NULL instead of an empty text.
    Track(sqlite3_bind_text(stmt_, index, text.data() != nullptr ? text.data() : "",
                            static_cast<int>(text.size()), SQLITE_STATIC));
    return *this;
  }
  StatementUse& BindBlob(int index, std::span<const BYTE> data) {
    static const BYTE kEmpty = 0;  // a null pointer would bind SQL NULL instead of an empty blob
    Track(sqlite3_bind_blob(stmt_, index, data.empty() ? &kEmpty : data.data(),
                            static_cast<int>(data.size()), SQLITE_STATIC));
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error (also a binding error met before).
  int Step() { return bind_error_ != SQLITE_OK ? bind_error_ : sqlite3_step(stmt_); }

  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string_view Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text == nullptr ? std::string_view()
                           : std::string_view(text, sqlite3_column_bytes(stmt_, column));
  }
  std::span<const BYTE> Blob(int column) const {
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
    std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return data == nullptr ? std::span<const BYTE>() : std::span<const BYTE>(data, size);
  }

 private:
  void Track(int rc) {
    if (rc != SQLITE_OK && bind_error_ == SQLITE_OK)
      bind_error_ = rc;
  }

  sqlite3_stmt* stmt_;
  int bind_error_ = SQLITE_OK;
};

}  // namespace platform::registry
