#include "protocol/json_reader.hpp"

#include "protocol/detail/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

namespace tarnwick::protocol {
namespace {

namespace json = boost::json;

// The nearest double to a JSON number's text (a fraction, an exponent, or an integer
// beyond 64 bits). std::from_chars rounds correctly; it reports a result beyond the
// double range without giving one, so the sign of the magnitude decides between an
// infinity and a zero.
double to_double(std::string_view text) {
  double d = 0;
  auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc{} && end == text.data() + text.size()) return d;

  bool const negative = !text.empty() && text.front() == '-';
  // Decimal exponent of the leading significant digit, saturated: only its sign matters,
  // and an out-of-range result is at least 300 orders of magnitude away from 1.
  long long lead = 0;
  std::size_t i = negative ? 1 : 0;
  std::size_t integer_digits = 0;
  bool significant = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    significant = significant || text[i] != '0';
    if (significant) ++integer_digits;
  }
  if (significant) lead = static_cast<long long>(integer_digits) - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!significant) {
      for (lead = -1; i < text.size() && text[i] == '0'; ++i) --lead;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool const exp_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long long exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000'000LL);
    }
    lead += exp_negative ? -exponent : exponent;
  }
  double const magnitude = lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

// Builds the value with boost::json::value_stack, exactly as boost::json::parse does,
// except that doubles are converted from their text and repeated keys are checked in
// the objects that ask for it.
class Handler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  enum class Mode { RejectAll, KeepAll, Records };

  Handler(Mode mode, std::span<const NestedRecord> records, json::storage_ptr storage, unsigned char* temp,
          std::size_t size)
      : stack_(json::storage_ptr(), temp, size), mode_(mode), records_(records) {
    stack_.reset(std::move(storage));
  }

  json::value release() { return stack_.release(); }
  const std::string& error() const { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    levels_.push_back(Level{true, record_number(), keys_.size(), key_chars_.size()});
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code& ec) {
    Level const level = levels_.back();
    levels_.pop_back();
    if (level.record != kNotRecord) {
      if (!check_unique(level.first_key)) return fail(ec);
      keys_.resize(level.first_key);
      key_chars_.resize(level.first_char);
    }
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) {
    levels_.push_back(Level{false, kNotRecord, 0, 0});
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    levels_.pop_back();
    stack_.push_array(n);
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    if (levels_.back().record != kNotRecord) {
      key_chars_.append(s.data(), s.size());
      key_part_size_ += s.size();
    }
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_key(s);
    if (levels_.back().record != kNotRecord) {
      key_chars_.append(s.data(), s.size());
      std::size_t const size = key_part_size_ + s.size();
      keys_.push_back(KeyRef{key_chars_.size() - size, size});
      key_part_size_ = 0;
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(s);
    return true;
  }

  // Integers come exact from the parser; only a number with a fraction or an exponent,
  // or an integer beyond 64 bits, is converted here, from its whole text.
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    if (number_.empty()) {
      stack_.push_double(to_double(std::string_view(s.data(), s.size())));
    } else {
      number_.append(s.data(), s.size());
      stack_.push_double(to_double(number_));
      number_.clear();
    }
    return true;
  }

  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Level {
    bool object;
    std::size_t record;      // kNotRecord unless repeated keys fail in this object
    std::size_t first_key;   // its keys in keys_ start here
    std::size_t first_char;  // and their text in key_chars_ here
  };
  struct KeyRef {
    std::size_t offset;
    std::size_t size;
  };

  static constexpr std::size_t kNotRecord = std::numeric_limits<std::size_t>::max();

  // The record number of the object that begins now, or kNotRecord. Every object is
  // a record when all repeated keys fail, none when all keep the last value.
  std::size_t record_number() const {
    switch (mode_) {
      case Mode::RejectAll: return 0;
      case Mode::KeepAll: return kNotRecord;
      case Mode::Records: break;
    }
    if (levels_.empty()) return 0;
    Level const& parent = levels_.back();
    if (!parent.object || parent.record == kNotRecord || keys_.size() == parent.first_key) return kNotRecord;
    // The parent's newest key is the member this object is the value of.
    std::string_view const member = key(keys_.back());
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].parent == parent.record && records_[i].key == member) return i + 1;
    }
    return kNotRecord;
  }

  std::string_view key(KeyRef ref) const { return std::string_view(key_chars_).substr(ref.offset, ref.size); }

  // The keys of one object, from `first` to the end of keys_, are all different.
  bool check_unique(std::size_t first) {
    std::size_t const n = keys_.size() - first;
    if (n < 2) return true;
    constexpr std::size_t kPairwise = 16;
    if (n <= kPairwise) {
      for (std::size_t i = first + 1; i < keys_.size(); ++i) {
        for (std::size_t j = first; j < i; ++j) {
          if (key(keys_[i]) == key(keys_[j])) return duplicate(key(keys_[i]));
        }
      }
      return true;
    }
    sorted_.clear();
    for (std::size_t i = first; i < keys_.size(); ++i) sorted_.push_back(key(keys_[i]));
    std::sort(sorted_.begin(), sorted_.end());
    auto const same = std::adjacent_find(sorted_.begin(), sorted_.end());
    return same == sorted_.end() || duplicate(*same);
  }

  bool duplicate(std::string_view key) {
    error_ = "duplicate key \"";
    error_.append(key);
    error_ += '"';
    return false;
  }

  bool fail(json::error_code& ec) {
    // The parser only needs some error to stop; the message is error_.
    ec = json::make_error_code(json::error::exception);
    return false;
  }

  json::value_stack stack_;
  Mode mode_;
  std::span<const NestedRecord> records_;
  std::vector<Level> levels_;
  std::vector<KeyRef> keys_;
  std::string key_chars_;
  std::size_t key_part_size_ = 0;
  std::string number_;
  std::vector<std::string_view> sorted_;
  std::string error_;
};

// The parser keeps an exponent in 32 bits and fails a number whose exponent does
// not fit (1e99999999999999999999), although its value is plain: 0, an infinity or
// a zero, as 1e400 and 1e-400 read. This rewrites, in place, every exponent of more
// than nine significant digits as zeros followed by 999999999: a number of the same
// length (so the offsets of any later error still hold) and the same value, since
// only a mantissa of a billion digits could bring such an exponent back into range.
// Exponents are found outside strings only, after a digit or a '.'.
void shorten_long_exponents(std::string& text) {
  constexpr std::size_t kKeptDigits = 9;
  constexpr std::string_view kLargest = "999999999";
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quotation mark included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    bool const after_mantissa = i > 0 && ((text[i - 1] >= '0' && text[i - 1] <= '9') || text[i - 1] == '.');
    if ((c != 'e' && c != 'E') || !after_mantissa) continue;
    std::size_t start = i + 1;
    if (start < text.size() && (text[start] == '+' || text[start] == '-')) ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::size_t significant = start;
    while (significant < end && text[significant] == '0') ++significant;
    if (end - significant > kKeptDigits) {
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(start),
                text.begin() + static_cast<std::ptrdiff_t>(end - kKeptDigits), '0');
      text.replace(end - kKeptDigits, kKeptDigits, kLargest);
    }
    i = end - 1;
  }
}

// Where the first byte sequence that is not UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF, nothing cut short) starts in the pieces joined.
std::optional<std::size_t> first_invalid_utf8(std::span<const std::string_view> pieces) {
  std::size_t at = 0;
  std::size_t start = 0;
  int continuations = 0;  // still expected in the current sequence
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the next continuation byte
  for (std::string_view piece : pieces) {
    for (char const ch : piece) {
      auto const c = static_cast<unsigned char>(ch);
      if (continuations > 0) {
        if (c < low || c > high) return start;
        low = 0x80;
        high = 0xBF;
        --continuations;
      } else {
        start = at;
        if (c < 0x80) {
        } else if (c >= 0xC2 && c <= 0xDF) {
          continuations = 1;
        } else if (c == 0xE0) {
          continuations = 2;
          low = 0xA0;
        } else if (c == 0xED) {
          continuations = 2;
          high = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) {
          continuations = 2;
        } else if (c == 0xF0) {
          continuations = 3;
          low = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
          continuations = 3;
        } else if (c == 0xF4) {
          continuations = 3;
          high = 0x8F;
        } else {
          return start;
        }
      }
      ++at;
    }
  }
  if (continuations > 0) return start;
  return std::nullopt;
}

// The parser's own message with the byte offset where it stopped. It calls invalid
// UTF-8 a syntax error: when the text holds some no later than that offset, that is
// what the message names.
std::string located(std::string_view message, std::span<const std::string_view> pieces, std::size_t offset) {
  if (const auto invalid = first_invalid_utf8(pieces); invalid && *invalid <= offset) {
    return "invalid UTF-8 at byte " + std::to_string(*invalid);
  }
  return std::string(message) + " at byte " + std::to_string(offset);
}

// One pass of the parser over the pieces. `exponent_overflow` says whether it
// failed on an exponent beyond 32 bits.
Expected<json::value, std::string> parse(std::span<const std::string_view> pieces, Handler::Mode mode,
                                         std::span<const NestedRecord> records, const json::storage_ptr& storage,
                                         bool& exponent_overflow) {
  std::string_view const nothing;
  if (pieces.empty()) pieces = {&nothing, 1};
  try {
    json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];  // as the library's own parse
    json::basic_parser<Handler> parser(options, mode, records, storage, temp, sizeof temp);
    json::error_code ec;
    std::size_t offset = 0;  // of pieces[i] in the whole text
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      bool const more = i + 1 < pieces.size();
      std::size_t const used = parser.write_some(more, pieces[i].data(), pieces[i].size(), ec);
      if (ec) {
        exponent_overflow = ec == json::error::exponent_overflow;
        const std::string& own = parser.handler().error();
        if (!own.empty()) return Unexpected{own};
        return Unexpected{located(ec.message(), pieces, offset + used)};
      }
      if (used != pieces[i].size()) {
        return Unexpected{located(json::make_error_code(json::error::extra_data).message(), pieces, offset + used)};
      }
      offset += pieces[i].size();
    }
    return parser.handler().release();
  } catch (const std::bad_alloc&) {
    return Unexpected{std::string("out of memory")};
  } catch (const std::exception& e) {
    return Unexpected{std::string(e.what())};
  }
}

Expected<json::value, std::string> read(std::span<const std::string_view> pieces, Handler::Mode mode,
                                        std::span<const NestedRecord> records, const json::storage_ptr& storage = {}) {
  bool exponent_overflow = false;
  auto first = parse(pieces, mode, records, storage, exponent_overflow);
  if (!exponent_overflow) return first;
  // Rare: the whole text again, joined and with its long exponents shortened.
  try {
    std::string text;
    for (std::string_view piece : pieces) text.append(piece);
    shorten_long_exponents(text);
    std::string_view const whole = text;
    return parse({&whole, 1}, mode, records, storage, exponent_overflow);
  } catch (const std::bad_alloc&) {
    return Unexpected{std::string("out of memory")};
  }
}

Handler::Mode mode_of(Duplicates duplicates) {
  return duplicates == Duplicates::Reject ? Handler::Mode::RejectAll : Handler::Mode::KeepAll;
}

}  // namespace

std::optional<std::uint64_t> non_negative_integer(const json::value& value, std::uint64_t max) {
  std::uint64_t u = 0;
  if (const std::int64_t* i = value.if_int64()) {
    if (*i < 0) return std::nullopt;
    u = static_cast<std::uint64_t>(*i);
  } else if (const std::uint64_t* p = value.if_uint64()) {
    u = *p;
  } else {
    return std::nullopt;
  }
  if (u > max) return std::nullopt;
  return u;
}

Expected<json::value, std::string> read_json(std::string_view text, Duplicates duplicates,
                                             const json::storage_ptr& storage) {
  return read({&text, 1}, mode_of(duplicates), {}, storage);
}

json::storage_ptr message_storage(std::size_t text_size) {
  return json::make_shared_resource<json::monotonic_resource>(kArenaBytesPerTextByte * text_size);
}

Expected<json::value, std::string> read_json_message(std::string_view text, std::span<const NestedRecord> records,
                                                     const json::storage_ptr& storage) {
  return read({&text, 1}, Handler::Mode::Records, records, storage);
}

Expected<json::value, std::string> detail::read_json_pieces(std::span<const std::string_view> pieces,
                                                            Duplicates duplicates) {
  return read(pieces, mode_of(duplicates), {});
}

}  // namespace tarnwick::protocol
