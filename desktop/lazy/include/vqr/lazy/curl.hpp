#pragma once

// libcurl, opened on first use rather than at start-up: the first screen needs
// none of it, and the library with what it pulls in costs megabytes and a
// dozen more libraries to map before main(). Callers go through the table,
// never through functions of libcurl's own names, so nothing in this program
// can stand in for the library's internal calls.

#include <curl/curl.h>

#include "vqr/base/expected.hpp"
#include "vqr/lazy/load_error.hpp"

namespace vqr::lazy {

// Every libcurl function this program calls, typed from libcurl's header.
// The setopt/getinfo entries are variadic like the functions themselves.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_unescape) easy_unescape;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
};

// The table. The first call, from any thread, opens libcurl.so.4, resolves
// every entry and runs curl_global_init; concurrent first calls wait for it.
// Its outcome is kept for the life of the process: after a failure every
// call returns the same error, and the library is never closed.
Expected<const Curl*, LoadError> libcurl();

}  // namespace vqr::lazy
