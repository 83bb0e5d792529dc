// The loopback collector program: see collector.h and README.md.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "testing/loopback_server.h"
#include "tools/collector/collector.h"

namespace {

constexpr char kConfigPrefix[] = "/config/app/";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const auto& a : arguments) {
    if (a == "--help" || a == "-h") {
      std::cout << collector::usage();
      return 0;
    }
  }
  absl::StatusOr<collector::Options> options = collector::parseArguments(arguments);
  if (!options.ok()) {
    std::cerr << "collector: " << options.status().message() << "\n";
    return 2;
  }

  // Stop on Ctrl-C or a kill, and nowhere else (the server's idle stop is pushed out of reach).
  // SIGUSR1 asks to hold the answer to the next upload.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  testing_support::LoopbackServer::Options serverOptions;
  serverOptions.port = options->port;
  serverOptions.idle_timeout = std::chrono::hours(24 * 365);
  auto server = testing_support::LoopbackServer::start(serverOptions);
  if (!server.ok()) {
    std::cerr << "collector: cannot listen on 127.0.0.1:" << options->port << ": "
              << server.status().message() << "\n";
    return 1;
  }

  absl::Mutex outputMu;
  int64_t uploads = 0;
  const int uploadStatus = options->uploadStatus;
  std::atomic<bool> holdNext{false};
  (*server)->setHandler("/a", [&](const testing_support::RecordedRequest& request) {
    absl::MutexLock lock(&outputMu);
    if (request.method != "POST") return testing_support::Reply(405);
    ++uploads;
    absl::StatusOr<std::vector<std::string>> lines =
        collector::batchToJsonLines(request.body, uploads);
    if (!lines.ok()) {
      std::cerr << "collector: upload " << uploads << " (" << request.body.size()
                << " bytes) is not a batch: " << lines.status().message() << "\n";
      return testing_support::Reply(400);
    }
    for (const auto& line : *lines) std::cout << line << "\n";
    std::cout.flush();
    if (holdNext.exchange(false)) {
      // The sender waits for an answer that comes only when the collector stops (or its own
      // time-out ends the request): an upload cut off in flight, for a test to kill the sender.
      std::cerr << "collector: upload " << uploads << ", " << request.body.size()
                << " bytes, answer held" << std::endl;
      return testing_support::Reply(uploadStatus).after(std::chrono::hours(24));
    }
    std::cerr << "collector: upload " << uploads << ", " << request.body.size()
              << " bytes, answered " << uploadStatus << "\n";
    return testing_support::Reply(uploadStatus);
  });
  const std::optional<std::filesystem::path> configFile = options->configFile;
  (*server)->setFallback([&, configFile](const testing_support::RecordedRequest& request) {
    absl::MutexLock lock(&outputMu);
    if (request.method == "GET" && request.path.rfind(kConfigPrefix, 0) == 0) {
      if (!configFile) {
        std::cerr << "collector: configuration fetch " << request.path << ", answered 404\n";
        return testing_support::Reply(404);
      }
      // Read afresh for every fetch, so a person can change it while the app runs.
      std::ifstream in(*configFile, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::cerr << "collector: cannot read " << configFile->string() << ", answered 500\n";
        return testing_support::Reply(500);
      }
      std::cerr << "collector: configuration fetch " << request.path << ", answered 200 with "
                << body.size() << " bytes\n";
      return testing_support::Reply(200, std::move(body));
    }
    std::cerr << "collector: " << request.method << " " << request.path << ", answered 404\n";
    return testing_support::Reply(404);
  });

  std::cerr << "collector: listening on " << (*server)->baseUrl() << "\n"
            << "collector: start the vault with: tools/run --collector " << (*server)->baseUrl()
            << "\n";
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGUSR1) break;
    holdNext.store(true);
    std::cerr << "collector: the answer to the next upload will be held" << std::endl;
  }
  (*server)->stop();
  return 0;
}
