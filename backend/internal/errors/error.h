#pragma once

// An Error is the result of an operation that failed: a short lower-case
// message naming what was being done, with the error that caused it kept
// attached. Text() is the whole chain, outermost first, joined by ": ":
// "find default tenant: record not found".
//
// Errors are values: nothing in this code base throws across a package
// boundary. A library that throws is called inside one try block in the
// adapter that uses it, and the catch becomes an Error.

#include <memory>
#include <string>
#include <string_view>

namespace errors {

// What kind of failure a link of a chain is. Callers test a whole chain
// with Error::Has; most errors are kGeneric.
enum class Kind {
  kGeneric,
  kNotFound,  // a one-row lookup matched nothing ("record not found")
  kDatabase,  // the database server or client reported an error; Number()
              // holds its error number
};

class Error {
 public:
  // A plain error with the given message and no cause.
  static Error New(std::string message);
  // The data layer's "record not found".
  static Error NotFound();
  // An error of the given kind; number is kind specific (the server's error
  // number for kDatabase).
  static Error Of(Kind kind, std::string message, int number = 0);

  // The whole chain, outermost first, joined by ": ".
  std::string Text() const;
  // This link's own message, without its causes.
  const std::string& Message() const { return message_; }
  Kind kind() const { return kind_; }
  int Number() const { return number_; }
  // The error this one wraps, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // True if any link of the chain is of the given kind.
  bool Has(Kind kind) const;
  bool IsNotFound() const { return Has(Kind::kNotFound); }
  // The first link of the chain of the given kind, or nullptr.
  const Error* Find(Kind kind) const;

  friend Error Wrap(Error cause, std::string context);
  friend Error Also(Error err, const Error& later);

 private:
  Error(Kind kind, std::string message, int number)
      : kind_(kind), message_(std::move(message)), number_(number) {}

  Kind kind_ = Kind::kGeneric;
  std::string message_;
  int number_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Wrap returns an error whose text is "context: " followed by the cause's
// text; the cause stays attached.
Error Wrap(Error cause, std::string context);

// Also returns err with a later failure that happened while handling it
// named at the end: the text is err's text, "; then " and later's text
// ("duplicate entry …; then roll back to savepoint sp1: lost connection").
// Every link of err keeps its kind and number, so Find still reaches err's
// own causes first; later's links are not searched.
Error Also(Error err, const Error& later);

// The system's message for an errno value, in the lower case that error
// chains use: "no such file or directory".
Error FromErrno(int code);

}  // namespace errors
