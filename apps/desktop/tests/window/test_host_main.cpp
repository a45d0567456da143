// The host with the probe page (or, with --app-page, the application's page) and two test
// commands, for the real-window tests. It prints what it
// is told on standard output, one line each: "REPORT <json>" and "STEP <name>".
//
// --pick-folder=<path> (repeatable): the folder picker answers these folders in turn, the last one
// again once they are used up. --scripted-approvals-in=<path>: Claude Code sessions in that folder
// are the scripted agent of scripted_approvals.hpp, and the agent programs' checks get two minutes
// (their first start on a loaded machine).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host.hpp"
#include "scripted_approvals.hpp"
#include "test_page_assets.hpp"
#include "zephalt/desktop/env_scrub.hpp"
#include "zephalt/providers/registry.hpp"

namespace {

using namespace zephalt::desktop;

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class ScriptedFolderPicker final : public FolderPicker {
 public:
  explicit ScriptedFolderPicker(std::deque<std::string> folders) : folders_(std::move(folders)) {}

  zephalt::core::Result<std::optional<ChosenLocation>> choose_folder(const FolderPickerOptions& /*options*/) override {
    std::lock_guard lock(mutex_);
    ChosenLocation chosen{ChosenLocation::Form::Path, folders_.front()};
    if (folders_.size() > 1) folders_.pop_front();
    return chosen;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> folders_;
};

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  bool stay_hidden = false;  // "window_ready" answers without showing the window
  bool app_page = false;     // serve the application's own page instead of the probe page
  bool no_fallback = false;  // never show the window unasked
  std::deque<std::string> picked_folders;
  std::string scripted_approvals_folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--pick-folder=")) picked_folders.emplace_back(arg.substr(arg.find('=') + 1));
    if (arg.starts_with("--scripted-approvals-in=")) scripted_approvals_folder = arg.substr(arg.find('=') + 1);
    automation = automation || std::string_view(argv[i]) == "--automation";
    app_page = app_page || std::string_view(argv[i]) == "--app-page";
    stay_hidden = stay_hidden || std::string_view(argv[i]) == "--stay-hidden";
    no_fallback = no_fallback || std::string_view(argv[i]) == "--no-fallback";
  }
  std::vector<std::string> removed = scrub_environment({.keep_inspector_server = automation});

  std::vector<std::jthread> senders;
  HostExtras extras;
  extras.automation = automation;
  extras.window_fallback = !no_fallback;
  extras.granted = {"test_report", "test_channel"};
  if (!picked_folders.empty()) extras.folder_picker = std::make_shared<ScriptedFolderPicker>(std::move(picked_folders));
  if (!scripted_approvals_folder.empty()) {
    extras.provider_registry = [folder = scripted_approvals_folder] {
      zephalt::providers::EnvSnapshot env = zephalt::providers::EnvSnapshot::capture();
      env.check_timeout = std::chrono::minutes(2);
      auto adapters = zephalt::testing::adapters_with_scripted_approvals(env, folder);
      return std::make_shared<zephalt::providers::ProviderRegistry>(std::move(env), std::move(adapters));
    };
  }
  extras.on_step = [](std::string_view step) { print_line("STEP " + std::string(step)); };
  extras.commands = [&senders, stay_hidden](std::string_view name,
                                            const CommandCall& call) -> std::optional<CommandResult> {
    if (name == "window_ready" && stay_hidden) return nlohmann::ordered_json(nullptr);
    if (name == "test_report") {
      print_line("REPORT " + std::get<nlohmann::json>(call.payload).dump());
      return nlohmann::ordered_json(nullptr);
    }
    if (name == "test_channel") {
      auto channel = command_arg_value<ChannelHandle>(call, name, "channel");
      auto count = command_arg_value<std::uint32_t>(call, name, "count");
      if (!channel) return std::unexpected(channel.error());
      if (!count) return std::unexpected(count.error());
      // Sent from another thread, as the core's senders do.
      senders.emplace_back([channel = *channel, count = *count] {
        for (std::uint32_t n = 0; n < count; ++n) {
          if (!channel->send_text(nlohmann::json{{"n", n}}.dump())) return;
        }
      });
      return nlohmann::ordered_json(nullptr);
    }
    return std::nullopt;
  };
  const int status =
      run_host(app_page ? embedded_assets() : test_page_assets(), std::move(removed), std::move(extras));
  for (auto& sender : senders) sender.join();
  std::fflush(nullptr);
  std::_Exit(status);
}
