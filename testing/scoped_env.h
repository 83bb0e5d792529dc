// Sets (or removes) one environment variable for the life of a scope and puts back what was there,
// also when the test fails half-way. The environment is process-wide: make and drop a guard while
// no other thread reads the variable.
//
//   testing_support::ScopedEnv language("LANGUAGE", "de_CH:fr");
//   testing_support::ScopedEnv none("MARROW_VELLUM_BUNDLE", std::nullopt);
#ifndef TESTING_SCOPED_ENV_H_
#define TESTING_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace testing_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value again within the scope; the destructor still restores the first one.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_ENV_H_
