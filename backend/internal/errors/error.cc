/*
 * Builds errors as linked chains and walks them. Wrap puts a new outer link in front of an error
 * and holds the old one through a shared pointer to const, so copies of an error share their
 * causes. Text and Find follow those pointers from the outermost link inwards. Because shared
 * links must not change, Also rebuilds the chain instead of editing it.
 */
#include "internal/errors/error.h"

#include <cctype>
#include <cstring>

namespace errors {

Error Error::New(std::string message) { return Error(Kind::kGeneric, std::move(message), 0); }

Error Error::NotFound() { return Error(Kind::kNotFound, "record not found", 0); }

Error Error::Of(Kind kind, std::string message, int number) {
  return Error(kind, std::move(message), number);
}

std::string Error::Text() const {
  std::string text = message_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    text += ": ";
    text += e->message_;
  }
  return text;
}

const Error* Error::Find(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

bool Error::Has(Kind kind) const { return Find(kind) != nullptr; }

Error Wrap(Error cause, std::string context) {
  Error wrapped(Kind::kGeneric, std::move(context), 0);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Also(Error err, const Error& later) {
  // The note goes on the innermost link, so that it ends the text.
  if (err.cause_ == nullptr) {
    err.message_ += "; then " + later.Text();
    return err;
  }
  // Each level copies its cause and recurses, so other holders of the old chain see no change.
  err.cause_ = std::make_shared<const Error>(Also(*err.cause_, later));
  return err;
}

Error FromErrno(int code) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  std::string message = strerror_r(code, buf, sizeof buf);
  if (!message.empty()) {
    // The cast matters: tolower is undefined for negative char values other than EOF.
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return Error::New(std::move(message));
}

}  // namespace errors
