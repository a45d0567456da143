// Messages per second from a pool thread to the page: through a page channel (the host's queue,
// drained on the main loop, many messages per script), next to the same page receiving the same
// messages in fixed batches, one evaluate call per batch, with no host queue. Needs a display:
//   xvfb-run -a dbus-run-session -- build/bench/bench_page_channels
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.hpp"
#include "zephalt/desktop/env_scrub.hpp"
#include "zephalt/desktop/page_channels.hpp"

namespace zephalt::desktop {
[[nodiscard]] const AssetTable& bench_page_assets();
}

namespace {

using namespace zephalt::desktop;
using Clock = std::chrono::steady_clock;

struct Scenario {
  const char* name;
  bool bytes;
  std::size_t size;
  int count;
  int batch;  // messages per evaluate call in the baseline
};

struct Bench {
  std::mutex mutex;
  std::condition_variable changed;
  ChannelHandle channel;
  int done = 0;
  std::function<void(std::string)> evaluate;

  void wait_done(int target) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done >= target; });
  }
};

std::string payload_for(const Scenario& s, int n) {
  if (s.bytes) return std::string(s.size, static_cast<char>('a' + n % 26));
  std::string text = "{\"seq\":" + std::to_string(n) + ",\"kind\":\"delta\",\"text\":\"";
  text.append(s.size > text.size() + 2 ? s.size - text.size() - 2 : 0, 'x');
  return text + "\"}";
}

double run_channel(Bench& bench, const Scenario& s, int& target) {
  bench.evaluate("benchStart(" + std::to_string(s.count) + ")");
  const auto start = Clock::now();
  std::jthread sender([&] {
    for (int n = 0; n < s.count; ++n) {
      const std::string p = payload_for(s, n);
      if (!(s.bytes ? bench.channel->send_bytes(p) : bench.channel->send_text(p))) std::abort();
    }
  });
  bench.wait_done(++target);
  return s.count / std::chrono::duration<double>(Clock::now() - start).count();
}

double run_direct(Bench& bench, const Scenario& s, int& target) {
  bench.evaluate("benchStart(" + std::to_string(s.count) + ")");
  const auto start = Clock::now();
  std::jthread sender([&] {
    for (int first = 0; first < s.count; first += s.batch) {
      std::vector<PageMessage> batch;
      for (int n = first; n < std::min(s.count, first + s.batch); ++n)
        batch.push_back({"t", 1, s.bytes, payload_for(s, n)});
      std::string script = delivery_script("t", batch);
      script = "benchDeliver(" + script.substr(script.find("(\"t\",") + 5);
      bench.evaluate(std::move(script));
    }
  });
  bench.wait_done(++target);
  return s.count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::vector<std::string> removed = scrub_environment();
  static Bench bench;
  HostExtras extras;
  extras.granted = {"bench_ready", "bench_done"};
  extras.on_view_ready = [](std::function<void(std::string)> evaluate) { bench.evaluate = std::move(evaluate); };
  extras.commands = [](std::string_view name, const CommandCall& call) -> std::optional<CommandResult> {
    if (name == "bench_done") {
      {
        std::lock_guard lock(bench.mutex);
        ++bench.done;
      }
      bench.changed.notify_all();
      return nlohmann::ordered_json(nullptr);
    }
    if (name != "bench_ready") return std::nullopt;
    auto channel = command_arg_value<ChannelHandle>(call, name, "channel");
    if (!channel) return std::unexpected(channel.error());
    bench.channel = *channel;
    const auto& args = std::get<nlohmann::json>(call.payload);
    const auto decoder = args.find("decoder");
    std::printf("the page decodes base64 with %s decoder\n",
                decoder != args.end() && decoder->is_string() ? decoder->get<std::string>().c_str() : "an unknown");
    std::thread([] {
      const Scenario scenarios[] = {{"small messages (100 B)", false, 100, 100'000, 256},
                                    {"terminal chunks (64 KiB)", true, 65'536, 800, 16}};
      // The channel and the baseline take turns, five runs each, and the fastest of each counts: one
      // run of each, one after the other, gave whatever the machine did meanwhile (64 KiB chunks 0.86
      // to 1.57 in three runs of the same build).
      constexpr int kRounds = 5;
      int target = 0;
      for (const Scenario& s : scenarios) {
        double direct = 0;
        double channel = 0;
        for (int round = 0; round < kRounds; ++round) {
          direct = std::max(direct, run_direct(bench, s, target));
          channel = std::max(channel, run_channel(bench, s, target));
        }
        std::printf(
            "%-26s channel %10.0f msg/s   one evaluate per %3d-message batch %10.0f msg/s   ratio %.2f%s   (best of "
            "%d runs each)\n",
            s.name, channel, s.batch, direct, channel / direct, s.bytes ? " (aim: at least 0.90)" : "", kRounds);
      }
      std::fflush(stdout);
      std::_Exit(0);
    }).detach();
    return nlohmann::ordered_json(nullptr);
  };
  return run_host(bench_page_assets(), std::move(removed), std::move(extras));
}
