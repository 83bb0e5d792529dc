// The vault program's command line:
//
//   marrow-vellum [--port N] [--status] [--help] [-ZOZOvuzadudiDebugEnabled ...]
//     --port N   listen on port N of 127.0.0.1 (default: $MARROW_VELLUM_PORT, else a free port)
//     --status   say whether a password is set, and exit
//     --help     print the usage line, and exit
//     -Name      one of the measurement library's launch switches (debug or verbose logging),
//                read by the library from the process's arguments
//
// Anything else, or a value that is not a port, is an error: a mistyped "-port=8080" must not start
// the vault quietly on another port.
//
// $MARROW_VELLUM_SAVE_WAIT (whole seconds, 1 to 3600) sets how long a normal stop waits for the
// usage events already logged to be saved; 10 s without it.
#ifndef PROGRAM_ARGUMENTS_H_
#define PROGRAM_ARGUMENTS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

inline constexpr char kUsage[] =
    "usage: marrow-vellum [--port N] [--status] [--help] [-ZOZOvuzadudiDebugEnabled]";

// How long a normal stop waits for the usage events already logged, unless set otherwise.
inline constexpr std::chrono::seconds kDefaultSaveWait{10};
// The longest wait $MARROW_VELLUM_SAVE_WAIT may ask for.
inline constexpr std::chrono::seconds kMaxSaveWait{3600};

struct Arguments {
  uint16_t port = 0;
  std::chrono::seconds saveWait = kDefaultSaveWait;
  bool status = false;
  bool help = false;  // print kUsage to stdout and exit 0, whatever else was given
};

// `arguments` without the program's name; `environmentPort` is $MARROW_VELLUM_PORT and
// `environmentSaveWait` $MARROW_VELLUM_SAVE_WAIT (each null or empty when unset). InvalidArgument
// with a message naming what is wrong.
absl::StatusOr<Arguments> parseArguments(const std::vector<std::string>& arguments,
                                         const char* environmentPort,
                                         const char* environmentSaveWait = nullptr);

#endif  // PROGRAM_ARGUMENTS_H_
