#pragma once

#include <exception>
#include <string>

namespace vorantide::core {

// Why a ledger could not be found. what() is the text shown to a person.
class LedgerError : public std::exception {
public:
  enum class Kind { notFound, invalidLedger };

  static LedgerError notFound(std::string detail) { return LedgerError(Kind::notFound, std::move(detail)); }
  static LedgerError invalidLedger(std::string detail) { return LedgerError(Kind::invalidLedger, std::move(detail)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "Ledger not found: <detail>" or "Invalid ledger: <detail>".
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const LedgerError& a, const LedgerError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

private:
  LedgerError(Kind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)),
        message_((kind_ == Kind::notFound ? "Ledger not found: " : "Invalid ledger: ") + detail_) {}

  Kind kind_;
  std::string detail_;
  std::string message_;
};

} // namespace vorantide::core
