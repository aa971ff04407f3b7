#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "window/main_window.h"

namespace startup {

// The updater's window for a resources folder, built as the application starts it:
// config.ini read, the worker created with it and handed to the window.
std::unique_ptr<MainWindow> CreateMainWindow(const QString& resources_path);

// What in config.ini the window must not start with; the line names the key.
std::optional<QString> ConfigurationProblem(const QString& resources_path);

}  // namespace startup
