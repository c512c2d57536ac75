#include "platform/json/encoded_json_value.h"

#include "platform/json/codec.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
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
    Frame& frame = frames_.back();
    if (frame.count++ > 0) {
      members_.back().end = out_.size();
      out_ += ',';
    }
    members_.push_back(Member{keys_.size(), pending_.size(), out_.size(), 0});
    keys_ += pending_;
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

} // namespace

EncodedJSONValue::EncodedJSONValue(const JSONValue& value) : text_(writeJSON(value)) {}

EncodedJSONValue EncodedJSONValue::fromText(std::string_view text) {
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
