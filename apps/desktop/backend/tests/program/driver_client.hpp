// The other end of the driven program's control socket (driven_main.cpp), and the private desktop folders a
// started program gets; for the whole-program tests and the window benchmark.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vc_program {

using Env = std::vector<std::pair<std::string, std::string>>;

// Creates HOME with its XDG folders under `home` (the runtime folder 0700) and returns the variables that point
// a started program there, with its control socket at `socket` and the cloud at `cloud_url`. The update feed
// is on the internet: its check goes to a closed port on 127.0.0.1 and fails at once.
Env program_env(const std::filesystem::path& home, const std::string& socket, const std::string& cloud_url);

// One request to the driver, answered within `limit`; {"ok":false,"error":...} when it is not.
nlohmann::json driver_request(const std::string& socket, const nlohmann::json& what, std::chrono::seconds limit);

}  // namespace vc_program
