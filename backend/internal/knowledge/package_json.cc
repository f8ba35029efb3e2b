#include "internal/knowledge/package_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/text/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace knowledge {
namespace {

using scriptkit::AdapterInput;
using scriptkit::DimensionInput;
using scriptkit::LinkageInput;
using scriptkit::OptionInput;
using scriptkit::PackageInput;
using scriptkit::ProductInput;
using scriptkit::ScriptInput;
using scriptkit::StageInput;
using scriptkit::ValueInput;

// Calls fn on every text of the package, in document order; stops at the
// first text for which fn returns false and returns false then.
template <class Fn>
bool eachText(const PackageInput& p, Fn fn) {
  if (!fn(p.Name) || !fn(p.StartStageKey)) return false;
  for (const DimensionInput& d : p.Dimensions) {
    if (!fn(d.DimKey) || !fn(d.Name)) return false;
    for (const ValueInput& v : d.Values) {
      if (!fn(v.ValueKey) || !fn(v.Name)) return false;
    }
  }
  for (const StageInput& st : p.Stages) {
    if (!fn(st.StageKey) || !fn(st.Name) || !fn(st.Purpose) || !fn(st.PrimaryDimensionKey)) {
      return false;
    }
    for (const ScriptInput& s : st.Scripts) {
      if (!fn(s.ScriptKey) || !fn(s.Name) || !fn(s.ScriptType) || !fn(s.Content) ||
          !fn(s.DimensionValueKey) || !fn(s.CollectFieldKey)) {
        return false;
      }
      if (s.Products) {
        for (const ProductInput& pr : *s.Products) {
          if (!fn(pr.SKUCode) || !fn(pr.ProductName)) return false;
        }
      }
      for (const OptionInput& o : s.Options) {
        if (!fn(o.OptionKey) || !fn(o.Label) || !fn(o.TargetDimensionValueKey) || !fn(o.Effect)) {
          return false;
        }
      }
    }
  }
  for (const LinkageInput& l : p.Linkages) {
    if (!fn(l.FromDimensionValueKey) || !fn(l.ToDimensionValueKey) || !fn(l.RelationType)) {
      return false;
    }
  }
  for (const AdapterInput& a : p.Adapters) {
    if (!fn(a.SourceField) || !fn(a.MatchValue) || !fn(a.TargetDimensionValueKey)) return false;
  }
  return true;
}

// Writes through a buffer of its own: one fwrite per 64 KiB keeps the
// stream's per-call cost out of the loop, and bytes are stored without a
// growth check of a std::string each.
class writer {
 public:
  explicit writer(std::FILE* out) : out_(out), buf_(std::make_unique<char[]>(kChunk)) {}

  // Ends the document with a line break and flushes it; false when the
  // stream failed.
  bool end() {
    put('\n');
    flush();
    return !failed_ && std::fflush(out_) == 0;
  }

  // An object or list: "{" or "[", then members or elements each on a line
  // of their own one level deeper, then the closing bracket at this level.
  // An empty one is "{}" or "[]".
  void open(char bracket) {
    put(bracket);
    ++depth_;
    first_ = true;
  }
  void close(char bracket, bool empty) {
    --depth_;
    if (!empty) newline();
    put(bracket);
    first_ = false;
  }
  // Starts the next element of a list.
  void element() {
    if (!first_) put(',');
    newline();
    first_ = false;
  }
  // Starts the next member of an object: "key": . The most frequent call
  // by far, so the comma, line break, indentation and key are stored after
  // one check for room.
  void member(std::string_view key) {
    const size_t spaces = static_cast<size_t>(depth_) * 2;
    // Keys are fixed ASCII words and objects nest a few levels: far less
    // than the buffer. Blanks go in whole blocks, so room for one more.
    const size_t most = 2 + spaces + kSpaces.size() + key.size() + 4;
    if (most > kChunk - len_) {
      flush();
      if (most > kChunk) {
        element();
        return append("\"" + std::string(key) + "\": ");
      }
    }
    char* out = buf_.get() + len_;
    if (!first_) *out++ = ',';
    *out++ = '\n';
    for (size_t at = 0; at < spaces; at += kSpaces.size()) {
      std::memcpy(out + at, kSpaces.data(), kSpaces.size());
    }
    out += spaces;
    *out++ = '"';
    std::memcpy(out, key.data(), key.size());
    out += key.size();
    std::memcpy(out, "\": ", 3);
    len_ = static_cast<size_t>(out + 3 - buf_.get());
    first_ = false;
  }

  void text(std::string_view s) {
    put('"');
    size_t plain = 0;  // start of the run of bytes that need no escape
    for (size_t i = 0; i < s.size(); ++i) {
#if defined(__SSE2__)
      if (s.size() - i >= 16) {
        // Sixteen at a time: a control character, '"' or '\\'.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
        const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        const auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
        if (mask == 0) {
          i += 15;
          continue;
        }
        i += static_cast<size_t>(std::countr_zero(mask));
      }
#endif
      const auto c = static_cast<unsigned char>(s[i]);
      if (!kEscaped[c]) continue;
      append(s.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '"':
          append("\\\"");
          break;
        case '\\':
          append("\\\\");
          break;
        case '\b':
          append("\\b");
          break;
        case '\f':
          append("\\f");
          break;
        case '\n':
          append("\\n");
          break;
        case '\r':
          append("\\r");
          break;
        case '\t':
          append("\\t");
          break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          append(std::string_view(esc, sizeof esc));
        }
      }
    }
    append(s.substr(plain));
    put('"');
    first_ = false;
  }
  void integer(int64_t v) {
    char digits[24];
    auto done = std::to_chars(digits, digits + sizeof digits, v);
    append(std::string_view(digits, static_cast<size_t>(done.ptr - digits)));
    first_ = false;
  }
  void boolean(bool v) { append(v ? "true" : "false"); }
  void null() { append("null"); }

 private:
  static constexpr size_t kChunk = size_t{64} << 10;
  static constexpr std::string_view kSpaces = "        ";

  // The bytes a JSON string cannot hold as they are.
  static constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = true;
    t['"'] = t['\\'] = true;
    return t;
  }();

  void put(char c) {
    if (len_ == kChunk) flush();
    buf_[len_++] = c;
  }
  void append(std::string_view s) {
    if (s.size() > kChunk - len_) {
      flush();
      if (s.size() > kChunk) return direct(s);
    }
    std::memcpy(buf_.get() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void newline() {
    put('\n');
    const size_t spaces = static_cast<size_t>(depth_) * 2;
    if (spaces + kSpaces.size() > kChunk - len_) {
      flush();
      if (spaces + kSpaces.size() > kChunk) return append(std::string(spaces, ' '));
    }
    // Whole blocks of blanks, the last one partly overwritten later: there
    // is room for it.
    for (size_t at = 0; at < spaces; at += kSpaces.size()) {
      std::memcpy(buf_.get() + len_ + at, kSpaces.data(), kSpaces.size());
    }
    len_ += spaces;
  }
  void flush() {
    direct(std::string_view(buf_.get(), len_));
    len_ = 0;
  }
  // Writes s past the buffer (which must be empty or flushed).
  void direct(std::string_view s) {
    if (!s.empty() && !failed_ && std::fwrite(s.data(), 1, s.size(), out_) != s.size()) {
      failed_ = true;
    }
  }

  std::FILE* out_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  int depth_ = 0;
  bool first_ = true;
  bool failed_ = false;
};

// A list of records under one member: "[]" when empty.
template <class T, class Fn>
void list(writer& w, std::string_view key, const std::vector<T>& items, Fn each) {
  w.member(key);
  w.open('[');
  for (const T& item : items) {
    w.element();
    each(item);
  }
  w.close(']', items.empty());
}

void write(writer& w, const ProductInput& v) {
  w.open('{');
  w.member("sku_code");
  w.text(v.SKUCode);
  w.member("product_name");
  w.text(v.ProductName);
  w.close('}', false);
}

void write(writer& w, const OptionInput& v) {
  w.open('{');
  w.member("option_key");
  w.text(v.OptionKey);
  w.member("label");
  w.text(v.Label);
  w.member("target_dimension_value_key");
  w.text(v.TargetDimensionValueKey);
  w.member("effect");
  w.text(v.Effect);
  w.member("effect_value");
  w.integer(v.EffectValue);
  w.member("sort_order");
  w.integer(v.SortOrder);
  w.close('}', false);
}

void write(writer& w, const ScriptInput& v) {
  w.open('{');
  w.member("script_key");
  w.text(v.ScriptKey);
  w.member("name");
  w.text(v.Name);
  w.member("script_type");
  w.text(v.ScriptType);
  w.member("content");
  w.text(v.Content);
  w.member("dimension_value_key");
  w.text(v.DimensionValueKey);
  w.member("show_threshold");
  w.integer(v.ShowThreshold);
  w.member("confirm_threshold");
  w.integer(v.ConfirmThreshold);
  w.member("collect_field_key");
  w.text(v.CollectFieldKey);
  w.member("required");
  w.boolean(v.Required);
  if (v.Products) {
    list(w, "products", *v.Products, [&](const ProductInput& p) { write(w, p); });
  } else {
    w.member("products");
    w.null();
  }
  w.member("sort_order");
  w.integer(v.SortOrder);
  list(w, "options", v.Options, [&](const OptionInput& o) { write(w, o); });
  w.close('}', false);
}

void write(writer& w, const ValueInput& v) {
  w.open('{');
  w.member("value_key");
  w.text(v.ValueKey);
  w.member("name");
  w.text(v.Name);
  w.member("initial_weight");
  w.integer(v.InitialWeight);
  w.member("sort_order");
  w.integer(v.SortOrder);
  w.close('}', false);
}

void write(writer& w, const DimensionInput& v) {
  w.open('{');
  w.member("dim_key");
  w.text(v.DimKey);
  w.member("name");
  w.text(v.Name);
  w.member("sort_order");
  w.integer(v.SortOrder);
  list(w, "values", v.Values, [&](const ValueInput& x) { write(w, x); });
  w.close('}', false);
}

void write(writer& w, const StageInput& v) {
  w.open('{');
  w.member("stage_key");
  w.text(v.StageKey);
  w.member("name");
  w.text(v.Name);
  w.member("purpose");
  w.text(v.Purpose);
  w.member("primary_dimension_key");
  w.text(v.PrimaryDimensionKey);
  w.member("sort_order");
  w.integer(v.SortOrder);
  list(w, "scripts", v.Scripts, [&](const ScriptInput& s) { write(w, s); });
  w.close('}', false);
}

void write(writer& w, const LinkageInput& v) {
  w.open('{');
  w.member("from_dimension_value_key");
  w.text(v.FromDimensionValueKey);
  w.member("to_dimension_value_key");
  w.text(v.ToDimensionValueKey);
  w.member("relation_type");
  w.text(v.RelationType);
  w.member("contribution");
  w.integer(v.Contribution);
  w.member("sort_order");
  w.integer(v.SortOrder);
  w.close('}', false);
}

void write(writer& w, const AdapterInput& v) {
  w.open('{');
  w.member("source_field");
  w.text(v.SourceField);
  w.member("match_value");
  w.text(v.MatchValue);
  w.member("target_dimension_value_key");
  w.text(v.TargetDimensionValueKey);
  w.member("weight");
  w.integer(v.Weight);
  w.member("sort_order");
  w.integer(v.SortOrder);
  w.close('}', false);
}

}  // namespace

errors::Result<> WritePackageJSON(std::FILE* out, const PackageInput& p) {
  const std::string* bad = nullptr;
  eachText(p, [&](const std::string& s) {
    if (text::IsValidUTF8(s)) return true;
    bad = &s;
    return false;
  });
  if (bad != nullptr) {
    // nlohmann's own message names the offending byte, as export always has.
    try {
      (void)nlohmann::json(*bad).dump();
    } catch (const nlohmann::json::exception& e) {
      return errors::Wrap(errors::Error::New(e.what()), "encode package");
    }
    // Nothing is written that the check refused, whatever nlohmann says.
    return errors::Wrap(errors::Error::New("invalid UTF-8 in " + text::Quote(*bad)),
                        "encode package");
  }

  writer w(out);
  w.open('{');
  w.member("name");
  w.text(p.Name);
  w.member("start_stage_key");
  w.text(p.StartStageKey);
  list(w, "dimensions", p.Dimensions, [&](const DimensionInput& d) { write(w, d); });
  list(w, "stages", p.Stages, [&](const StageInput& s) { write(w, s); });
  list(w, "linkages", p.Linkages, [&](const LinkageInput& l) { write(w, l); });
  list(w, "adapters", p.Adapters, [&](const AdapterInput& a) { write(w, a); });
  w.close('}', false);
  if (!w.end()) {
    return errors::Wrap(errors::Error::New(std::strerror(errno)), "write package");
  }
  return errors::Result<>();
}

}  // namespace knowledge
