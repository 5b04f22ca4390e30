// The agent's stderr lines and the launcher's launcher.log.
#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/files.hpp"
#include "common/log_limiter.hpp"

namespace corvia {
namespace {

// Writes agent messages to stderr as stamped single lines and launcher messages to a plain file.
// agentLog escapes and cuts tag and message with peerText, then asks the process's one limiter,
// under its mutex, whether the line may go out. Summaries of suppressed lines and the line itself
// are stamped and written once the lock is released. logLine takes none of these steps and hands
// its text to appendFile as it is, plus a line end.
constexpr std::size_t kTagBytes = 64;

// Length of the valid UTF-8 sequence at the front of `text`, or 0.
std::size_t utf8SequenceLength(std::string_view text) {
  // The text must not be empty, since its first byte is read unchecked; peerText calls this only
  // while bytes remain.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range (RFC 3629)
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || text.size() < length) return 0;
  // Only the second byte has a narrowed range: the overlong E0 80 80 fails there because 80 is
  // below A0.
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
  }
  // C1 controls (U+0080..U+009F) steer terminals as C0 ones do.
  if (lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) return 0;
  return length;
}

std::string escapedByte(unsigned char byte) {
  switch (byte) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      // Room for four characters and the terminating NUL, as in \x07.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      return escaped;
    }
  }
}

struct LimitedLog {
  std::mutex mutex;
  LogLimiter limiter;
};

// Never destroyed: tasks may still log while the process exits.
LimitedLog& limitedLog() {
  static auto* log = new LimitedLog;
  return *log;
}

void writeStderr(const std::string& line) {
  // One write keeps lines of concurrent tasks from interleaving.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string peerText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t taken = 1;
    std::string_view piece = text.substr(at, 1);
    std::string escaped;
    if (byte >= 0x80) {
      taken = utf8SequenceLength(text.substr(at));
      if (taken > 0) piece = text.substr(at, taken);
    }
    // A length of 0 marks an invalid lead. Just that byte is escaped and the scan resumes at the
    // next one, so the C1 control C2 85 comes out as \xc2\x85.
    if (taken == 0 || byte < 0x20 || byte == 0x7F) {
      taken = 1;
      escaped = escapedByte(byte);
      piece = escaped;
    }
    // The limit counts bytes after escaping, and a piece goes in whole or not at all, so no
    // character or escape is split. With maxBytes 5, three newlines give two escapes (4 bytes) and
    // then the ellipsis, which comes on top of the limit.
    if (out.size() + piece.size() > maxBytes) return out + "\u2026";
    out += piece;
    at += taken;
  }
  return out;
}

std::string formatAgentLine(std::chrono::system_clock::time_point when, std::string_view tag,
                            std::string_view message) {
  // Rounding down, not towards zero, keeps the microseconds between 0 and 999999 even for times
  // before the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
  const std::time_t clock = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  ::localtime_r(&clock, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(micros));
  std::string line = stamp;
  line.append(" [").append(tag).append("] ").append(message);
  return line;
}

void agentLog(std::string_view tag, std::string_view message) {
  // Escaping comes before the limiter because the limiter keeps parts of both strings for its
  // summaries, which are written without another pass through peerText.
  const std::string safeTag = peerText(tag, kTagBytes);
  const std::string safeMessage = peerText(message, kLogMessageBytes);
  LogLimiter::Verdict verdict;
  {
    auto& log = limitedLog();
    const std::scoped_lock lock(log.mutex);
    // Budgets run on the steady clock, so setting the system time neither refills nor starves
    // them; the stamp below uses the system clock.
    verdict = log.limiter.admit(safeTag, safeMessage, std::chrono::steady_clock::now());
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& summary : verdict.summaries) writeStderr(formatAgentLine(now, summary.tag, summary.text) + "\n");
  if (verdict.write) writeStderr(formatAgentLine(now, safeTag, safeMessage) + "\n");
}

void logLine(const std::filesystem::path& appDir, std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)appendFile(appDir / "launcher.log", line, 0644);
}

}  // namespace corvia
