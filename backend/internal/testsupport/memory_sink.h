#pragma once

// MemorySink keeps everything a logger writes to it, for tests that read
// log lines back; on request it refuses writes, as a full disk would.
//
//   auto sink = std::make_shared<testsupport::MemorySink>();
//   options.out = sink;
//   …
//   auto entries = testsupport::JSONLines(sink->Text());

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/logger/logger.h"

namespace testsupport {

class MemorySink : public logger::Sink {
 public:
  errors::Result<> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    events_.push_back("write");
    if (failWrites_) return errors::Error::New("write entries: disk full");
    writes_.emplace_back(bytes);
    text_.append(bytes);
    return {};
  }
  errors::Result<> Sync() override {
    std::lock_guard lock(mu_);
    events_.push_back("sync");
    return {};
  }

  // Everything written, in order.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Each write on its own (a logger writes one entry per call).
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // "write" and "sync", in the order they were called.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
    writes_.clear();
    events_.clear();
  }
  // Adds an event of the test's own (an exit, say) to Events().
  void Note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  void FailWrites(bool fail) {
    std::lock_guard lock(mu_);
    failWrites_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::vector<std::string> writes_;
  std::vector<std::string> events_;
  bool failWrites_ = false;
};

// The entries of JSON-lines log text, one per line.
inline std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    if (end > from) out.push_back(nlohmann::json::parse(text.substr(from, end - from)));
    from = end + 1;
  }
  return out;
}

}  // namespace testsupport
