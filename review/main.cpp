// StrativoReview: serves a local web page on which the surfaces of one
// volume are reviewed.
//
//   StrativoReview [options] VOLUME.OCT SURFACES.xml
//
// Prints one line, the address to open, and serves until SIGINT or SIGTERM.
// Nothing is written but by the page's Save (the corrected document and its
// review files, review_session.h) and its report (StrativoReport, the
// program beside this one, into a folder of its own). A saved review at
// the output is continued or refused (review_session.h); the address line
// says which. Exit status: 0 stopped by a signal once serving (a signal
// before ends it at once, by the signal), 1 an input is not usable, a saved
// review would be replaced or the port cannot be bound (one line on
// standard error), 2 bad command line.

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report/command_line.h"
#include "report/output_file.h"
#include "review/review_server.h"

namespace {

constexpr const char* kProgram = "StrativoReview";

// How long a stop waits for the connections still open to end.
constexpr std::chrono::seconds kStopPatience{3};

constexpr const char* kUsage =
    "usage: StrativoReview [options] VOLUME.OCT SURFACES.xml\n"
    "  --port N            the port on 127.0.0.1 (default: one the system picks)\n"
    "  --out FILE          where the corrected surfaces document goes (default: NAME.reviewed.xml\n"
    "                      beside SURFACES.xml; only --out may name SURFACES.xml itself)\n"
    "  --voxel-size X Y Z  voxel size in micrometres across A-scans, between B-scans and in depth\n"
    "                      (0.01 to 1000; default: the document's; 3.5 3.5 1.53 for Strativo's own documents)\n"
    "  --disc-radius UM    radius of the nerve-head disc (default 250)\n"
    "  --restart           start a new review even where one is saved at the output (the first save\n"
    "                      replaces it); without it a review saved there of the same document is continued\n";

bool parsePort(const char* text, int* port) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

// Fills `options` from argv; false after a message on standard error.
bool parseCommandLine(int argc, char** argv, ReviewOptions* options) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto needs = [&](int count) { return optionHasValues(kProgram, argc, argv, i, count); };
    const ScanOptionRead scan =
        readScanOption(kProgram, argc, argv, &i, &options->voxelSize, &options->voxelSizeGiven, &options->discRadius);
    if (scan == ScanOptionRead::kRefused) return false;
    if (scan == ScanOptionRead::kRead) continue;
    if (arg == "--out") {
      if (!needs(1)) return false;
      options->outPath = argv[++i];
    } else if (arg == "--port") {
      if (!needs(1)) return false;
      if (!parsePort(argv[++i], &options->port)) {
        std::cerr << "StrativoReview: --port takes a whole number from 0 to 65535, not '" << argv[i] << "'\n";
        return false;
      }
    } else if (arg == "--restart") {
      options->restart = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::cerr << "StrativoReview: unknown option " << arg << "\n" << kUsage;
      return false;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) {
    std::cerr << kUsage;
    return false;
  }
  options->volumePath = paths[0];
  options->surfacesPath = paths[1];
  return true;
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Blocks (or unblocks) SIGINT and SIGTERM in this thread; threads started
// meanwhile inherit the mask. While serving they are blocked everywhere, so
// that only the sigwait of main receives them.
void blockStopSignals(bool block) {
  const sigset_t signals = stopSignals();
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

// The program `name` in this program's own folder.
std::string siblingProgram(const std::string& name) {
  char self[PATH_MAX + 1] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, PATH_MAX);
  std::string folder = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
  const size_t slash = folder.rfind('/');
  return (slash == std::string::npos ? std::string(".") : folder.substr(0, slash)) + "/" + name;
}

}  // namespace

int main(int argc, char** argv) {
  ReviewOptions options;
  if (!parseCommandLine(argc, argv, &options)) return 2;
  // A pipe or device in an input's place would hold the reads waiting.
  for (const std::string& input : {options.volumePath, options.surfacesPath}) {
    if (!isRegularFile(input)) {
      std::cerr << "StrativoReview: " << input << ": cannot be read (not an existing regular file)" << std::endl;
      return 1;
    }
  }

  // The samples are read on a thread of their own from the start: while the
  // document is read, and then while the browser loads the page. That
  // thread never takes the stop signals; until the server is made, main
  // does, and their default action ends the program at once (nothing has
  // been written), however long a read waits.
  blockStopSignals(true);
  ReviewVolume volume;
  std::string volumeError;
  bool volumeRead = false;
  std::thread reading([&] { volumeRead = loadReviewVolume(options, &volume, &volumeError); });
  blockStopSignals(false);

  ReviewData data;
  std::string error;
  std::unique_ptr<ReviewSession> session;
  if (loadReviewDocument(options, &data, &error)) {
    try {
      session = std::make_unique<ReviewSession>(std::move(data), options, siblingProgram("StrativoReport"));
    } catch (const ReviewSaveError& e) {
      error = e.what();
    }
  }
  if (!session) {
    std::cerr << "StrativoReview: " << onOneLine(error) << std::endl;
    reading.join();
    return 1;
  }
  blockStopSignals(true);
  auto server = std::make_unique<ReviewServer>(*session);
  if (!server->bind(options.port, &error)) {
    std::cerr << "StrativoReview: " << onOneLine(error) << std::endl;
    reading.join();
    return 1;
  }
  std::thread serving([&server] { server->serve(); });
  if (!session->recoveryNote().empty())
    std::cerr << "StrativoReview: " << onOneLine(session->recoveryNote()) << std::endl;
  const std::string& note = session->startNote();
  std::cout << "StrativoReview: review at " << server->address() << (note.empty() ? "" : " (" + note + ")")
            << std::endl;

  // A volume that cannot be read after all ends the program as a signal
  // would, with status 1.
  std::thread handing([&] {
    reading.join();
    if (volumeRead) {
      server->volumeReady(std::move(volume));
      // ITK 4's smart pointer copies where it would move: only the session
      // may hold the samples, so that a re-segmentation can let them go.
      volume = ReviewVolume();
      return;
    }
    std::cerr << "StrativoReview: " << onOneLine(volumeError) << std::endl;
    server->volumeFailed(volumeError);
    kill(getpid(), SIGTERM);
  });

  int received = 0;
  const sigset_t signals = stopSignals();
  sigwait(&signals, &received);
  handing.join();
  const int status = volumeRead ? 0 : 1;
  // The server stops once every connection has ended; a client that keeps
  // sending would hold it forever, so after a while the program ends
  // without it, between two changes to the session.
  std::mutex stopMutex;
  std::condition_variable stopChanged;
  bool stopped = false;
  std::thread stopping([&] {
    server->stop();
    std::lock_guard<std::mutex> lock(stopMutex);
    stopped = true;
    stopChanged.notify_all();
  });
  std::unique_lock<std::mutex> waiting(stopMutex);
  if (!stopChanged.wait_for(waiting, kStopPatience, [&] { return stopped; })) {
    const auto held = server->holdSession();
    std::cerr << "StrativoReview: stopped while a connection was still open" << std::endl;
    std::_Exit(status);
  }
  waiting.unlock();
  stopping.join();
  serving.join();
  // A search under way would hold the exit for minutes; nothing of it is
  // kept but by a save, which cannot come now.
  if (session->resegmentRunning()) {
    std::cerr << "StrativoReview: stopped during a re-segmentation; its surfaces are not kept" << std::endl;
    std::_Exit(status);
  }
  return status;
}
