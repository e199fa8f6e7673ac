#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform::http {
namespace {

struct Transfer {
  const DataSink* data;
  const ProgressSink* progress;
  std::uint64_t received = 0;
  bool stopped_by_sink = false;
};

size_t OnData(char* ptr, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (!(*transfer->data)(ptr, bytes)) {
    transfer->stopped_by_sink = true;
    return 0;
  }
  transfer->received += bytes;
  return bytes;
}

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (*transfer->progress && now > 0 &&
      !(*transfer->progress)(static_cast<std::uint64_t>(now),
                             total > 0 ? static_cast<std::uint64_t>(total) : 0)) {
    transfer->stopped_by_sink = true;
    return 1;
  }
  return 0;
}

void GlobalInit() {
  static std::once_flag once;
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
  Transfer transfer{&data, &progress};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Error statuses are judged below, after the body, so that nothing of an error page is
  // mistaken for the file: the body of a status >= 300 is not handed to the sink.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  result.announced = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  result.received = transfer.received;
  if (code != CURLE_OK) {
    if (code == CURLE_HTTP_RETURNED_ERROR)
      result.error = "HTTP status " + std::to_string(result.status);
    else if (transfer.stopped_by_sink)
      result.error = "the transfer was stopped by its receiver";
    else
      result.error = error_text[0] ? error_text : curl_easy_strerror(code);
    return result;
  }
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
    if (body.size() + size > limit)
      return false;
    body.append(data, size);
    return true;
  };
  Result result = Fetch(url, sink, {}, options);
  if (!result.ok)
    body.clear();
  return result;
}

}  // namespace platform::http
