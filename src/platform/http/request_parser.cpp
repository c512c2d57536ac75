#include "platform/http/request_parser.h"

#include <llhttp.h>

#include <string>
#include <vector>

namespace vorantide::platform::http {

// Why a callback stopped the parser.
enum class Stop { none, headTooLarge, bodyTooLarge, internal };
enum class Pause { none, head, request };

struct RequestParser::State {
  llhttp_t parser;
  Limits limits;
  RequestParser* owner = nullptr;

  std::string url;
  std::vector<Header> headers;
  std::string field;
  std::string value;
  std::string body;
  std::size_t headBytes = 0;
  bool bodyTooLarge = false;
  bool wantsContinue = false;
  std::string method;
  int major = 1;
  int minor = 1;

  Stop stop = Stop::none;
  Pause pause = Pause::none;

  void startMessage() {
    url.clear();
    headers.clear();
    field.clear();
    value.clear();
    body.clear();
    headBytes = 0;
    bodyTooLarge = false;
    wantsContinue = false;
    owner->inMessage_ = true;
    owner->inHead_ = true;
  }

  void endHead() { owner->inHead_ = false; }

  // Counts head bytes; false once a limit is passed.
  bool countHead(std::size_t n, std::size_t fieldBytes) {
    headBytes += n;
    if (headBytes > limits.maxHeaderBytes || fieldBytes > limits.maxHeaderFieldBytes) {
      stop = Stop::headTooLarge;
      return false;
    }
    return true;
  }
};

namespace {

using State = RequestParser::State;

State& stateOf(llhttp_t* p) { return *static_cast<State*>(p->data); }

// Every callback runs its body through one of these two wrappers: llhttp is C, and an exception
// (an allocation failure, say) must never unwind through it.
template <class F>
int guard(llhttp_t* p, F&& f) noexcept {
  try {
    return f(stateOf(p));
  } catch (...) {
    stateOf(p).stop = Stop::internal;
    return -1;
  }
}

int onMessageBegin(llhttp_t* p) {
  return guard(p, [](State& s) {
    s.startMessage();
    return 0;
  });
}

int onURL(llhttp_t* p, const char* at, std::size_t n) {
  return guard(p, [&](State& s) {
    if (!s.countHead(n, 0)) return -1;
    s.url.append(at, n);
    return 0;
  });
}

int onHeaderField(llhttp_t* p, const char* at, std::size_t n) {
  return guard(p, [&](State& s) {
    if (!s.countHead(n, s.field.size() + n)) return -1;
    s.field.append(at, n);
    return 0;
  });
}

int onHeaderFieldComplete(llhttp_t* p) {
  return guard(p, [](State& s) {
    if (s.headers.size() + 1 > s.limits.maxHeaderFields) {
      s.stop = Stop::headTooLarge;
      return -1;
    }
    return 0;
  });
}

int onHeaderValue(llhttp_t* p, const char* at, std::size_t n) {
  return guard(p, [&](State& s) {
    if (!s.countHead(n, s.field.size() + s.value.size() + n)) return -1;
    s.value.append(at, n);
    return 0;
  });
}

int onHeaderValueComplete(llhttp_t* p) {
  return guard(p, [](State& s) {
    s.headers.push_back({std::move(s.field), std::move(s.value)});
    s.field.clear();
    s.value.clear();
    return 0;
  });
}

bool expectsContinue(const State& s) {
  for (const Header& h : s.headers) {
    if (equalsIgnoringCase(h.name, "Expect")) return equalsIgnoringCase(h.value, "100-continue");
  }
  return false;
}

int onHeadersComplete(llhttp_t* p) {
  return guard(p, [p](State& s) {
    s.endHead();
    s.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(p)));
    s.major = llhttp_get_http_major(p);
    s.minor = llhttp_get_http_minor(p);
    bool hasLength = (p->flags & F_CONTENT_LENGTH) != 0;
    bool chunked = (p->flags & F_CHUNKED) != 0;
    if (hasLength && p->content_length > s.limits.maxBodyBytes) {
      // Known to be too large before a byte of it arrives: hand the request over now, unread.
      s.stop = Stop::bodyTooLarge;
      return -1;
    }
    // A request without a body is whole already; one with a body stops here, so that the server
    // can answer it before reading a byte of the body when the head alone decides the answer.
    bool bodyComing = chunked || (hasLength && p->content_length > 0);
    if (!bodyComing) return 0;
    s.wantsContinue = s.major == 1 && s.minor >= 1 && expectsContinue(s);
    s.pause = Pause::head;
    return static_cast<int>(HPE_PAUSED);
  });
}

int onBody(llhttp_t* p, const char* at, std::size_t n) {
  return guard(p, [&](State& s) {
    if (s.body.size() + n > s.limits.maxBodyBytes) {
      s.stop = Stop::bodyTooLarge;
      return static_cast<int>(HPE_USER);
    }
    s.body.append(at, n);
    return 0;
  });
}

int onMessageComplete(llhttp_t* p) {
  return guard(p, [](State& s) {
    s.pause = Pause::request;
    return static_cast<int>(HPE_PAUSED);
  });
}

const llhttp_settings_t& settings() {
  static const llhttp_settings_t instance = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = onMessageBegin;
    s.on_url = onURL;
    s.on_header_field = onHeaderField;
    s.on_header_field_complete = onHeaderFieldComplete;
    s.on_header_value = onHeaderValue;
    s.on_header_value_complete = onHeaderValueComplete;
    s.on_headers_complete = onHeadersComplete;
    s.on_body = onBody;
    s.on_message_complete = onMessageComplete;
    return s;
  }();
  return instance;
}

} // namespace

RequestParser::RequestParser(Limits limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->owner = this;
  llhttp_init(&state_->parser, HTTP_REQUEST, &settings());
  state_->parser.data = state_.get();
}

RequestParser::~RequestParser() = default;

RequestParser::Result RequestParser::feed(const char* data, std::size_t size) {
  State& s = *state_;
  const char* const end = data + size;
  const char* cursor = data;
  // Where llhttp stopped within [cursor, end].
  auto stoppedAt = [&] {
    const char* pos = llhttp_get_error_pos(&s.parser);
    return pos >= cursor && pos <= end ? pos : end;
  };
  llhttp_errno_t rc = llhttp_execute(&s.parser, cursor, size);
  // No protocol switch is ever granted: a request asking for one (an "Upgrade" field, CONNECT)
  // is answered as a plain request and the connection goes on speaking HTTP/1.1.
  while (rc == HPE_PAUSED_UPGRADE) {
    cursor = stoppedAt();
    llhttp_resume_after_upgrade(&s.parser);
    rc = llhttp_execute(&s.parser, cursor, static_cast<std::size_t>(end - cursor));
  }
  if (rc == HPE_OK) return {Event::needMore, size};
  std::size_t consumed = static_cast<std::size_t>(stoppedAt() - data);
  if (rc == HPE_PAUSED) {
    Pause pause = s.pause;
    s.pause = Pause::none;
    if (pause == Pause::head) return {Event::head, consumed};
    keepAlive_ = llhttp_should_keep_alive(&s.parser) != 0;
    inMessage_ = false;
    return {Event::request, consumed};
  }
  switch (s.stop) {
  case Stop::bodyTooLarge:
    // The rest of the body is never read, so nothing after it can be parsed.
    s.bodyTooLarge = true;
    s.body.clear();
    keepAlive_ = false;
    inMessage_ = false;
    return {Event::request, consumed};
  case Stop::headTooLarge: errorStatus_ = 431; break;
  case Stop::internal: errorStatus_ = 500; break;
  case Stop::none: errorStatus_ = 400; break;
  }
  keepAlive_ = false;
  inHead_ = false;
  return {Event::error, consumed};
}

void RequestParser::resume() { llhttp_resume(&state_->parser); }

Request RequestParser::takeRequest() {
  State& s = *state_;
  Request request(std::move(s.method), std::move(s.url), std::move(s.headers), std::move(s.body), s.bodyTooLarge);
  request.setVersion(s.major, s.minor);
  s.method.clear();
  s.url.clear();
  s.headers.clear();
  s.body.clear();
  return request;
}

Request RequestParser::headRequest() const {
  const State& s = *state_;
  Request request(s.method, s.url, s.headers);
  request.setVersion(s.major, s.minor);
  return request;
}

bool RequestParser::wantsContinue() const { return state_->wantsContinue; }

std::size_t RequestParser::bodyBytes() const { return state_->body.size(); }

const char* RequestParser::errorReason() const { return llhttp_get_error_reason(&state_->parser); }

} // namespace vorantide::platform::http
