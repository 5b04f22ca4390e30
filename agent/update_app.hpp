// The appliance's local web application as the updater sees it: stopped and started through the
// service manager (with pkill and a direct start as fall-backs), and asked whether it is healthy.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace corvia::agent {

inline constexpr std::string_view kHealthURL = "http://127.0.0.1:5000/";
inline constexpr std::chrono::seconds kHealthLimit{15};
// How long the application is given to go after it was told to stop.
inline constexpr std::chrono::seconds kFlaskSettleTime{1};

// "systemctl stop corvos-flask", else "pkill -f python.*app\.py"; then 1 s for it to go.
void stopFlask();
// "systemctl start corvos-flask", else "python3 <flaskDir>/app.py" started in flaskDir and left
// running.
void restartFlask(const std::filesystem::path& flaskDir);
// True once the URL answers 200 before the limit; each try may take 3 s, 1 s apart.
bool healthCheck(const std::string& url, std::chrono::seconds limit);

}  // namespace corvia::agent
