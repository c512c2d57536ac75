#include "platform/net/http_client.h"

#include "platform/net/http_client_error.h"
#include "platform/net/multi_transfer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

namespace vorantide::platform::net {
namespace {

constexpr std::size_t kIdleHandles = 8;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The parts of a URL that decide where a request goes.
struct Target {
  std::string scheme; // lower case
  std::string host;   // decoded, IPv6 without brackets
  int port = 0;       // explicit or the scheme's default
};

Target checkURL(const std::string& url, bool httpsOnly) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw HttpClientError(HttpClientError::Kind::unsupportedURL, "not an absolute URL");
  const boost::urls::url_view& u = *parsed;
  Target target;
  target.scheme = asciiLower(u.scheme());
  bool allowed = target.scheme == "https" || (target.scheme == "http" && !httpsOnly);
  if (!allowed) {
    throw HttpClientError(HttpClientError::Kind::unsupportedURL,
                          std::string("scheme \"") + target.scheme + "\" is not allowed");
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    throw HttpClientError(HttpClientError::Kind::unsupportedURL, "the URL has no host");
  }
  target.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.host());
  target.port =
      u.has_port() && !u.port().empty() ? static_cast<int>(u.port_number()) : (target.scheme == "https" ? 443 : 80);
  return target;
}

std::string proxyAddress(const ProxyServer& server) {
  std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  return host + ":" + std::to_string(server.port);
}

struct Transfer {
  std::size_t cap = 0;
  bool overflow = false;
  // What a callback threw; libcurl is C, so it is carried past perform and rethrown there.
  std::exception_ptr failure;
  HttpResponse response;
};

std::size_t storeBody(Transfer* t, char* data, std::size_t n) {
  if (t->response.body.size() + n > t->cap) {
    t->overflow = true;
    return 0; // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t storeHeader(Transfer* t, char* data, std::size_t n) {
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a proxy's CONNECT answer or a 1xx): keep only the last.
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

// The callbacks libcurl calls: nothing may unwind through it, so an exception (an allocation
// failure) stops the transfer and is kept for perform to rethrow.
template <std::size_t (*store)(Transfer*, char*, std::size_t)>
std::size_t callback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    return store(t, data, size * count);
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

class HeaderSList {
public:
  ~HeaderSList() { curl_slist_free_all(list_); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) throw std::bad_alloc();
    list_ = next;
  }
  curl_slist* get() const { return list_; }

private:
  curl_slist* list_ = nullptr;
};

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

void removeHeader(HeaderList& headers, std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return equalsIgnoringCase(h.first, name); }),
                headers.end());
}

// libcurl sends header lines as given: a line break inside a name or value (a device token read
// from a file, say) would add headers of its own or end the head early.
void checkHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    bool nameOK = !name.empty() && name.find_first_of(std::string_view(":\r\n\0 \t", 6)) == std::string::npos;
    bool valueOK = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!nameOK || !valueOK) {
      // Never the header itself: it may carry a secret.
      throw HttpClientError(HttpClientError::Kind::invalidHeader, "a header name or value would split the request");
    }
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

#define SET(handle, option, value) curl_easy_setopt(handle, option, value)

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// A transfer handle with the multi handle that drives it. The multi handle keeps the open
// connections, so the pair is kept together for the next request.
struct TransferHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct HttpClient::HandlePool {
  std::mutex mutex;
  std::vector<TransferHandles> idle;

  ~HandlePool() {
    for (TransferHandles h : idle) close(h);
  }
  static void close(TransferHandles h) {
    curl_multi_cleanup(h.multi);
    curl_easy_cleanup(h.easy);
  }
  TransferHandles take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        TransferHandles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    TransferHandles h{curl_multi_init(), curl_easy_init()};
    if (!h.multi || !h.easy) {
      if (h.multi) curl_multi_cleanup(h.multi);
      if (h.easy) curl_easy_cleanup(h.easy);
      throw HttpClientError(HttpClientError::Kind::transferFailed, "cannot create a transfer handle");
    }
    return h;
  }
  // `h.easy` is out of `h.multi` by now (runTransfer sees to it).
  void give(TransferHandles h) {
    curl_easy_reset(h.easy);
    std::lock_guard lock(mutex);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
    } else {
      close(h);
    }
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), handles_(std::make_unique<HandlePool>()) {
  initialiseCurlOnce();
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request) const {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<HttpResponse> response;
  boost::asio::co_spawn(io, send(request), [&](std::exception_ptr error, HttpResponse answer) {
    failure = error;
    if (!error) response.emplace(std::move(answer));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*response);
}

boost::asio::awaitable<HttpResponse> HttpClient::send(HttpRequest original) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + original.timeout;
  const char* protocols = options_.httpsOnly ? "https" : "http,https";

  std::string method = original.method;
  std::string url = original.url;
  HeaderList headers = original.headers;
  std::optional<std::string> body = original.body;
  checkHeaders(headers);

  for (int hop = 0;; ++hop) {
    Target target = checkURL(url, options_.httpsOnly);

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) throw HttpClientError(HttpClientError::Kind::timedOut, "no time left for a redirect");

    // Declared before the handle is taken, so that they outlive its return to the pool: the
    // handle points at both until it is reset.
    Transfer transfer;
    transfer.cap = options_.maxResponseBytes;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    TransferHandles handles = handles_->take();
    struct Return {
      HandlePool& pool;
      TransferHandles handles;
      ~Return() { pool.give(handles); }
    } giveBack{*handles_, handles};
    CURL* h = handles.easy;

    SET(h, CURLOPT_URL, url.c_str());
    SET(h, CURLOPT_PROTOCOLS_STR, protocols);
    SET(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    SET(h, CURLOPT_FOLLOWLOCATION, 0L); // followed below, with the checks above on each hop
    SET(h, CURLOPT_NOSIGNAL, 1L);
    // A transfer given up while its name is still being looked up (cancelled, timed out) leaves
    // the resolver thread to finish on its own; otherwise libcurl would join it, and the
    // executor's thread would wait for the look-up.
    SET(h, CURLOPT_QUICK_EXIT, 1L);
    SET(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    SET(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    SET(h, CURLOPT_ERRORBUFFER, errorBuffer);
    SET(h, CURLOPT_WRITEFUNCTION, callback<storeBody>);
    SET(h, CURLOPT_WRITEDATA, &transfer);
    SET(h, CURLOPT_HEADERFUNCTION, callback<storeHeader>);
    SET(h, CURLOPT_HEADERDATA, &transfer);

    // Always explicit: an unset proxy option makes libcurl consult the process environment.
    std::optional<ProxyRoute> route = options_.proxy ? options_.proxy->route(target.scheme, target.host) : std::nullopt;
    std::string proxy = route ? proxyAddress(route->server) : std::string();
    SET(h, CURLOPT_PROXY, proxy.c_str());
    SET(h, CURLOPT_NOPROXY, "");
    SET(h, CURLOPT_PROXYTYPE,
        static_cast<long>(route && route->kind == ProxyRoute::Kind::socks5 ? CURLPROXY_SOCKS5_HOSTNAME
                                                                           : CURLPROXY_HTTP));

    if (body) {
      SET(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      SET(h, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") SET(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      SET(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      SET(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      SET(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      SET(h, CURLOPT_POSTFIELDS, "");
    } else {
      SET(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HeaderSList headerList;
    for (const auto& [name, value] : headers) headerList.add(name + ": " + value);
    headerList.add("Expect:");                                                        // no 100-continue round trip
    if (body && !hasHeader(headers, "Content-Type")) headerList.add("Content-Type:"); // no form type
    SET(h, CURLOPT_HTTPHEADER, headerList.get());

    auto transferring = runTransfer(handles.multi, h);
    CURLcode code = co_await std::move(transferring);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (code != CURLE_OK) {
      std::string detail = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
      if (transfer.overflow) {
        throw HttpClientError(HttpClientError::Kind::responseTooLarge,
                              "more than " + std::to_string(options_.maxResponseBytes) + " bytes");
      }
      switch (code) {
      case CURLE_OPERATION_TIMEDOUT: throw HttpClientError(HttpClientError::Kind::timedOut, detail);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT: throw HttpClientError(HttpClientError::Kind::connectionFailed, detail);
      case CURLE_UNSUPPORTED_PROTOCOL: throw HttpClientError(HttpClientError::Kind::unsupportedURL, detail);
      default: throw HttpClientError(HttpClientError::Kind::transferFailed, detail);
      }
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);

    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(transfer.response.status) || !location || options_.maxRedirects <= 0) {
      co_return std::move(transfer.response);
    }
    if (hop >= options_.maxRedirects) {
      throw HttpClientError(HttpClientError::Kind::tooManyRedirects,
                            "more than " + std::to_string(options_.maxRedirects) + " redirects");
    }

    std::string next = location;
    Target nextTarget = checkURL(next, options_.httpsOnly);
    int redirectStatus = transfer.response.status;
    if ((redirectStatus == 303 && method != "HEAD") ||
        ((redirectStatus == 301 || redirectStatus == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      removeHeader(headers, "Content-Type");
      removeHeader(headers, "Content-Length");
    }
    if (nextTarget.scheme != target.scheme || asciiLower(nextTarget.host) != asciiLower(target.host) ||
        nextTarget.port != target.port) {
      removeHeader(headers, "Authorization");
      removeHeader(headers, "Cookie");
    }
    url = std::move(next);
  }
}

} // namespace vorantide::platform::net
