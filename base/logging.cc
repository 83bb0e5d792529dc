/*
 * Implements the log line and the failed-check objects. Each collects its text in a stream from
 * construction and writes it to stderr as one line when it is destroyed. The line is prefixed by
 * the first letter of its severity.
 */
#include "base/logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

// The file's base name keeps log lines short and free of build paths.
const char* BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash == nullptr ? file : slash + 1;
}

}  // namespace

const char* LogSeverityName(int severity) {
  switch (severity) {
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case FATAL:
      return "FATAL";
    default:
      return "ERROR";
  }
}

LogMessage::LogMessage(const char* file, int line, int severity) : severity_(severity) {
  stream_ << BaseName(file) << ":" << line << "] ";
}

LogMessage::~LogMessage() {
  const char* name = LogSeverityName(severity_);
  std::fprintf(stderr, "%c %s\n", name[0], stream_.str().c_str());
  // Flushing before a FATAL abort keeps the line from being lost.
  std::fflush(stderr);
  if (severity_ == FATAL) std::abort();
}

CheckFailure::CheckFailure(const char* file, int line, const std::string& text) {
  stream_ << BaseName(file) << ":" << line << "] Check failed: " << text << " ";
}

CheckFailure::~CheckFailure() {
  const std::string text = stream_.str();
  // A check failure always prints with F and then aborts, whatever text was streamed into it.
  std::fprintf(stderr, "F %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
