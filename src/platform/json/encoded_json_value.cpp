#include "platform/json/encoded_json_value.h"

#include "platform/json/codec.h"
#include "platform/json/utf8_sequence.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorantide::platform::json {
namespace {

// Objects up to this many members are sorted by insertion, which also meets any repeated key as an
// equal neighbour; larger ones, rare in stored payloads, by std::sort, so that no text costs time
// quadratic in its size.
constexpr std::size_t kInsertionSortLimit = 32;

// Rewrites the members of an object just written, members[0..count), which stand one after
// another with commas between them from members[0].begin up to `regionEnd` of `out`, in the order
// of their keys' bytes (the order of the tree's std::map). `compare` orders two members' keys
// (negative, zero, positive). The text keeps its length, so it is rewritten in place. False when
// a key repeats (the tree keeps one of them, and the reader's way decides which); the text is
// then left as it was.
template <class Member, class Compare>
bool putMembersInKeyOrder(const Member* members, std::size_t count, char* out, std::size_t regionEnd, Compare compare,
                          std::vector<Member>& order, std::string& scratch) {
  if (count < 2) return true;
  bool ascending = true;
  for (std::size_t i = 1; i < count && ascending; ++i) ascending = compare(members[i - 1], members[i]) < 0;
  if (ascending) return true;
  order.assign(members, members + count);
  if (count <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < count; ++i) {
      const Member m = order[i];
      std::size_t j = i;
      for (; j > 0; --j) {
        const int c = compare(order[j - 1], m);
        if (c == 0) return false;
        if (c < 0) break;
        order[j] = order[j - 1];
      }
      order[j] = m;
    }
  } else {
    std::sort(order.begin(), order.end(), [&](const Member& a, const Member& b) { return compare(a, b) < 0; });
    for (std::size_t i = 1; i < count; ++i) {
      if (compare(order[i - 1], order[i]) == 0) return false;
    }
  }
  const std::size_t start = members[0].begin;
  // Grown only: a page of payloads reuses it without copying into it twice.
  if (scratch.size() < regionEnd - start) scratch.resize(regionEnd - start);
  std::memcpy(scratch.data(), out + start, regionEnd - start);
  char* to = out + start;
  bool firstMember = true;
  for (const Member& m : order) {
    if (!firstMember) *to++ = ',';
    firstMember = false;
    std::memcpy(to, scratch.data() + (m.begin - start), m.end - m.begin);
    to += m.end - m.begin;
  }
  return true;
}

// Writes a document as the reader's events arrive, with the output of
// writeJSON(fromBoost(parseJSON(text))): an object's members are written as they come and put
// in key order when the object closes, so no tree is built. It gives up (returns false) where
// that output is not certain: a number that is not finite, or a key given twice (the tree keeps
// one of them); the caller then takes the tree's way, which also yields the reader's error.
class CanonicalWriter {
public:
  struct Frame {
    bool isObject;
    std::size_t count;
    std::size_t firstMember; // index into members
    std::size_t firstKey;    // offset into keys
  };
  // One written member "key":value of an open object: its key (unescaped, in keys) and where
  // it stands in the output, without the comma before it.
  struct Member {
    std::size_t keyOffset;
    std::size_t keyLength;
    std::size_t begin;
    std::size_t end;
  };
  // The buffers of one document, kept per thread so that a page of payloads reuses them.
  struct Workspace {
    std::vector<Frame> frames;
    std::vector<Member> members;
    std::string keys;
    std::string pending;
    std::vector<Member> order;
    std::string scratch;

    void clear() {
      frames.clear();
      members.clear();
      keys.clear();
      pending.clear();
    }
  };

  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  CanonicalWriter(std::size_t sizeHint, Workspace& workspace)
      : frames_(workspace.frames), members_(workspace.members), keys_(workspace.keys), pending_(workspace.pending),
        order_(workspace.order), scratch_(workspace.scratch) {
    workspace.clear();
    out_.reserve(sizeHint);
  }

  std::string take() { return std::move(out_); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    beforeValue();
    out_ += '{';
    frames_.push_back(Frame{true, 0, members_.size(), keys_.size()});
    return true;
  }

  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.count > 0) members_.back().end = out_.size();
    if (!putMembersInOrder(frame)) return giveUp(ec);
    members_.resize(frame.firstMember);
    keys_.resize(frame.firstKey);
    out_ += '}';
    return true;
  }

  bool on_array_begin(boost::system::error_code&) {
    beforeValue();
    out_ += '[';
    frames_.push_back(Frame{false, 0, 0, 0});
    return true;
  }

  bool on_array_end(std::size_t, boost::system::error_code&) {
    frames_.pop_back();
    out_ += ']';
    return true;
  }

  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    return true;
  }

  bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    beginMember(pending_);
    appendJSONString(out_, pending_);
    out_ += ':';
    pending_.clear();
    return true;
  }

  bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
    pending_.append(part);
    return true;
  }

  bool on_string(std::string_view part, std::size_t, boost::system::error_code&) {
    beforeValue();
    if (pending_.empty()) {
      appendJSONString(out_, part);
    } else {
      // A text that came in pieces is escaped whole, so no UTF-8 sequence is split.
      pending_.append(part);
      appendJSONString(out_, pending_);
      pending_.clear();
    }
    return true;
  }

  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }

  bool on_int64(std::int64_t value, std::string_view, boost::system::error_code&) {
    beforeValue();
    appendJSONNumber(out_, static_cast<double>(value));
    return true;
  }

  bool on_uint64(std::uint64_t value, std::string_view, boost::system::error_code&) {
    beforeValue();
    appendJSONNumber(out_, static_cast<double>(value));
    return true;
  }

  bool on_double(double value, std::string_view, boost::system::error_code& ec) {
    if (!std::isfinite(value)) return giveUp(ec);
    beforeValue();
    appendJSONNumber(out_, value);
    return true;
  }

  bool on_bool(bool value, boost::system::error_code&) {
    beforeValue();
    out_ += value ? "true" : "false";
    return true;
  }

  bool on_null(boost::system::error_code&) {
    beforeValue();
    out_ += "null";
    return true;
  }

  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

private:
  static bool giveUp(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  void beginMember(std::string_view key) {
    Frame& frame = frames_.back();
    if (frame.count++ > 0) {
      members_.back().end = out_.size();
      out_ += ',';
    }
    members_.push_back(Member{keys_.size(), key.size(), out_.size(), 0});
    keys_ += key;
  }

  void beforeValue() {
    if (frames_.empty() || frames_.back().isObject) return;
    if (frames_.back().count++ > 0) out_ += ',';
  }

  std::string_view key(const Member& m) const { return std::string_view(keys_).substr(m.keyOffset, m.keyLength); }

  // Puts the members of the object just closed in the order of their keys' bytes; false when a
  // key repeats.
  bool putMembersInOrder(const Frame& frame) {
    auto compare = [&](const Member& a, const Member& b) { return key(a).compare(key(b)); };
    return putMembersInKeyOrder(members_.data() + frame.firstMember, members_.size() - frame.firstMember, out_.data(),
                                out_.size(), compare, order_, scratch_);
  }

  std::string out_;
  std::vector<Frame>& frames_;
  std::vector<Member>& members_;
  std::string& keys_;
  std::string& pending_;
  std::vector<Member>& order_;
  std::string& scratch_;
};

// The common case without the reader: texts whose every string is already in the written form
// (the database renders them so), keys without escapes, integers of at most 15 digits. Anything
// else, and anything that is not JSON, makes it give up, and the reader's way decides.
//
// Such a text is written as it stands less its white space, with each object's members put in
// the order of their keys' bytes, so the written text is never longer than the stored one: it is
// written straight into a buffer of that size, without a check per byte.
class WrittenFormScanner {
public:
  // One member "key":value of an open object: its key (unescaped, so its bytes are the key's)
  // in the stored text, and where it stands in the output, without the comma before it.
  struct Member {
    const char* key;
    std::size_t keyLength;
    std::size_t begin;
    std::size_t end;
  };
  // The buffers of one document, kept per thread so that a page of payloads reuses them.
  struct Workspace {
    std::vector<Member> members;
    std::vector<Member> order;
    std::string output;
    std::string scratch;
  };

  WrittenFormScanner(std::string_view text, Workspace& workspace)
      : text_(text), at_(text.data()), end_(text.data() + text.size()), members_(workspace.members),
        order_(workspace.order), scratch_(workspace.scratch) {}

  // Writes the written text to `out`, which has room for the whole text; its length, or none
  // where the reader has to decide.
  std::optional<std::size_t> document(char* out) {
    base_ = out;
    to_ = base_;
    members_.clear();
    if (!value(0)) return std::nullopt;
    skipSpace();
    if (at_ != end_) return std::nullopt;
    return written();
  }

private:
  static constexpr int kMaxDepth = 64; // as readerOptions()

  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();

  // Most runs are a short key or value: copied in at most two overlapping moves rather than a
  // call each. Every move stays within [to_, to_ + n).
  void copy(const char* from, const char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    if (n >= 8 && n <= 16) {
      std::uint64_t head;
      std::uint64_t tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, to - 8, 8);
      std::memcpy(to_, &head, 8);
      std::memcpy(to_ + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t head;
      std::uint32_t tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, to - 4, 4);
      std::memcpy(to_, &head, 4);
      std::memcpy(to_ + n - 4, &tail, 4);
    } else {
      std::memcpy(to_, from, n);
    }
    to_ += n;
  }
  std::size_t written() const { return static_cast<std::size_t>(to_ - base_); }

  bool value(int depth) {
    skipSpace();
    if (at_ == end_) return false;
    switch (*at_) {
    case '{': return object(depth + 1);
    case '[': return array(depth + 1);
    case '"': {
      const char* begin = at_;
      bool escaped = false;
      if (!string(escaped)) return false;
      copy(begin, at_);
      return true;
    }
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return integer();
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    *to_++ = '{';
    skipSpace();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      *to_++ = '}';
      return true;
    }
    const std::size_t first = members_.size();
    while (true) {
      skipSpace();
      if (at_ == end_ || *at_ != '"') return false;
      const char* quote = at_;
      bool escaped = false;
      if (!string(escaped) || escaped) return false;
      const std::size_t keyLength = static_cast<std::size_t>(at_ - quote) - 2;
      const std::size_t begin = written();
      copy(quote, at_);
      *to_++ = ':';
      skipSpace();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      if (!value(depth)) return false;
      members_.push_back(Member{quote + 1, keyLength, begin, written()});
      skipSpace();
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '}') break;
      if (c != ',') return false;
      *to_++ = ',';
    }
    if (!putMembersInOrder(first)) return false;
    members_.resize(first);
    *to_++ = '}';
    return true;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    *to_++ = '[';
    skipSpace();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      *to_++ = ']';
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      skipSpace();
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == ']') break;
      if (c != ',') return false;
      *to_++ = ',';
    }
    *to_++ = ']';
    return true;
  }

  // Byte order of two keys (unsigned bytes, a prefix first), as std::string compares them; keys
  // are short, so byte by byte beats a call.
  static int compareKeys(const Member& a, const Member& b) {
    const std::size_t n = std::min(a.keyLength, b.keyLength);
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a.key[i]);
      const auto y = static_cast<unsigned char>(b.key[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.keyLength == b.keyLength ? 0 : (a.keyLength < b.keyLength ? -1 : 1);
  }

  // Puts the members of the object just closed, from members_[first] on, in the order of their
  // keys' bytes; false when a key repeats.
  bool putMembersInOrder(std::size_t first) {
    auto compare = [](const Member& a, const Member& b) { return compareKeys(a, b); };
    return putMembersInKeyOrder(members_.data() + first, members_.size() - first, base_, written(), compare, order_,
                                scratch_);
  }

  // The high bit set in each of the eight bytes at `p` that is not plain (kPlain): a quote, a
  // backslash, a control character or one of 0x80 and above. On a little-endian machine the bytes
  // lie in memory order; a borrow can flag a plain byte after one that is not, never one before
  // it, so the lowest flag is exact.
  static std::uint64_t notPlain(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t quote = zeroByte(w ^ (ones * '"'));
    const std::uint64_t backslash = zeroByte(w ^ (ones * '\\'));
    const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
    return quote | backslash | control | (w & highs);
  }

  // Moves to the first byte that is not plain (kPlain), or to the end. Runs of printable ASCII
  // other than the quote and the backslash need no look: sixteen or eight bytes at a time, then
  // byte by byte near the end of the text.
  void skipPlain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - at_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
      // Compared as signed bytes, those below the space are the control characters and every
      // byte from 0x80 on.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      if (const int mask = _mm_movemask_epi8(special)) {
        at_ += std::countr_zero(static_cast<unsigned>(mask));
        return;
      }
      at_ += 16;
    }
#endif
    while (end_ - at_ >= 8) {
      if (const std::uint64_t found = notPlain(at_)) {
        if constexpr (std::endian::native == std::endian::little) at_ += std::countr_zero(found) / 8;
        break;
      }
      at_ += 8;
    }
    while (at_ != end_ && kPlain[static_cast<unsigned char>(*at_)]) ++at_;
  }

  // Moves past a JSON string that the writer would write byte for byte as it stands: well-formed
  // UTF-8, no raw control character, and only the escapes that the writer itself makes.
  bool string(bool& escaped) {
    ++at_;
    while (true) {
      skipPlain();
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = utf8SequenceLength(text_, static_cast<std::size_t>(at_ - text_.data()));
        if (length == 0) return false;
        at_ += length;
        continue;
      }
      // The backslash.
      escaped = true;
      if (!writtenEscape()) return false;
    }
  }

  // \" \\ \b \f \n \r \t, or \u00xx (lower-case hex) for another control character.
  bool writtenEscape() {
    if (end_ - at_ < 2) return false;
    const char c = at_[1];
    if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      at_ += 2;
      return true;
    }
    if (c != 'u' || end_ - at_ < 6 || at_[2] != '0' || at_[3] != '0') return false;
    auto hexDigit = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      return -1;
    };
    const int high = hexDigit(at_[4]);
    const int low = hexDigit(at_[5]);
    if (high < 0 || low < 0) return false;
    const int code = high * 16 + low;
    if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
    at_ += 6;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    copy(at_, at_ + word.size());
    at_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most 15 digits, not "-0", and no fraction or exponent: exact as a
  // double, so the writer writes the same digits.
  bool integer() {
    const char* begin = at_;
    if (*at_ == '-') ++at_;
    const char* digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const auto count = at_ - digits;
    if (count == 0 || count > 15 || (*digits == '0' && (count > 1 || digits > begin))) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    copy(begin, at_);
    return true;
  }

  void skipSpace() {
    while (at_ != end_ && static_cast<unsigned char>(*at_) <= ' ' &&
           (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
      ++at_;
    }
  }

  std::string_view text_;
  const char* at_;
  const char* const end_;
  char* base_ = nullptr;
  char* to_ = nullptr;
  std::vector<Member>& members_;
  std::vector<Member>& order_;
  std::string& scratch_;
};

thread_local WrittenFormScanner::Workspace scannerWorkspace;

} // namespace

EncodedJSONValue::EncodedJSONValue(const JSONValue& value) : text_(writeJSON(value)) {}

std::optional<std::size_t> EncodedJSONValue::writeInPlace(std::string_view text, char* to) {
  return WrittenFormScanner(text, scannerWorkspace).document(to);
}

EncodedJSONValue EncodedJSONValue::fromText(std::string_view text) {
  {
    // Grown only, to the longest text seen, so that a page of payloads writes into one buffer;
    // the written text is copied out once.
    std::string& output = scannerWorkspace.output;
    if (output.size() < text.size()) output.resize(text.size());
    if (auto length = writeInPlace(text, output.data())) {
      return EncodedJSONValue(Written{}, std::string(output.data(), *length));
    }
  }
  thread_local CanonicalWriter::Workspace workspace;
  boost::json::basic_parser<CanonicalWriter> parser(readerOptions(), text.size(), workspace);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used == text.size()) return EncodedJSONValue(Written{}, parser.handler().take());
  // Refused or not certain: the tree's way decides, with the reader's own error.
  return EncodedJSONValue(fromBoost(parseJSON(text)));
}

JSONValue EncodedJSONValue::value() const { return fromBoost(parseJSON(text_)); }

bool operator==(const EncodedJSONValue& a, const EncodedJSONValue& b) {
  return a.text_ == b.text_ || a.value() == b.value();
}

} // namespace vorantide::platform::json
