// Login item texts (launchd plist, XDG autostart entry) and the install/refresh decisions.
#include "launcher/desktop/login_item.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "launcher/desktop/menu.hpp"

namespace corvia::launcher::desktop {
namespace {

namespace fs = std::filesystem;

// Builds the login item's text for launchd and for XDG autostart, and decides when that item is
// written, rewritten or removed. Both platforms share these decisions, because everything that
// differs between them is asked of LoginItemHost. At start, startupLoginItem turns away a
// translocated copy, hands an existing item to syncLoginItem and otherwise installs one.
// Installing and refreshing both go through setLoginItem, so its checks guard either path. No
// state is kept in memory: the item counts as enabled when its file exists.
constexpr std::string_view kTranslocationAlert =
    "Move Corvia Files into your Applications folder and open it from there.\n\n"
    "macOS is running this copy from a temporary read-only location, so it cannot set itself to start when "
    "you log in.";

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

}  // namespace

// Label and paths go through xmlEscape because a folder such as "A&B" would otherwise make the
// plist malformed XML. KeepAlive with SuccessfulExit false restarts the launcher after a failing
// exit, while an exit with status 0 leaves it stopped.
std::string loginPlistText(std::string_view label, const fs::path& exe, const fs::path& appDir) {
  const std::string out = xmlEscape((appDir / "launchd.out.log").string());
  const std::string err = xmlEscape((appDir / "launchd.err.log").string());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>" + xmlEscape(label) + "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" + xmlEscape(exe.string()) + "</string>\n"
         "\t\t<string>--login</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<dict>\n"
         "\t\t<key>SuccessfulExit</key>\n"
         "\t\t<false/>\n"
         "\t</dict>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "\t<key>EnvironmentVariables</key>\n"
         "\t<dict>\n"
         "\t\t<key>PATH</key>\n"
         "\t\t<string>/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
         "\t\t<key>CORVIA_LAUNCHED_BY</key>\n"
         "\t\t<string>launchd</string>\n"
         "\t</dict>\n"
         "\t<key>StandardOutPath</key>\n"
         "\t<string>" + out + "</string>\n"
         "\t<key>StandardErrorPath</key>\n"
         "\t<string>" + err + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string autostartExecLine(const fs::path& exe) {
  // An Exec argument is quoted with ", ` , $ and \ escaped; the value as a whole then escapes
  // backslashes and line ends once more, and % is the field-code sign.
  std::string quoted = "\"";
  // First pass, for the quoted argument: /opt/a$b becomes "/opt/a\$b".
  for (const char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" --login";
  std::string line = "Exec=";
  // Second pass, for the value as a whole: the \$ from above becomes \\$, and one backslash in the
  // path ends up as four. A folder named 100% is written as 100%% so that it isn't read as a field
  // code.
  for (const char c : quoted) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      case '%': line += "%%"; break;
      default: line += c;
    }
  }
  return line;
}

std::string autostartEntryText(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(kDisplayName) + "\n"
         "Comment=Start Corvia Files when you log in\n" +
         autostartExecLine(exe) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The error_code overload keeps exists from throwing on a file-system error; such an error counts
// as not enabled.
bool loginItemEnabled(const LoginItemHost& host) {
  const fs::path item = host.itemPath();
  std::error_code ec;
  return !item.empty() && fs::exists(item, ec);
}

Status setLoginItem(LoginItemHost& host, bool on) {
  const fs::path item = host.itemPath();
  if (!on) {
    if (::unlink(item.c_str()) != 0) return fail("remove " + item.string() + ": " + errnoText(errno));
    return {};
  }
  // These checks come before the first write, so a refusal leaves an existing item as it was.
  if (item.empty()) return fail("no home dir");
  const fs::path exe = host.executable();
  if (exe.empty()) return fail("cannot find executable path");
  // A translocated path is temporary, and an item naming it would have nothing to start at a later
  // log-in.
  if (host.translocated()) return fail("running from an App Translocation mount");
  if (auto made = makeDirs(item.parent_path(), 0755); !made) return made;
  if (auto written = writeFile(item, host.itemText(exe), 0644); !written) return written;
  // Must follow the write, since the host may point the service manager at this file. It returns
  // nothing, so success here means only that the file was written.
  host.activate(item);
  return {};
}

void syncLoginItem(LoginItemHost& host) {
  if (host.translocated() || !loginItemEnabled(host)) return;
  const fs::path exe = host.executable();
  if (exe.empty()) return;
  // An unreadable item reads as empty text, lacks the marker and is therefore rewritten.
  if (contains(readFile(host.itemPath()).value_or(""), host.pathMarker(exe))) return;
  if (auto written = setLoginItem(host, true); written) {
    logLine(host.appDir(), "login item path refreshed -> " + exe.string());
  } else {
    logLine(host.appDir(), "login item refresh failed: " + written.error().message);
  }
}

void startupLoginItem(LoginItemHost& host) {
  if (host.translocated()) {
    logLine(host.appDir(), "running translocated; autostart not installed");
    host.alert(kDisplayName, kTranslocationAlert);
    return;
  }
  // An existing item is only compared and refreshed, so an ordinary start with an unchanged path
  // writes nothing.
  if (loginItemEnabled(host)) {
    syncLoginItem(host);
    return;
  }
  if (auto installed = setLoginItem(host, true); installed) {
    logLine(host.appDir(), "login item installed");
  } else {
    logLine(host.appDir(), "could not install login item: " + installed.error().message);
  }
}

}  // namespace corvia::launcher::desktop
