#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "layout/failure.h"

namespace korvix {

// Whether `https_get` returns as soon as the headers are in (the body then comes through
// `read_block`) or reads the whole body first (the body then comes through `text`).
enum class Streaming { no, yes };

inline constexpr std::size_t UNLIMITED_BODY = SIZE_MAX;

// The response to one HTTPS GET whose final status was accepted. It owns the request's libcurl
// handle and releases it when dropped; a connection whose response was read to its end goes back
// to the run's pool for the next request (see CurlSession), any other is closed.
class HttpsResponse {
 public:
  struct Transfer;
  explicit HttpsResponse(std::unique_ptr<Transfer> transfer);
  HttpsResponse(HttpsResponse&&) noexcept;
  HttpsResponse& operator=(HttpsResponse&&) noexcept;
  ~HttpsResponse();

  // The final HTTP status (206 for a range answer, 200 for a whole body).
  long status() const;

  // The value of the final response's header `name`, when it has one.
  std::optional<std::string> header(const char* name) const;

  // The whole body of a request that was not streamed, as delivered: content codings removed,
  // no charset applied.
  std::string_view body() const;

  // The whole body of a request that was not streamed, decoded by the charset the response
  // declares (UTF-8 when it declares none or one this system does not know). Bytes that cannot
  // be decoded become U+FFFD; this never fails.
  std::string text() const;

  // The next piece of a streamed body, at most `limit` bytes, or nothing at the end of the body.
  // The piece stays valid until the next call. A body cut short, a stall past the time-out or a
  // broken connection is raised here.
  std::optional<std::string_view> read_block(std::size_t limit);

  // Bytes of the body that the server announced (Content-Length), when it did and when no
  // content coding changes the length.
  std::optional<std::uint64_t> announced_length() const;

  // Bytes of the body as sent (Content-Length, any content coding included), when announced.
  std::optional<std::uint64_t> wire_length() const;

 private:
  std::unique_ptr<Transfer> transfer_;
};

// A final status from 400 to 599, as a request raises it.
struct StatusFailure : Failure {
  StatusFailure(const std::string& description, long code) : Failure(FailureKind::status, description), status(code) {}
  long status;
};

// One HTTPS GET of `url`: certificate and host name verified, redirects followed over HTTPS
// only, content codings removed, REQUEST_TIMEOUT for connecting and for each wait for data, and
// every wait within the run's deadline (run_deadline.h). A length the server announces extends
// nothing here: the caller of a streamed request compares it with what it asked for (a range, a
// signed size) and then gives the deadline what it allows the body.
// A final status from 300 to 599 fails, naming the status (a 3xx is final when it names no
// Location to follow, as a 300 or a 304 may): for a streamed request before any of the body is
// read, otherwise after the whole body has been read. A body that is not streamed may hold at
// most `max_body` bytes.
HttpsResponse https_get(const std::string& url, Streaming stream, std::size_t max_body = UNLIMITED_BODY);

// A streamed GET of some byte ranges of `url` ("first-last,first-last,..." or "first-"), by the
// same rules, asking for no content coding. The server may answer with the ranges (206) or the
// whole body. With `if_range` (an entity tag or a date the server gave), the request carries
// If-Range: the ranges only while the resource still has that validator, else the whole body.
HttpsResponse https_get_range(const std::string& url, const std::string& ranges, const std::string& if_range = "");

}  // namespace korvix
