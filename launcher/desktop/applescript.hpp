// AppleScript texts for the folder chooser and alerts, with user text escaped into them.
#pragma once

#include <string>
#include <string_view>

namespace corvia::launcher::desktop {

inline constexpr std::string_view kChooserPrompt =
    "Choose your Corvia folder. Anything you put in it becomes reachable from your account, from any device, "
    "while this Mac is on.";

// Backslashes doubled, then double quotes preceded by a backslash.
std::string escAS(std::string_view text);
std::string chooseFolderScript(std::string_view defaultLocation);
std::string alertScript(std::string_view title, std::string_view message);
// The chooser's printed path, trimmed and cleaned; empty stays empty.
std::string chosenFolder(std::string_view output);

}  // namespace corvia::launcher::desktop
