/*
 * Downloads over one libcurl easy handle, which Fetch sets up once and then runs once per hop,
 * following redirects itself. During a run, OnData and OnProgress reach the caller's sinks through
 * the Transfer on Fetch's stack; both skip 3xx responses and note there when a sink said stop.
 * After each run Fetch judges curl's code first, then the redirect, and once the hops end, the
 * status and byte count. FetchText is Fetch with a sink that gathers into a string.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace platform::http {
namespace {

// Borrows Fetch's arguments, so it is valid only during that call. One object serves every hop,
// and because redirect bodies are not counted, `received` ends up holding only the final
// response's bytes.
struct Transfer {
  CURL* curl;
  const DataSink* data;
  const ProgressSink* progress;
  std::uint64_t received = 0;
  // Curl reports a refusal by a sink as its own write or abort error; this flag lets Fetch name
  // the receiver as the cause.
  bool stopped_by_sink = false;
};

// The body of a redirect is no part of the file.
bool IsRedirect(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Goes by the status alone, so a 3xx without a Location, such as 304, has its body dropped too.
  return status >= 300 && status < 400;
}

size_t OnData(char* ptr, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // The dropped block is still reported as taken; a smaller count would make curl fail the hop
  // before its redirect could be followed.
  if (IsRedirect(transfer->curl))
    return bytes;
  if (!(*transfer->data)(ptr, bytes)) {
    transfer->stopped_by_sink = true;
    return 0;
  }
  transfer->received += bytes;
  return bytes;
}

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // Curl also calls this before any body has arrived, hence `now > 0`. An empty sink, the default,
  // is never called.
  if (*transfer->progress && now > 0 && !IsRedirect(transfer->curl) &&
      !(*transfer->progress)(static_cast<std::uint64_t>(now),
                             total > 0 ? static_cast<std::uint64_t>(total) : 0)) {
    transfer->stopped_by_sink = true;
    return 1;
  }
  return 0;
}

void GlobalInit() {
  static std::once_flag once;
  // Concurrent first calls wait here until the one initialisation is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result Fetch(const std::string& url, const DataSink& data, const ProgressSink& progress,
             const Options& options) {
  GlobalInit();
  Result result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "the HTTP session could not be opened";
    return result;
  }
  CURL* c = curl.get();
  Transfer transfer{c, &data, &progress};
  char error_text[CURL_ERROR_SIZE] = {};
  // Holds for redirect targets as well, since each one is fetched through this same handle.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one at a time, so that each can be put to the caller's policy.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.agent.c_str());
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // Curl leaves the progress callback off unless this is set to 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Error statuses are judged below, after the body, so that nothing of an error page is
  // mistaken for the file: the body of a status >= 300 is not handed to the sink.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

  using Clock = std::chrono::steady_clock;
  // Fixed once, so that all hops share it. With a total of 0 it means nothing, and both places
  // that use it test for that first.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.total_timeout_ms);
  std::string current = url;
  for (long redirects = 0;; ++redirects) {
    if (options.total_timeout_ms > 0) {
      long left = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      // Curl's own timer restarts with each run, so it gets only what is left: of 1000 ms, about
      // 700 after a first hop of 300. Zero must not reach it, as curl reads that as no limit.
      if (left <= 0) {
        result.error = "the transfer took longer than its time limit";
        return result;
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
    }
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    // Otherwise the message of an earlier hop could be shown for this one.
    error_text[0] = '\0';
    CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Curl gives -1 for an unknown length, so a missing length and an announced 0 both become 0.
    result.announced = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    result.received = transfer.received;
    if (code != CURLE_OK) {
      if (code == CURLE_HTTP_RETURNED_ERROR)
        result.error = "HTTP status " + std::to_string(result.status);
      else if (transfer.stopped_by_sink)
        result.error = "the transfer was stopped by its receiver";
      // The library's timer and ours read the clock at different moments, so a transfer that
      // it ended at its limit may still stand a hair before our deadline.
      else if (code == CURLE_OPERATION_TIMEDOUT && options.total_timeout_ms > 0 &&
               Clock::now() + std::chrono::milliseconds(50) >= deadline)
        result.error = "the transfer took longer than its time limit";
      else
        result.error = error_text[0] ? error_text : curl_easy_strerror(code);
      return result;
    }
    char* location = nullptr;
    if (result.status < 300 || result.status >= 400 ||
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      break;
    }
    // Copied because the text belongs to the handle, which is about to be used again. Curl has
    // already made a relative Location absolute.
    std::string next = location;
    // With a bound of 5, redirects 0 to 4 are followed, six requests in all, and the next one
    // fails without the policy being asked.
    if (redirects >= options.max_redirects) {
      result.error = "too many redirects";
      return result;
    }
    if (options.redirect_allowed && !options.redirect_allowed(current, next)) {
      result.error = "the redirect from " + current + " to " + next + " is refused";
      return result;
    }
    current = std::move(next);
  }
  // Reached by a 3xx that names no target.
  if (result.status >= 300) {
    result.error = "HTTP status " + std::to_string(result.status);
    return result;
  }
  if (result.announced != 0 && result.received != result.announced) {
    result.error = "the body is shorter than announced";
    return result;
  }
  result.ok = true;
  return result;
}

Result FetchText(const std::string& url, std::string& body, std::size_t limit,
                 const Options& options) {
  body.clear();
  DataSink sink = [&](const char* data, std::size_t size) {
    // Tested before appending, so the body never grows past the limit; exactly `limit` bytes still
    // pass.
    if (body.size() + size > limit)
      return false;
    body.append(data, size);
    return true;
  };
  // On failure the part already gathered is dropped below, so the caller gets the whole body or an
  // empty string.
  Result result = Fetch(url, sink, {}, options);
  if (!result.ok)
    body.clear();
  return result;
}

}  // namespace platform::http
