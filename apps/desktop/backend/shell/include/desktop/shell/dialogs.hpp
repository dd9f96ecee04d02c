// The file dialogs the page asks for: choose a folder, a file to read or a file to write. Both run asynchronously (the
// main loop goes on) and report the chosen path, or nothing when the user cancels.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop::shell {

class Window;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dot: "zip"
};

struct DialogOptions {
    std::string title;
    std::filesystem::path default_path;  // folder to start in, or a suggested file for save
    std::vector<FileFilter> filters;
};

using PathChosen = std::function<void(std::optional<std::filesystem::path>)>;

// `parent` may be null. `chosen` runs once, on the main thread.
void choose_folder(Window* parent, DialogOptions options, PathChosen chosen);
void choose_open_file(Window* parent, DialogOptions options, PathChosen chosen);
void choose_save_file(Window* parent, DialogOptions options, PathChosen chosen);

// Shows why the program could not start, on the main thread, until the user closes it, two minutes pass or
// `cancel_fd` (when not -1) becomes readable; nothing when there is no display.
void show_start_failure(const std::string& title, const std::string& text, int cancel_fd);

}  // namespace desktop::shell
