#pragma once

#include <string>
#include <string_view>

namespace korvix {

// URLs for the caches (CDNs, proxies) between the updater and the update server. A cache keeps a
// copy per URL, query included, while a static server ignores the query and serves the file: so
// a query changes what a cache may answer with, never what the server sends.

// `url` with "?sha256=<digest>": the content the client expects. A published build never changes
// under its digest, so a cache may keep it for ever, and a new build is a new URL, never a copy
// of the build before it. Only a digest of exactly 64 hexadecimal digits (put in lower case) is
// added; for any other text `url` is returned as it is.
std::string url_naming_digest(std::string_view url, std::string_view sha256);

// `url` named by the SHA-256 of `bytes` (the signature of a manifest, keyed by that manifest)
// and, when `edition` is not empty, by the first 64 bits of the SHA-256 of `edition` as well
// ("&edition=<16 hex digits>"): the validator (ETag or Last-Modified) that the server gave the
// manifest's file. Signing the same manifest again (new signed fields, such as a halted rollout)
// rewrites that file, which gives it a new validator, so the new signature is a new URL too and
// reaches the clients as soon as the manifest's copy in a cache expires, whatever the cache keeps
// under the old URL.
std::string url_naming_content(std::string_view url, std::string_view bytes, std::string_view edition = {});

// `url` with a query no cache has seen ("fresh=<random>"), so that every cache passes the request
// on to the server.
std::string url_past_caches(std::string_view url);

// `url` without the query the updater adds for caches: the resource that failures name.
std::string url_without_query(std::string_view url);

}  // namespace korvix
