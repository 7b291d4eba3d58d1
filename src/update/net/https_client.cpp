#include "update/net/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "layout/failure.h"
#include "system/ascii.h"
#include "layout/settings.h"
#include "layout/trim.h"
#include "layout/updater_layout.h"
#include "update/net/cache_keys.h"
#include "update/net/charset.h"
#include "update/net/proxy.h"
#include "update/net/user_agent.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

namespace {

using Clock = std::chrono::steady_clock;

// A streamed body passes through this much memory at most, whatever its size: libcurl hands the
// body over in pieces of at most CURL_MAX_WRITE_SIZE, and the transfer is paused while the
// buffer cannot take the next piece. Four pieces were measured as fast as larger buffers.
constexpr std::size_t STREAM_BUFFER_SIZE = 64 * 1024;
// libcurl's receive buffer: larger reads from the TLS layer mean fewer system calls.
constexpr long RECEIVE_BUFFER_SIZE = 64 * 1024;
constexpr long MAX_REDIRECTS = 10;

struct MultiCleanup {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ShareCleanup {
  void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl keeps a rate cap by pausing between reads of its receive buffer, so under a cap the
// buffer is made small enough that a read comes about every quarter of a second: the data then
// arrives evenly, never in bursts far apart that the wait for data could take for a stall.
long receive_buffer_size() {
  if (RATE_CAP <= 0) return RECEIVE_BUFFER_SIZE;
  return static_cast<long>(std::clamp<long long>(RATE_CAP / 4, 1024, RECEIVE_BUFFER_SIZE));
}

// What every request of a run shares: libcurl's global state and one multi handle, whose
// connection cache keeps the TLS connection to the server open from one request to the next (the
// manifest, the signature, the build, a redirect to the same host): a run pays for one handshake,
// not one per request. The share handle keeps TLS sessions and DNS answers as well, so a server
// that closes the connection between requests costs a resumed handshake, not a full one. Members
// are destroyed in reverse order: the multi handle (closing the kept connection) before the
// share, both before libcurl's global clean-up.
class CurlSession {
 public:
  CurlSession() : global_() {
    share_.reset(curl_share_init());
    multi_.reset(curl_multi_init());
    if (!share_ || !multi_ || curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      throw Failure("cannot initialise libcurl");
    }
    // One connection to a host is enough: requests run one after the other.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  }
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  CURLM* multi() const { return multi_.get(); }
  CURLSH* share() const { return share_.get(); }

 private:
  struct Global {
    Global() {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Failure("cannot initialise libcurl");
    }
    ~Global() { curl_global_cleanup(); }
    Global(const Global&) = delete;
    Global& operator=(const Global&) = delete;
  };
  Global global_;
  std::unique_ptr<CURLSH, ShareCleanup> share_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
};

const CurlSession& curl_session() {
  static const CurlSession session;
  return session;
}

std::string describe_size(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// One request. libcurl's easy interface would run a request to its end in one call, pushing the
// body into a callback; the updater instead pulls a streamed body piece by piece (read_block),
// with a time-out on each wait that it measures itself. So each request is driven through a multi
// handle, and the transfer is paused while the consumer has not taken the buffered piece: the
// memory of a download stays that of one buffer whatever the size of the build.
//
// The status line is parsed here as well as read from libcurl: a streamed request must know when
// the final response's headers are complete (not those of a redirect or a 1xx response) to raise
// a failing status before any of the body is read, and the failure names the reason phrase,
// which libcurl does not keep.
struct HttpsResponse::Transfer {
  std::string url;
  Streaming stream = Streaming::no;
  std::size_t max_body = UNLIMITED_BODY;
  std::string range;     // "first-last,..." of a range request, or empty
  std::string if_range;  // the validator of an If-Range header, or empty

  CURLM* multi = nullptr;  // the run's own (CurlSession), which outlives every request
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::unique_ptr<curl_slist, HeaderListCleanup> headers;
  bool attached = false;
  char error_text[CURL_ERROR_SIZE] = {};

  // Streamed body: the unread bytes are buffer[head, tail).
  std::vector<char> buffer;
  std::size_t head = 0;
  std::size_t tail = 0;
  bool paused = false;
  // Whole body.
  std::string body;
  bool body_too_large = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  bool connected = false;
  bool final_headers = false;
  long header_status = 0;
  bool location = false;  // the response being read names a Location
  std::string reason;
  Clock::time_point last_progress = Clock::now();

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (attached) curl_multi_remove_handle(multi, easy.get());
  }

  std::size_t unread() const { return tail - head; }

  void start();
  void pump_until_data();
  void pump_until_headers();
  template <typename Ready>
  void pump(Ready ready);
  void check_status() const;
  [[noreturn]] void fail(CURLcode code) const;
  // Failures name the resource: the query the updater adds for caches (cache_keys.h) is left out.
  std::string what() const { return "GET " + url_without_query(url) + " failed"; }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_connected(void* self, char*, char*, int, int);
};

std::size_t HttpsResponse::Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  transfer.last_progress = Clock::now();
  if (line.starts_with("HTTP/")) {
    // Status line: "HTTP/1.1 404 Not Found" or "HTTP/2 404".
    const std::size_t space = line.find(' ');
    transfer.header_status = 0;
    transfer.location = false;
    transfer.reason.clear();
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      std::size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        transfer.header_status = transfer.header_status * 10 + (rest[digits] - '0');
        ++digits;
      }
      rest.remove_prefix(digits);
      // The reason phrase comes from the server; keep only printable ASCII of it for the message.
      const std::string phrase = trim(rest);
      for (const char c : std::string_view(phrase).substr(0, 80)) {
        if (c >= 0x20 && c < 0x7F) transfer.reason += c;
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    // The end of one response's headers. A redirect (3xx with a Location) may be followed, and
    // 1xx responses precede the real one; any other status is the final one.
    const long status = transfer.header_status;
    if (status >= 200 && (status < 300 || status >= 400 || !transfer.location)) transfer.final_headers = true;
  } else if (line.size() > 9 && ascii_lower(line.substr(0, 9)) == "location:") {
    transfer.location = true;
  }
  return size * count;
}

std::size_t HttpsResponse::Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  transfer.last_progress = Clock::now();
  transfer.final_headers = true;
  if (transfer.stream == Streaming::no) {
    if (length > transfer.max_body - transfer.body.size()) {
      transfer.body_too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    transfer.body.append(data, length);
    return length;
  }
  if (transfer.tail + length > transfer.buffer.size()) {
    if (transfer.head > 0) {
      std::memmove(transfer.buffer.data(), transfer.buffer.data() + transfer.head, transfer.unread());
      transfer.tail -= transfer.head;
      transfer.head = 0;
    }
    if (transfer.tail + length > transfer.buffer.size()) {
      if (transfer.unread() > 0) {
        transfer.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      transfer.buffer.resize(length);  // a piece larger than the buffer, which libcurl never sends
    }
  }
  std::memcpy(transfer.buffer.data() + transfer.tail, data, length);
  transfer.tail += length;
  return length;
}

int HttpsResponse::Transfer::on_connected(void* self, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(self);
  transfer.connected = true;
  transfer.last_progress = Clock::now();
  return CURL_PREREQFUNC_OK;
}

void HttpsResponse::Transfer::fail(CURLcode code) const {
  if (code == CURLE_WRITE_ERROR && body_too_large) {
    throw Failure(FailureKind::manifest, what() + ": the response is larger than the limit of " + describe_size(max_body));
  }
  std::string why = trim(error_text[0] != '\0' ? std::string_view(error_text) : curl_easy_strerror(code));
  // Behind a proxy, say so when the proxy is what failed: its own messages from libcurl name
  // only an address, or a CONNECT that a user may not connect with the proxy setting.
  const char* hop = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &hop);
  const std::string hop_url = hop != nullptr ? hop : url;
  if (const auto proxy = proxy_for(hop_url)) {
    long connect_status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (connect_status >= 300) {
      why = "the proxy " + *proxy + " refused the tunnel to " + tunnel_target(hop_url) + ": HTTP status " +
            std::to_string(connect_status);
      if (connect_status == 407) why += " (the proxy asks for credentials)";
    } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY) {
      why = "cannot connect to the proxy " + *proxy + ": " + why;
    }
  }
  throw Failure(FailureKind::network, what() + ": " + why);
}

void HttpsResponse::Transfer::start() {
  const CurlSession& session = curl_session();
  multi = session.multi();
  easy.reset(curl_easy_init());
  if (!easy) throw Failure(what() + ": cannot create a libcurl handle");
  if (stream == Streaming::yes) buffer.resize(STREAM_BUFFER_SIZE);

  CURL* handle = easy.get();
  const std::string ca_bundle = ca_bundle_file(CA_BUNDLE, layout().LOCAL_DIR);
  const auto set = [&](CURLoption option, auto value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) throw Failure(what() + ": cannot set up the request: " + curl_easy_strerror(code));
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_SHARE, session.share());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) {
    set(CURLOPT_CAINFO, ca_bundle.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_CONNECTTIMEOUT, REQUEST_TIMEOUT);
  // A proxy's answer to CONNECT ("200 Connection established") is not the server's response:
  // kept from the header callback, it cannot be taken for the final status.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (range.empty()) {
    // Announce every content coding this libcurl can decode; it removes them from the body.
    set(CURLOPT_ACCEPT_ENCODING, "");
  } else {
    // Byte ranges are of the resource as published: no content coding is asked for.
    set(CURLOPT_RANGE, range.c_str());
    if (!if_range.empty()) {
      // The ranges only if the resource still has this validator; else the whole body (200).
      headers.reset(curl_slist_append(nullptr, ("If-Range: " + if_range).c_str()));
      if (!headers) throw Failure(what() + ": cannot set up the request: out of memory");
      set(CURLOPT_HTTPHEADER, headers.get());
    }
  }
  if (RATE_CAP > 0) set(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(RATE_CAP));
  set(CURLOPT_USERAGENT, user_agent().c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, receive_buffer_size());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  set(CURLOPT_PREREQDATA, this);

  const CURLMcode added = curl_multi_add_handle(multi, handle);
  if (added != CURLM_OK) throw Failure(what() + ": " + curl_multi_strerror(added));
  attached = true;
}

template <typename Ready>
void HttpsResponse::Transfer::pump(Ready ready) {
  // The wait for data starts now: time the consumer spent on the previous piece does not count.
  last_progress = Clock::now();
  const auto idle_limit = std::chrono::seconds(REQUEST_TIMEOUT);
  while (!ready() && !done) {
    check_deadline(what());
    if (paused) {
      paused = false;
      const CURLcode code = curl_easy_pause(easy.get(), CURLPAUSE_CONT);
      if (code != CURLE_OK) fail(code);
      continue;
    }
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    if (performed != CURLM_OK) throw Failure(what() + ": " + curl_multi_strerror(performed));
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
        done = true;
        result = message->data.result;
      }
    }
    if (ready() || done || paused) continue;
    // Connecting and the handshake are bounded by libcurl's connect time-out; after that, each
    // wait for data is bounded here.
    const auto idle = Clock::now() - last_progress;
    if (connected && idle >= idle_limit) {
      throw Failure(FailureKind::network, what() + ": no data from the server for " + std::to_string(REQUEST_TIMEOUT) + " seconds");
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit - idle);
    const long long wake = std::min<long long>(remaining.count(), deadline_milliseconds_left());
    const int wait_ms = static_cast<int>(std::clamp<long long>(wake + 1, 1, 1000));
    const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (polled != CURLM_OK) throw Failure(what() + ": " + curl_multi_strerror(polled));
  }
  if (done && result != CURLE_OK && unread() == 0) fail(result);
}

void HttpsResponse::Transfer::pump_until_data() {
  pump([this] { return unread() > 0; });
}

void HttpsResponse::Transfer::pump_until_headers() {
  pump([this] { return final_headers; });
}

void HttpsResponse::Transfer::check_status() const {
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // A redirect that is final (no Location, as a 300 or a 304 may come) sends no resource either:
  // its body is no build and no manifest.
  if (status >= 300 && status <= 599) {
    std::string why = "HTTP status " + std::to_string(status);
    if (!reason.empty() && status == header_status) why += " " + reason;
    throw StatusFailure(what() + ": " + why, status);
  }
}

HttpsResponse::HttpsResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpsResponse::HttpsResponse(HttpsResponse&&) noexcept = default;
HttpsResponse& HttpsResponse::operator=(HttpsResponse&&) noexcept = default;
HttpsResponse::~HttpsResponse() = default;

std::string_view HttpsResponse::body() const { return transfer_->body; }

std::string HttpsResponse::text() const {
  const char* content_type = nullptr;
  curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_TYPE, &content_type);
  return decode_text(transfer_->body, charset_of(content_type != nullptr ? content_type : ""));
}

std::optional<std::string_view> HttpsResponse::read_block(std::size_t limit) {
  Transfer& transfer = *transfer_;
  if (transfer.unread() == 0) transfer.pump_until_data();
  if (transfer.unread() == 0) return std::nullopt;
  const std::size_t length = std::min(limit, transfer.unread());
  const std::string_view piece(transfer.buffer.data() + transfer.head, length);
  transfer.head += length;
  return piece;
}

std::optional<std::uint64_t> HttpsResponse::announced_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  struct curl_header* encoding = nullptr;
  if (curl_easy_header(transfer_->easy.get(), "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::optional<std::uint64_t> HttpsResponse::wire_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

long HttpsResponse::status() const {
  long status = 0;
  curl_easy_getinfo(transfer_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::string> HttpsResponse::header(const char* name) const {
  struct curl_header* found = nullptr;
  if (curl_easy_header(transfer_->easy.get(), name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->value);
}

namespace {

// Starts one request and waits for its final headers (a streamed request) or its whole body,
// then checks the status.
HttpsResponse request(const std::string& url, Streaming stream, std::size_t max_body, const std::string& range,
                      const std::string& if_range) {
  auto transfer = std::make_unique<HttpsResponse::Transfer>();
  transfer->url = url;
  transfer->stream = stream;
  transfer->max_body = max_body;
  transfer->range = range;
  transfer->if_range = if_range;
  transfer->start();
  if (stream == Streaming::yes) {
    transfer->pump_until_headers();
  } else {
    transfer->pump([] { return false; });
  }
  transfer->check_status();
  return HttpsResponse(std::move(transfer));
}

}  // namespace

HttpsResponse https_get_range(const std::string& url, const std::string& ranges, const std::string& if_range) {
  return request(url, Streaming::yes, UNLIMITED_BODY, ranges, if_range);
}

HttpsResponse https_get(const std::string& url, Streaming stream, std::size_t max_body) {
  return request(url, stream, max_body, "", "");
}

}  // namespace korvix
