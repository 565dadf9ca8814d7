#include "core/log.hpp"

#include <cstdio>
#include <mutex>

namespace qorin::log {

// Minimal writer; the full filter and colour handling lives with the daemon frame.
namespace {
std::mutex g_mutex;
}

void init_from_env() {}

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  static constexpr const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line;
  line.append(names[static_cast<int>(level)]).append(" ");
  line.append(target).append(": ").append(message);
  for (const auto& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
  line.push_back('\n');
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void flush() {
  std::lock_guard lock(g_mutex);
  std::fflush(stdout);
}

}  // namespace qorin::log
