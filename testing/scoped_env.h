// Sets (or removes) environment variables for the life of a scope and puts back what was there,
// also when the test fails half-way. The environment is process-wide: make and drop a guard while
// no other thread reads the variables.
//
//   testing_support::ScopedEnv language("LANGUAGE", "de_CH:fr");
//   testing_support::ScopedEnv locale({{"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}});
#ifndef TESTING_SCOPED_ENV_H_
#define TESTING_SCOPED_ENV_H_

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

class ScopedEnv {
 public:
  // std::nullopt removes the variable.
  using Values = std::map<std::string, std::optional<std::string>>;

  explicit ScopedEnv(const Values& values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value)
      : ScopedEnv(Values{{name, value}}) {}
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes a variable within the scope; the destructor still restores what was there first.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  Values saved_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_ENV_H_
