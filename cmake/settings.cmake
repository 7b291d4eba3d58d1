# The built-in settings, fixed into the updater when it is built: the updater reads no setting at
# run time. Each is declared here once, as
#   korvix_setting(<NAME> <TYPE> <DEFAULT> <CHECK> "<help>" [KEYWORD ...] [VARIABLE ...] [EXAMPLE ...])
# (cmake/korvix_settings.cmake says what each part is), and becomes the cache variable
# KORVIX_<NAME>, a keyword of korvix_settings(), the constant korvix::<NAME> of layout/settings.h
# and a row of docs/settings.md and of the manual page. After a change here,
# `cmake -P cmake/generate_docs.cmake` (or the target docs) rewrites those rows.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/korvix_settings.cmake)

# The checks named below: korvix_check_<check>(<target> <value>) stops the configuration with a
# message when the value cannot be built in.

function(korvix_check_updates_url target url)
  if(NOT url MATCHES "^https://[^\"\\\\ ]+/updates$")
    message(FATAL_ERROR "${target}: the base URL must be an https:// URL whose path is /updates, "
                        "without a trailing / (got '${url}')")
  endif()
endfunction()

function(korvix_check_ca_bundle target path)
  if(path MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${target}: the CA bundle path may not contain quotes or backslashes")
  endif()
  # The path, not the certificates, is built in: each client opens it on its own machine at every
  # run. A path beginning with ./ is relative to the updater's own folder (where the release
  # archive installs the file); any other relative path would name a file relative to wherever
  # the updater was started. (Not IS_ABSOLUTE, which takes ~/... for absolute: nothing expands the
  # tilde at run time.) Below the updater's folder means no . or .. folder on the way.
  string(REGEX REPLACE "^\\./" "" beside "${path}")
  if((NOT "${path}" STREQUAL "" AND NOT "${path}" MATCHES "^/" AND NOT "${path}" MATCHES "^\\./[^/]") OR
     ("${path}" MATCHES "^\\./" AND "${beside}" MATCHES "(^|/)\\.\\.?(/|$)"))
    message(FATAL_ERROR "${target}: the CA bundle must be an absolute path or one beginning with ./ for a file in "
                        "the updater's own folder (got '${path}'): the file is read on each user's machine at every "
                        "run, so it must be shipped there; leave it empty for the system's trusted authorities")
  endif()
  if("${path}" MATCHES "/$")
    message(FATAL_ERROR "${target}: the CA bundle must name a file, not a folder (got '${path}')")
  endif()
endfunction()

function(korvix_check_seconds target seconds)
  if(NOT seconds MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${target}: the request time-out must be a whole number of seconds")
  endif()
endfunction()

function(korvix_check_rate_cap target cap)
  # libcurl keeps a cap by pausing between reads of its receive buffer (at least 1 KiB): below
  # 1 KiB/s a read would come less than once a second and the wait for data could time out.
  if(NOT cap MATCHES "^(0|[1-9][0-9]*)$" OR (NOT cap EQUAL 0 AND cap LESS 1024))
    message(FATAL_ERROR "${target}: the rate cap must be 0 (none) or a whole number of bytes per second, "
                        "at least 1024 (got '${cap}')")
  endif()
endfunction()

function(korvix_check_minisign_keys target keys)
  foreach(key IN LISTS keys)
    string(STRIP "${key}" key)
    # A minisign Ed25519 public key is 42 bytes: "Ed", an 8-byte key id and the 32-byte key, in
    # 56 base64 characters without padding; "Ed" and the key id's first two bits give "RW" and
    # one of Q, R, S, T.
    string(LENGTH "${key}" key_length)
    if(NOT key STREQUAL "" AND (NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$" OR NOT key_length EQUAL 56))
      message(FATAL_ERROR "${target}: '${key}' is not a minisign Ed25519 public key (the 56-character base64 "
                          "line that minisign -G writes)")
    endif()
  endforeach()
endfunction()

function(korvix_check_updater_version target version)
  # One word of at most 64 characters: it travels as a field of the trusted comment (fields are
  # separated by blanks) and as a C string in the executable's version note.
  string(LENGTH "${version}" version_length)
  if(NOT version MATCHES "^[A-Za-z0-9][A-Za-z0-9.+~_-]*$" OR version_length GREATER 64)
    message(FATAL_ERROR "${target}: the updater version must be letters, digits and . + ~ _ -, beginning with a "
                        "letter or digit, at most 64 characters (got '${version}')")
  endif()
endfunction()

# The settings.

korvix_setting(BASE_URL TEXT REQUIRED updates_url
  "The HTTPS base URL of the update server, whose path is /updates, without a trailing /: the manifest is BASE_URL/linux-version.txt, the build BASE_URL/Korvix.lin."
  EXAMPLE https://your.server/updates "the HTTPS URL of your update folder, path /updates")
korvix_setting(CA_BUNDLE TEXT "" ca_bundle
  "The path of a PEM file of trusted certificate authorities; empty for the system's store. Only the path is built in: the file is read on each user's machine at every run, so it must be shipped there. An absolute path, or one beginning with ./ for a file in the updater's own folder (resolved from the executable's location, never the working folder: the release archive installs it there); any other relative path is refused.")
korvix_setting(PUBLIC_KEYS LIST "" minisign_keys
  "minisign Ed25519 public keys (the 56-character base64 line RW... that minisign -G writes), several separated by ; while a key is rotated. When set, the manifest is believed only when one of them signs it and the signed fields of the signature's trusted comment hold; empty for none."
  VARIABLE KORVIX_PUBLIC_KEY)
korvix_setting(REQUEST_TIMEOUT LONG 15 seconds
  "Seconds allowed for connecting (the TLS handshake included) and for each wait for data."
  KEYWORD TIMEOUT)
korvix_setting(RATE_CAP LONG_LONG 0 rate_cap
  "The most bytes per second that a request may receive, for publishers whose users share thin links: a capped download takes its size divided by the cap. 0 for no cap, otherwise at least 1024.")
korvix_setting(DELTA_UPDATES BOOL OFF none
  "ON to fetch only the blocks of a new build that the client lacks (the zsync control file Korvix.lin.zsync, range requests), falling back to the full download in the same run; publish with publish-build --delta.")
korvix_setting(RESUME_DOWNLOADS BOOL OFF none
  "ON to keep the bytes of a download that did not finish and fetch only the rest later; OFF starts every download from zero.")
korvix_setting(PLATFORM_CHECK BOOL ON none
  "ON to refuse an ELF build for another class, byte order or machine than the updater's own, or whose program interpreter this machine lacks; OFF stages every verified build, for an updater that runs on another platform than the application it updates.")
korvix_setting(METERED_WAIT BOOL ON none
  "ON to leave the download for a later run while NetworkManager reports the connection as metered; OFF to download on any connection (the system bus is then never asked).")
korvix_setting(UPDATER_VERSION TEXT "" updater_version
  "This updater build's own version (letters, digits and . + ~ _ -), empty for the project's version: what the User-Agent says, and what the executable's version note holds, which publish-build reads and by which an updater tells a build of itself that it does not run yet.")
