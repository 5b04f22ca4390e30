// Builds the dialog scripts; every text that reaches AppleScript goes through escAS.
#include "launcher/desktop/applescript.hpp"

#include <filesystem>

#include "common/text.hpp"

namespace corvia::launcher::desktop {

std::string escAS(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string chooseFolderScript(std::string_view defaultLocation) {
  return "tell application \"System Events\" to activate\n"
         "set chosen to choose folder with prompt \"" + escAS(kChooserPrompt) +
         "\" default location (POSIX file \"" + escAS(defaultLocation) +
         "\")\n"
         "POSIX path of chosen";
}

std::string alertScript(std::string_view title, std::string_view message) {
  return "tell application \"System Events\" to activate\n"
         "display dialog \"" + escAS(message) + "\" with title \"" + escAS(title) +
         "\" buttons {\"OK\"} default button \"OK\" with icon caution";
}

std::string chosenFolder(std::string_view output) {
  const std::string trimmed = trimSpace(output);
  if (trimmed.empty()) return {};
  std::string cleaned = std::filesystem::path(trimmed).lexically_normal().string();
  // Normalizing keeps a trailing slash, so "/Users/x/" loses it here; the size test leaves the
  // root "/" whole.
  if (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.pop_back();
  return cleaned;
}

}  // namespace corvia::launcher::desktop
