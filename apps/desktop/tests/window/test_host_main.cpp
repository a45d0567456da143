// The host with the probe page (or, with --app-page, the application's page) and two test
// commands, for the real-window tests. It prints what it
// is told on standard output, one line each: "REPORT <json>" and "STEP <name>". With
// --pick-folder=<path> the folder picker answers that path at once instead of showing a dialog.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host.hpp"
#include "scripted_approvals.hpp"
#include "test_page_assets.hpp"
#include "zephalt/desktop/env_scrub.hpp"
#include "zephalt/desktop/setup.hpp"
#include "zephalt/providers/registry.hpp"

namespace {

using namespace zephalt::desktop;

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The folder picker of a test: always the same folder, no dialog.
class FixedFolderPicker final : public FolderPicker {
 public:
  explicit FixedFolderPicker(std::string path) : path_(std::move(path)) {}
  zephalt::core::Result<std::optional<ChosenLocation>> choose_folder(const FolderPickerOptions& /*options*/) override {
    return ChosenLocation{ChosenLocation::Form::Path, path_};
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  // --scripted-approvals-in=<path>: Claude Code sessions in that folder are the scripted agent of
  // scripted_approvals.hpp, and the agent programs' checks get two minutes (their first start on a
  // loaded machine).
  std::string scripted_approvals_folder;
  bool automation = false;
  bool stay_hidden = false;  // "window_ready" answers without showing the window
  bool app_page = false;     // serve the application's own page instead of the probe page
  bool no_fallback = false;  // never show the window unasked
  std::optional<std::string> pick_folder;
  unsigned fallback_seconds = kWindowFallbackSeconds;  // --fallback-seconds=N
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kFallbackSeconds = "--fallback-seconds=";
    if (std::string_view(argv[i]).starts_with(kFallbackSeconds)) {
      fallback_seconds = static_cast<unsigned>(std::strtoul(argv[i] + kFallbackSeconds.size(), nullptr, 10));
    }
    constexpr std::string_view kPickFolder = "--pick-folder=";
    if (std::string_view(argv[i]).starts_with(kPickFolder)) pick_folder = std::string(argv[i] + kPickFolder.size());
    automation = automation || std::string_view(argv[i]) == "--automation";
    app_page = app_page || std::string_view(argv[i]) == "--app-page";
    stay_hidden = stay_hidden || std::string_view(argv[i]) == "--stay-hidden";
    no_fallback = no_fallback || std::string_view(argv[i]) == "--no-fallback";
    constexpr std::string_view kScriptedApprovals = "--scripted-approvals-in=";
    if (std::string_view(argv[i]).starts_with(kScriptedApprovals)) {
      scripted_approvals_folder = std::string(argv[i] + kScriptedApprovals.size());
    }
  }
  std::vector<std::string> removed = scrub_environment({.keep_inspector_server = automation});

  std::vector<std::jthread> senders;
  HostExtras extras;
  extras.automation = automation;
  extras.window_fallback = !no_fallback;
  extras.window_fallback_seconds = fallback_seconds;
  if (pick_folder) extras.picker = std::make_shared<FixedFolderPicker>(*pick_folder);
  extras.granted = {"test_report", "test_channel"};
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
  if (!scripted_approvals_folder.empty()) {
    extras.adjust_setup = [folder = scripted_approvals_folder](SetupOptions& options) {
      options.provider_registry = [folder] {
        zephalt::providers::EnvSnapshot env = zephalt::providers::EnvSnapshot::capture();
        env.check_timeout = std::chrono::minutes(2);
        auto adapters = zephalt::testing::adapters_with_scripted_approvals(env, folder);
        return std::make_shared<zephalt::providers::ProviderRegistry>(std::move(env), std::move(adapters));
      };
    };
  }
  const int status = run_host(app_page ? embedded_assets() : test_page_assets(), std::move(removed), std::move(extras));
  for (auto& sender : senders) sender.join();
  std::fflush(nullptr);
  std::_Exit(status);
}
