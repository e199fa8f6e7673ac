// The test program of the service's tests. It reads its id and its options from any of its
// arguments (the service starts it with its own path and then the test's command line as argv),
// connects to the pipe and answers as a test program does, or misbehaves as told:
//
//   --mode=answer        answer every record (the default)
//   --mode=never         never connect; wait out the lifetime
//   --mode=silent        connect, then never answer
//   --mode=wrong-id      answer PROGIDREQUEST with another id, then as usual
//   --die-after=N        exit with code 3 after N answers, without a final one
//   --end-after=N        answer ended (5) to the record after N answers, then exit
//   --ping-state=S       answer every PING with the state S instead of the current state
//   --log=PATH           append "argv ..." once and "cmd C uid U state S reserved R" for each
//                        record received (FAKE_TEST_LOG names the file when this is not given)
//   --tag=T              start every line of the log with "T "
//   --retry              keep trying to open the pipe while it does not exist yet
//   --connect-delay-ms=N wait before connecting
//   --life-ms=N          end after N ms whatever happens (default 30000)
//   --linger             after answering stopped (4), do not end (as a program whose workers
//                        do not see the stop)
//   --ignore-term        ignore SIGTERM
//   --term-log           on SIGTERM append "term" to the log and exit with code 0
//   -id=0xNNNN           the client id
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <thread>

#include "platform/pipe.h"

namespace {

struct Options {
  std::string mode = "answer";
  std::string log;
  std::string tag;
  bool retry = false;
  long connect_delay_ms = 0;
  long die_after = -1;
  long end_after = -1;
  long life_ms = 30000;
  long ping_state = -1;
  unsigned long id = 0;
  bool linger = false;
};

void Log(const Options& options, const std::string& line) {
  if (options.log.empty())
    return;
  if (FILE* file = std::fopen(options.log.c_str(), "a")) {
    std::fprintf(file, "%s%s\n", options.tag.empty() ? "" : (options.tag + " ").c_str(),
                 line.c_str());
    std::fclose(file);
  }
}

bool Value(std::string_view arg, std::string_view name, std::string_view& value) {
  if (arg.substr(0, name.size()) != name)
    return false;
  value = arg.substr(name.size());
  return true;
}

DWORD Word(const BYTE* bytes) {
  return static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) |
         (static_cast<DWORD>(bytes[2]) << 16) | (static_cast<DWORD>(bytes[3]) << 24);
}

void PutWord(BYTE* bytes, DWORD value) {
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<BYTE>(value >> (8 * i));
}

// The log, opened once for the SIGTERM handler.
int g_term_log = -1;

void OnTerm(int) {
  if (g_term_log >= 0) {
    const char line[] = "term\n";
    ssize_t written = ::write(g_term_log, line, sizeof line - 1);
    static_cast<void>(written);
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string joined;
  bool term_log = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    joined += (i == 0 ? "" : " ") + std::string(arg);
    if (Value(arg, "--mode=", value)) {
      options.mode = value;
    } else if (Value(arg, "--log=", value)) {
      options.log = value;
    } else if (Value(arg, "--tag=", value)) {
      options.tag = value;
    } else if (arg == "--retry") {
      options.retry = true;
    } else if (arg == "--linger") {
      options.linger = true;
    } else if (arg == "--ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (arg == "--term-log") {
      term_log = true;
    } else if (Value(arg, "--connect-delay-ms=", value)) {
      options.connect_delay_ms = std::atol(std::string(value).c_str());
    } else if (Value(arg, "--die-after=", value)) {
      options.die_after = std::atol(std::string(value).c_str());
    } else if (Value(arg, "--end-after=", value)) {
      options.end_after = std::atol(std::string(value).c_str());
    } else if (Value(arg, "--ping-state=", value)) {
      options.ping_state = std::atol(std::string(value).c_str());
    } else if (Value(arg, "--life-ms=", value)) {
      options.life_ms = std::atol(std::string(value).c_str());
    } else if (Value(arg, "-id=0x", value)) {
      options.id = std::strtoul(std::string(value).c_str(), nullptr, 16);
    }
  }
  if (options.log.empty()) {
    if (const char* log = std::getenv("FAKE_TEST_LOG"))
      options.log = log;
  }
  Log(options, "argv " + joined);
  if (term_log && !options.log.empty()) {
    g_term_log = ::open(options.log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ::signal(SIGTERM, OnTerm);
  }
  std::thread([life = options.life_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(life));
    std::_Exit(9);
  }).detach();

  if (options.mode == "never") {
    for (;;)
      ::pause();
  }
  if (options.connect_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options.connect_delay_ms));
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<platform::pipe::ClientPipe> pipe;
  for (;;) {
    pipe = platform::pipe::ClientPipe::Open("KWORunwarden", true, true, error);
    if (pipe)
      break;
    if (error == ERROR_PIPE_BUSY) {
      platform::pipe::WaitForInstance("KWORunwarden", 100);
    } else if (error == ERROR_FILE_NOT_FOUND && options.retry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      return 2;
    }
  }
  Log(options, "connected");
  pipe->SetReadMode(platform::pipe::ReadMode::Message);

  DWORD state = 0;
  long answers = 0;
  for (;;) {
    BYTE record[512];
    DWORD done = 0;
    if (pipe->ReadFor(record, sizeof record, done, INFINITE) != ERROR_SUCCESS || done != 20)
      return 0;  // the service has gone
    DWORD command = Word(record + 12);
    Log(options, "cmd " + std::to_string(command) + " uid " + std::to_string(Word(record + 8)) +
                     " state " + std::to_string(Word(record + 16)) + " reserved " +
                     std::to_string(Word(record + 4)));
    if (options.mode == "silent")
      continue;
    if (options.end_after >= 0 && answers >= options.end_after) {
      PutWord(record + 16, 5);
      pipe->WriteFor(record, 20, done, 5000);
      return 0;
    }
    switch (command) {
      case 0:  // PROGIDREQUEST
        PutWord(record + 8, options.mode == "wrong-id" ? 0x7700 : static_cast<DWORD>(options.id));
        state = 1;
        break;
      case 1:  // PAUSE
        state = 2;
        break;
      case 2:  // RESUME
        state = 1;
        break;
      case 3:  // STOP
        state = 4;
        break;
      default:
        break;
    }
    const bool ping = command == 4;
    PutWord(record + 16,
            ping && options.ping_state >= 0 ? static_cast<DWORD>(options.ping_state) : state);
    if (pipe->WriteFor(record, 20, done, 5000) != ERROR_SUCCESS)
      return 0;
    ++answers;
    if (state == 4) {
      if (options.linger) {
        Log(options, "lingering");
        for (;;)
          ::pause();
      }
      return 0;
    }
    if (options.die_after >= 0 && answers >= options.die_after)
      std::_Exit(3);
  }
}
