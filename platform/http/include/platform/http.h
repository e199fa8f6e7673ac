// HTTP downloads: http and https only, redirects followed up to a small bound (each one asked
// of the caller's policy when it gives one), connect, low-speed and total time-outs, the
// announced length checked against what arrived.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::http {

struct Options {
  std::string agent = "Wendrel";
  long connect_timeout_ms = 5000;
  // A transfer slower than `low_speed_bytes` per second for `low_speed_seconds` is given up.
  long low_speed_seconds = 5;
  long low_speed_bytes = 1;
  long max_redirects = 5;
  // The whole transfer, headers and redirects included, in milliseconds; 0: no bound.
  long total_timeout_ms = 0;
  // Asked before each redirect is followed, with the address left and the one it points to;
  // false ends the transfer as a failure. None: every redirect within max_redirects.
  std::function<bool(const std::string& from, const std::string& to)> redirect_allowed;
};

// Called for every block as it arrives: the bytes so far and the length the server announced
// (0 when it announced none). Returning false ends the transfer as a failure.
using ProgressSink = std::function<bool(std::uint64_t received, std::uint64_t announced)>;
// Receives each block; returning false ends the transfer (a write failure, say).
using DataSink = std::function<bool(const char* data, std::size_t size)>;

struct Result {
  bool ok = false;  // a status below 300 and every announced byte received
  long status = 0;  // the last response's status code, 0 when none arrived
  std::uint64_t received = 0;
  std::uint64_t announced = 0;  // Content-Length of the last response, 0 when absent
  std::string error;            // why it failed; empty on success
};

Result Fetch(const std::string& url, const DataSink& data, const ProgressSink& progress = {},
             const Options& options = {});

// The whole body into memory (for small files such as descriptions and signatures); bodies
// over `limit` bytes fail.
Result FetchText(const std::string& url, std::string& body, std::size_t limit = 1 << 20,
                 const Options& options = {});

}  // namespace platform::http
