#pragma once
// The desktop program's hooks: the setup hook that builds AppState and starts
// the background work, the window rules and the tray's handlers.
#include <memory>

#include "lib/app_state.h"
#include "shell/shell.h"

namespace nimbrel {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kWindowTitle = "Nimbrel · Preproducción";

// The state the setup hook registered; null before it ran.
std::shared_ptr<AppState> registered_state();

Status setup_app(shell::App& app);

void show_main_window(shell::App& app);
// Sets the stored customer logo as the main window's icon, else the built-in one.
void apply_window_icon(shell::App& app);
// Hides the main window instead of closing it, or minimises it while no tray
// icon is shown; true refuses the close.
bool on_close_requested(shell::App& app, const std::string& label);
// Puts a window hidden behind the tray back in the task bar once no tray shows.
void on_tray_gone(shell::App& app);
void on_tray_menu(shell::App& app, const std::shared_ptr<AppState>& state, const std::string& entry);

// Ends the program once no git job runs: the git lock is taken on a blocking
// worker and kept, so no later job starts either.
void quit_when_git_idle(const std::shared_ptr<AppState>& state);

// The command handler: the command layer, and in test builds the automation helpers.
bool handle_command(const std::string& name, const std::string& args_json, CommandReply reply);

}  // namespace nimbrel
