#include "platform/json/encoded_json_value.h"

#include "platform/json/codec.h"
#include "platform/json/utf8_sequence.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vorantide::platform::json {
namespace {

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

  // A value whose text is already in the written form.
  void written(std::string_view text) {
    beforeValue();
    out_ += text;
  }

  // A key that needs no escape, given without its quotes.
  void writtenKey(std::string_view key) {
    beginMember(key);
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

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

  // Rewrites the members of the object just closed in the order of their keys' bytes (the
  // order of the tree's std::map). False when a key repeats.
  bool putMembersInOrder(const Frame& frame) {
    if (frame.count < 2) return true;
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
    const auto last = members_.end();
    auto before = [&](const Member& a, const Member& b) { return key(a) < key(b); };
    if (std::adjacent_find(first, last, [&](const Member& a, const Member& b) { return !before(a, b); }) == last) {
      return true;
    }
    order_.assign(first, last);
    std::sort(order_.begin(), order_.end(), before);
    if (std::adjacent_find(order_.begin(), order_.end(),
                           [&](const Member& a, const Member& b) { return key(a) == key(b); }) != order_.end()) {
      return false;
    }
    const std::size_t start = first->begin;
    scratch_.assign(out_, start, out_.size() - start);
    out_.resize(start);
    bool firstMember = true;
    for (const Member& m : order_) {
      if (!firstMember) out_ += ',';
      firstMember = false;
      out_.append(scratch_, m.begin - start, m.end - m.begin);
    }
    return true;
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
class WrittenFormScanner {
public:
  WrittenFormScanner(std::string_view text, CanonicalWriter& writer)
      : text_(text), at_(0), writer_(writer) {}

  bool document() {
    if (!value(0)) return false;
    skipSpace();
    return at_ == text_.size();
  }

private:
  static constexpr int kMaxDepth = 64; // as readerOptions()

  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();

  bool value(int depth) {
    skipSpace();
    if (at_ == text_.size()) return false;
    switch (text_[at_]) {
    case '{': return object(depth + 1);
    case '[': return array(depth + 1);
    case '"': {
      std::size_t begin = at_;
      bool escaped = false;
      if (!string(escaped)) return false;
      writer_.written(text_.substr(begin, at_ - begin));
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
    writer_.on_object_begin(ec_);
    skipSpace();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return writer_.on_object_end(0, ec_);
    }
    while (true) {
      skipSpace();
      if (at_ == text_.size() || text_[at_] != '"') return false;
      std::size_t begin = at_ + 1;
      bool escaped = false;
      if (!string(escaped) || escaped) return false;
      writer_.writtenKey(text_.substr(begin, at_ - 1 - begin));
      skipSpace();
      if (at_ == text_.size() || text_[at_] != ':') return false;
      ++at_;
      if (!value(depth)) return false;
      skipSpace();
      if (at_ == text_.size()) return false;
      char c = text_[at_++];
      if (c == '}') return writer_.on_object_end(0, ec_);
      if (c != ',') return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    writer_.on_array_begin(ec_);
    skipSpace();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return writer_.on_array_end(0, ec_);
    }
    while (true) {
      if (!value(depth)) return false;
      skipSpace();
      if (at_ == text_.size()) return false;
      char c = text_[at_++];
      if (c == ']') return writer_.on_array_end(0, ec_);
      if (c != ',') return false;
    }
  }

  // Moves past a JSON string that the writer would write byte for byte as it stands: well-formed
  // UTF-8, no raw control character, and only the escapes that the writer itself makes.
  bool string(bool& escaped) {
    ++at_;
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    while (at_ < size) {
      // Runs of printable ASCII other than the quote and the backslash need no look.
      std::size_t at = at_;
      while (at < size && kPlain[static_cast<unsigned char>(data[at])]) ++at;
      at_ = at;
      if (at_ == size) break;
      auto c = static_cast<unsigned char>(data[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t length = utf8SequenceLength(text_, at_);
        if (length == 0) return false;
        at_ += length;
        continue;
      }
      if (c == '\\') {
        escaped = true;
        if (!writtenEscape()) return false;
        continue;
      }
      ++at_;
    }
    return false;
  }

  // \" \\ \b \f \n \r \t, or \u00xx (lower-case hex) for another control character.
  bool writtenEscape() {
    if (at_ + 1 >= text_.size()) return false;
    char c = text_[at_ + 1];
    if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      at_ += 2;
      return true;
    }
    if (c != 'u' || at_ + 6 > text_.size() || text_.compare(at_ + 2, 2, "00") != 0) return false;
    auto hexDigit = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      return -1;
    };
    int high = hexDigit(text_[at_ + 4]);
    int low = hexDigit(text_[at_ + 5]);
    if (high < 0 || low < 0) return false;
    int code = high * 16 + low;
    if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
    at_ += 6;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    writer_.written(word);
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most 15 digits, not "-0", and no fraction or exponent: exact as a
  // double, so the writer writes the same digits.
  bool integer() {
    std::size_t begin = at_;
    if (text_[at_] == '-') ++at_;
    std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    std::size_t count = at_ - digits;
    if (count == 0 || count > 15 || (text_[digits] == '0' && (count > 1 || digits > begin))) return false;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    writer_.written(text_.substr(begin, at_ - begin));
    return true;
  }

  void skipSpace() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_;
  CanonicalWriter& writer_;
  boost::system::error_code ec_;
};

} // namespace

EncodedJSONValue::EncodedJSONValue(const JSONValue& value) : text_(writeJSON(value)) {}

EncodedJSONValue EncodedJSONValue::fromText(std::string_view text) {
  thread_local CanonicalWriter::Workspace workspace;
  {
    CanonicalWriter writer(text.size(), workspace);
    if (WrittenFormScanner(text, writer).document()) return EncodedJSONValue(Written{}, writer.take());
  }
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
