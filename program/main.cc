// Entry point of the vault. The program starts the app (container folders, settings, the
// password's state, the launch steps, the scene) on the main loop and serves it to a browser on
// this machine: it prints the address to open (127.0.0.1 with a token for this run) and keeps
// serving until it is interrupted (Ctrl-C) or terminated.
//
// The command line is in arguments.h. Everything the program writes is for this user alone: files
// 0600, folders 0700, inside a data folder that is 0700.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "app/app_measurement.h"
#include "app/file_persistence.h"
#include "app/marrowvellum_app.h"
#include "app/user_settings.h"
#include "measurement/zir/conversion_registration.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/container.h"
#include "platform/foundation/log.h"
#include "platform/foundation/process_allocator.h"
#include "platform/foundation/user_defaults.h"
#include "platform/storage/file_system.h"
#include "platform/ui/scene.h"
#include "program/arguments.h"
#include "web/server.h"
#include "web/vault.h"

namespace {

// How long a normal stop waits for the imports the vault accepted (an upload it answered) to
// copy their files into the vault; the README states it.
constexpr std::chrono::seconds kFinishImportsBound{60};

// Files not imported as a list for stderr: each name quoted and escaped (quotes and backslashes
// too), and what happened to it: why its copy failed, else `notCopied`. What the line then carries
// goes to the terminal as platform::terminalText() shows it, as every line does.
std::string describeNotImported(const std::vector<FilePersistence::NotImported>& files,
                                const std::string& notCopied) {
  std::string out;
  for (const FilePersistence::NotImported& file : files) {
    absl::StrAppend(&out, out.empty() ? "" : ", ",
                    absl::StrCat("\"", absl::CHexEscape(file.name), "\" (",
                                 file.reason.empty() ? notCopied : file.reason, ")"));
  }
  return out;
}

// The failed imports not held by name, counted (each was printed when it failed).
std::string moreNotImported(size_t more) {
  if (more == 0) return "";
  return absl::StrCat(" and ", more,
                      " more (not kept by name: each was named or counted on the standard output "
                      "when it was not imported)");
}

const char* describe(StoredPassword password) {
  switch (password) {
    case StoredPassword::kNone:
      return "Marrow Vellum: no password is set yet.";
    case StoredPassword::kSet:
      return "Marrow Vellum: a password is set; the vault starts locked.";
    case StoredPassword::kUnreadable:
      return "Marrow Vellum: the password store cannot be read; the vault stays locked.";
  }
  return "";
}

// The vault while it runs: the app, its scene and the server, made and dropped on the main queue.
struct Running {
  std::shared_ptr<UserSettings> settings;
  std::shared_ptr<MarrowvellumApp> app;
  std::shared_ptr<platform::ui::Scene> scene;
  std::unique_ptr<web::WebServer> server;
};

bool start(Running& running, const Arguments& args) {
  running.settings = UserSettings::shared();
  running.app = MarrowvellumApp::make();
  running.scene = running.app->launch();
  std::puts(describe(running.app->password.get()));

  auto server =
      web::WebServer::start(running.scene, web::vaultServerOptions(running.app, args.port));
  if (!server.ok()) {
    platform::log(
        platform::LogLevel::kError,
        absl::StrCat("The browser front end could not start: ", server.status().message()));
    return false;
  }
  running.server = std::move(*server);
  std::printf(
      "Marrow Vellum is running. Open this address in a browser on this computer:\n\n  %s\n\n"
      "The address holds this run's key; do not share it. Press Ctrl-C to stop.\n",
      running.server->address().c_str());
  std::fflush(stdout);
  return true;
}

void stop(Running& running) {
  // The server stops first (no new upload), but what it staged stays until the imports it handed
  // over have copied it: an upload it answered is not lost to the stop. The staged uploads go
  // with the server, once the imports have ended.
  if (running.server) running.server->stopServing();
  const std::vector<std::string> importing = FilePersistence::shared()->unfinishedImports();
  if (!importing.empty()) {
    std::fprintf(stderr,
                 "Marrow Vellum: finishing the import of %zu file(s) (at most %lld s). Press "
                 "Ctrl-C again to stop at once without them.\n",
                 importing.size(), static_cast<long long>(kFinishImportsBound.count()));
    std::fflush(stderr);
  }
  const std::vector<FilePersistence::NotImported> waited = FilePersistence::shared()->finishImports(
      std::chrono::duration_cast<std::chrono::milliseconds>(kFinishImportsBound));
  // The failures of imports that ended before the stop and that the person has not read (their
  // report may not even have reached the screen), then those of the imports the stop waited for.
  FilePersistence::UnreadFailures unread = FilePersistence::shared()->unreadFailures();
  std::vector<FilePersistence::NotImported> left = std::move(unread.files);
  left.insert(left.end(), waited.begin(), waited.end());
  if (!left.empty() || unread.more > 0) {
    platform::log(
        platform::LogLevel::kError,
        absl::StrCat("These files were not imported and are not in the vault: ",
                     describeNotImported(left, absl::StrCat("not copied within ",
                                                            kFinishImportsBound.count(), " s")),
                     moreNotImported(unread.more), ". Upload them again."));
  }
  running.server.reset();
  if (running.settings) running.settings->userDefaults()->synchronize();
  running.scene.reset();
  running.app.reset();
}

int status() {
  // Only looks: a data folder that is not there yet holds no password, and is not made.
  const std::filesystem::path root = platform::Container::root();
  std::error_code error;
  if (!root.empty() && !std::filesystem::exists(std::filesystem::symlink_status(root, error))) {
    std::puts(describe(StoredPassword::kNone));
    return 0;
  }
  if (absl::Status s = platform::Container::createFolders(); !s.ok()) {
    platform::log(platform::LogLevel::kError,
                  absl::StrCat("The app's container could not be created: ", s.message()));
    return 1;
  }
  std::puts(describe(PasswordKeychain::shared()->storedPassword()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever writes a file from here on (the store, the settings, the keychain, thumbnails,
  // imports) makes it for this user alone.
  ::umask(077);
  // The measurement worker's event programs make and drop megabytes an event: what the allocator
  // is given back is kept for them (bench/rules_honest_bench runs its rows so too).
  platform::keepFreedMemoryForReuse();
  absl::StatusOr<Arguments> args =
      parseArguments(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                     std::getenv("MARROW_VELLUM_PORT"), std::getenv("MARROW_VELLUM_SAVE_WAIT"));
  if (!args.ok()) {
    std::fprintf(stderr, "%s\n%s\n",
                 platform::terminalText(std::string(args.status().message())).c_str(), kUsage);
    return 2;
  }
  if (args->help) {
    std::puts(kUsage);
    return 0;
  }
  // A data folder named relative to where the program starts ($MARROW_VELLUM_HOME or
  // $XDG_DATA_HOME) is made absolute once, here: every path made from it (the storage folder,
  // uploads handed to the app as file URLs) is then whole.
  if (const std::filesystem::path root = platform::Container::root();
      !root.empty() && root.is_relative()) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(root, error);
    if (error) {
      std::fprintf(stderr,
                   "The data folder is a relative path (%s) and the current folder cannot be read "
                   "to make it whole: give MARROW_VELLUM_HOME as an absolute path.\n",
                   platform::terminalText(root.string()).c_str());
      return 1;
    }
    platform::Container::setRoot(absolute);
  }
  if (args->status) return status();

  // Interrupts are taken by one waiting task, never by a handler: every thread made from here on
  // inherits the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (absl::Status s = platform::Container::createFolders(); !s.ok()) {
    platform::log(platform::LogLevel::kError,
                  absl::StrCat("The app's container could not be created: ", s.message()));
    return 1;
  }
  // One instance per data folder: a second would share the first's settings and uploads.
  if (absl::Status s = platform::Container::claim(); !s.ok()) {
    platform::log(platform::LogLevel::kError, std::string(s.message()));
    return 1;
  }
  // The storage folder is reached without following links: one at "Library", "Storage" or
  // "Outputs" would make its target the vault's (emptied, made private), so the vault refuses it.
  if (absl::Status s = platform::storage::FileSystem::shared()->createDirectoriesIfNeeded();
      !s.ok()) {
    platform::log(platform::LogLevel::kError,
                  absl::StrCat("The vault's storage folder cannot be used: ", s.message()));
    return 1;
  }
  auto runtime = std::make_shared<platform::dispatch::ThreadedRuntime>();
  platform::dispatch::Runtime::setCurrent(runtime);
  AppMeasurement::install();
  // The on-device conversion library registers beside the measurement library, before the app
  // configures the host; the controller finds its service and membership clients there.
  ZIRRegisterOnDeviceConversion();

  int exitCode = 0;
  Running running;
  runtime->mainQueue()->async([&] {
    if (!start(running, *args)) {
      exitCode = 1;
      runtime->stopMainLoop();
    }
  });
  // The first signal stops the vault; a second one, while the events logged last are being saved,
  // ends the process at once (what was not saved yet is lost, and the program says so).
  auto finished = std::make_shared<std::atomic<bool>>(false);
  platform::dispatch::globalQueue()->async([runtime, finished, stopSignals] {
    const timespec tick{0, 250 * 1000 * 1000};
    bool stopping = false;
    while (!finished->load()) {
      if (sigtimedwait(&stopSignals, nullptr, &tick) <= 0) continue;
      if (!stopping) {
        stopping = true;
        runtime->stopMainLoop();
        continue;
      }
      static const char kAbandoned[] =
          "Marrow Vellum: stopped at once. Analytics events logged in the last moments that were "
          "not saved yet are lost.\n";
      const std::vector<FilePersistence::NotImported> notImported =
          FilePersistence::shared()->notImported();
      const size_t more = FilePersistence::shared()->unreadFailures().more;
      const std::string lost =
          notImported.empty() && more == 0
              ? std::string()
              : absl::StrCat(platform::terminalText(absl::StrCat(
                                 "Marrow Vellum: these files were not imported and are not in the "
                                 "vault: ",
                                 describeNotImported(notImported, "not copied: stopped at once"),
                                 moreNotImported(more), ". Upload them again.")),
                             "\n");
      // Straight to the descriptor: another thread may hold stdio's lock.
      (void)!::write(STDERR_FILENO, lost.data(), lost.size());
      (void)!::write(STDERR_FILENO, kAbandoned, sizeof kAbandoned - 1);
      std::_Exit(1);
    }
  });
  runtime->runMainLoop();
  stop(running);
  // Nothing new is logged now that the app is gone: what was logged is written before the exit.
  if (exitCode == 0) {
    std::fprintf(stderr,
                 "Marrow Vellum: saving the analytics events logged in the last moments (at most "
                 "%lld s). Press Ctrl-C again to stop at once without them.\n",
                 static_cast<long long>(args->saveWait.count()));
    std::fflush(stderr);
  }
  const AppMeasurement::Finish finish = AppMeasurement::finishQueuedWork(args->saveWait);
  finished->store(true);
  if (!finish.allSaved()) {
    platform::log(platform::LogLevel::kError, finish.describe(args->saveWait));
  }
  if (exitCode == 0) std::puts("Marrow Vellum stopped.");
  return exitCode;
}
